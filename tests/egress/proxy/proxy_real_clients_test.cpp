// Real clients through the proxy: curl with -x and Python's urllib driven by HTTPS_PROXY / HTTP_PROXY, as
// the sidecar is, against loopback HTTPS and HTTP servers (the test resolver maps their names to
// 127.0.0.1).

#include <gtest/gtest.h>

#include <string>

#include "tests/egress/proxy/loopback.h"
#include "tests/egress/proxy/proxy_fixture.h"
#include "tests/support/http_server/http_server.h"

namespace qen::proxy::testing {
namespace {

using test_support::HttpServer;
using test_support::ScriptedResponse;
using test_support::TestPki;

class RealClients : public ProxyFixture {
 protected:
  void SetUp() override {
    https.route("/hello", ScriptedResponse::text(200, "hello through the tunnel"));
    https.route("/big", ScriptedResponse::generated(3 << 20));
    http.route("/plain?x=1", ScriptedResponse::text(200, "hello through forwarding"));
    start(https.port(), {}, http.port());
  }

  std::string proxy_url() const {
    return "http://qen:" + proxy->credential().password + "@127.0.0.1:" + std::to_string(proxy->port());
  }
  std::string https_url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(https.port()) + path;
  }
  std::string http_url(const std::string& path) const {
    return "http://files.example.test:" + std::to_string(http.port()) + path;
  }

  CommandResult urllib(const std::string& url, const std::map<std::string, std::string>& env) {
    const std::string script =
        "import ssl, sys, urllib.request\n"
        "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
        "try:\n"
        "    with urllib.request.urlopen(sys.argv[1], context=ctx, timeout=20) as r:\n"
        "        sys.stdout.write(r.read().decode())\n"
        "except Exception as e:\n"
        "    sys.stdout.write('ERROR ' + str(e))\n"
        "    sys.exit(3)\n";
    return run_command({"python3", "-I", "-c", script, url, pki.ca_file().string()}, env);
  }

  TestPki pki = TestPki::create();
  HttpServer https{HttpServer::Options{.tls = true, .pki = &pki, .fallback = {}}};
  HttpServer http{HttpServer::Options{}};
};

TEST_F(RealClients, CurlReachesTheHttpsUpstreamThroughATunnel) {
  auto r = run_command({"curl", "-sS", "--max-time", "20", "-x", proxy_url(), "--cacert", pki.ca_file().string(),
                        https_url("files.example.test", "/hello")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "hello through the tunnel");
  const auto all = entries(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].host, egress::NetLogHost(std::string("files.example.test")));
  EXPECT_EQ(all[0].decision, egress::NetLogDecision::Allowed);
  ASSERT_TRUE(all[0].bytes.has_value());
  EXPECT_GT(*all[0].bytes, 1000u);  // a TLS handshake and the answer, both directions
}

TEST_F(RealClients, CurlReachesTheHttpUpstreamThroughForwarding) {
  auto r = run_command({"curl", "-sS", "--max-time", "20", "-x", proxy_url(), http_url("/plain?x=1#frag")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "hello through forwarding");
  const auto requests = http.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/plain?x=1");
  EXPECT_EQ(requests[0].header("Host"), std::optional<std::string>("files.example.test"));
  EXPECT_EQ(requests[0].header("Connection"), std::optional<std::string>("close"));
  EXPECT_EQ(requests[0].header("Proxy-Authorization"), std::nullopt);
  EXPECT_EQ(requests[0].header("Proxy-Connection"), std::nullopt);
}

TEST_F(RealClients, CurlWithoutTheCredentialGets407AndNothingIsLogged) {
  const std::string no_auth = "http://127.0.0.1:" + std::to_string(proxy->port());
  auto r = run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "-x", no_auth,
                        http_url("/plain?x=1")});
  EXPECT_EQ(r.out, "407");
  auto t = run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_connect}", "--max-time", "20", "-x",
                        "http://qen:wrong@127.0.0.1:" + std::to_string(proxy->port()), "--cacert",
                        pki.ca_file().string(), https_url("files.example.test", "/hello")});
  EXPECT_EQ(t.out, "407");
  EXPECT_TRUE(log.snapshot().empty());
  EXPECT_EQ(https.connection_count() + http.connection_count(), 0u);
}

TEST_F(RealClients, CurlToAHostNeedingConsentIsRefusedAndTheHostRecorded) {
  auto r = run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_connect}", "--max-time", "20", "-x",
                        proxy_url(), "--cacert", pki.ca_file().string(), https_url("new.example.test", "/hello")});
  EXPECT_EQ(r.out, "403");
  rt.block_on(proxy->stop());
  EXPECT_EQ(proxy->recorded_hosts(), std::set<std::string>{"new.example.test"});
  EXPECT_EQ(https.connection_count(), 0u);
}

TEST_F(RealClients, UrllibWithHttpsProxyReachesTheUpstreamThroughATunnel) {
  auto r = urllib(https_url("files.example.test", "/hello"), {{"HTTPS_PROXY", proxy_url()}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "hello through the tunnel");
  const auto requests = https.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/hello");
}

TEST_F(RealClients, UrllibWithHttpProxyReachesTheUpstreamThroughForwarding) {
  auto r = urllib(http_url("/plain?x=1"), {{"HTTP_PROXY", proxy_url()}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "hello through forwarding");
}

TEST_F(RealClients, UrllibDownloadThatPassesTheBudgetIsCutOffAndTheNextRequestRefused) {
  rt.block_on(proxy->stop());
  proxy.reset();
  log = egress::NetLog();
  ProxyOptions options;
  options.budget = 1 << 20;
  options.connection_cap = 1 << 20;
  start(https.port(), options, http.port());
  auto r = urllib(https_url("files.example.test", "/big"), {{"HTTPS_PROXY", proxy_url()}});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  auto again = run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_connect}", "--max-time", "20", "-x",
                            proxy_url(), "--cacert", pki.ca_file().string(), https_url("files.example.test", "/hello")});
  EXPECT_EQ(again.out, "503");
  rt.block_on(proxy->stop());
  EXPECT_TRUE(proxy->budget_exceeded());
}

}  // namespace
}  // namespace qen::proxy::testing
