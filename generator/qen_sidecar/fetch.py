"""Fetching taxonomy files in proxy mode, through the proxy the environment names (HTTP_PROXY and
HTTPS_PROXY, with the credential in the proxy address), as any program would.

The fetcher never connects anywhere but to that proxy: without proxy variables it fetches nothing, and
no host bypasses the proxy. A file that cannot be fetched (refused by the proxy, not found, too large,
too slow) stays missing; the application decides what follows.
"""

import http.client
import os
import urllib.error
import urllib.request

MAX_BYTES = 50 * 1024 * 1024
TIMEOUT_SECONDS = 30


class ProxyFetcher:
    def __init__(self, environ=None):
        environ = os.environ if environ is None else environ
        proxy = environ.get("HTTPS_PROXY") or environ.get("https_proxy")
        plain_proxy = environ.get("HTTP_PROXY") or environ.get("http_proxy") or proxy
        self.proxies = {}
        if proxy:
            self.proxies["https"] = proxy
        if plain_proxy:
            self.proxies["http"] = plain_proxy
        # Every host goes through the proxy.
        os.environ["no_proxy"] = ""
        os.environ["NO_PROXY"] = ""
        self._opener = urllib.request.build_opener(urllib.request.ProxyHandler(self.proxies))
        self.fetched = []

    def fetch(self, url):
        scheme = url.split(":", 1)[0].lower()
        if scheme not in self.proxies:
            return None
        request = urllib.request.Request(url, headers={"User-Agent": "qen-sidecar", "Accept": "*/*"})
        try:
            with self._opener.open(request, timeout=TIMEOUT_SECONDS) as response:
                if response.status != 200:
                    return None
                data = response.read(MAX_BYTES + 1)
        except (urllib.error.URLError, http.client.HTTPException, OSError, ValueError):
            return None
        if len(data) > MAX_BYTES:
            return None
        self.fetched.append(url)
        return data
