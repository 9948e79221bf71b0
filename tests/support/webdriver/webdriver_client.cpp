/*
 * Drives a browser session by sending JSON over HTTP with libcurl. `create` polls the driver's
 * status, posts the capabilities and keeps the new session's URL; the other requests append a path
 * to that URL and mostly unwrap the reply's `value`. Elements are plain id strings, obtained from
 * `find` or `wait_for` and passed to `text_of` and `click`. Moving or ending a session empties its
 * URL, which marks it as having nothing left to delete.
 */
#include "tests/support/webdriver/webdriver_client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qen::test_support {

using json = nlohmann::json;

// Port 0 in the bind makes the kernel pick a free port, and `getsockname` reads it back. The
// socket is closed before returning so that the driver can bind the port; nothing reserves it in
// between.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

// libcurl may deliver one response in several pieces, hence the append. Returning anything but the
// full byte count would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

HttpAnswer webdriver_http(const std::string& method, const std::string& url, const json* body) {
  CURL* curl = curl_easy_init();
  std::string response;
  // libcurl does not copy the data given as POSTFIELDS, so this string must live until the request
  // has been performed.
  const std::string payload = body ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // Bypasses any proxy set in the environment, which could not reach this machine's loopback port.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  HttpAnswer out;
  // A failed transfer leaves status 0 and a null body; `create` relies on this while the driver is
  // not yet listening.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    // With exceptions off, a reply that is not JSON becomes a discarded value, and the status is
    // still reported.
    out.body = json::parse(response, nullptr, false);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

std::expected<WebDriverSession, std::string> WebDriverSession::create(int port, const std::string& binary,
                                                                      const std::vector<std::string>& args,
                                                                      std::chrono::seconds patience) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto up_by = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < up_by && webdriver_http("GET", base + "/status").status != 200) {
    ::usleep(20000);
  }
  // The loop ends on success or on timeout; one more request tells which.
  if (webdriver_http("GET", base + "/status").status != 200) return std::unexpected(std::string("the driver did not start"));
  const json caps = {{"capabilities",
                      {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  auto session = webdriver_http("POST", base + "/session", &caps);
  if (session.status != 200) return std::unexpected("no session: " + session.body.dump());
  return WebDriverSession(base + "/session/" + session.body["value"]["sessionId"].get<std::string>());
}

// The emptied source sends no DELETE when it is destroyed, so the session stays open for the new
// owner.
WebDriverSession::WebDriverSession(WebDriverSession&& o) noexcept : base_(std::exchange(o.base_, {})) {}

WebDriverSession::~WebDriverSession() { end(); }

void WebDriverSession::end() {
  if (base_.empty()) return;
  webdriver_http("DELETE", base_);
  base_.clear();
}

json WebDriverSession::execute_async(const std::string& body) {
  // WebDriver appends its completion callback as the last script argument. With `args` empty it is
  // `arguments[0]`, and the prefix names it `done` for the body.
  const json script = {{"script", "const done = arguments[arguments.length - 1];" + body}, {"args", json::array()}};
  return webdriver_http("POST", base_ + "/execute/async", &script).body["value"];
}

json WebDriverSession::execute(const std::string& body) {
  const json script = {{"script", body}, {"args", json::array()}};
  return webdriver_http("POST", base_ + "/execute/sync", &script).body["value"];
}

std::string WebDriverSession::url() { return webdriver_http("GET", base_ + "/url").body["value"].get<std::string>(); }

std::string WebDriverSession::title() {
  return webdriver_http("GET", base_ + "/title").body["value"].get<std::string>();
}

std::expected<std::string, std::string> WebDriverSession::find(const std::string& css) {
  const json q = {{"using", "css selector"}, {"value", css}};
  auto r = webdriver_http("POST", base_ + "/element", &q);
  // A found element arrives as an object with a single member, whose key is a fixed protocol
  // identifier and whose value is the id, so the first member is taken without naming the key.
  if (r.status != 200 || !r.body["value"].is_object() || r.body["value"].empty()) return std::unexpected(r.body.dump());
  return r.body["value"].begin().value().get<std::string>();
}

std::expected<std::string, std::string> WebDriverSession::wait_for(const std::string& css, std::chrono::seconds patience) {
  const auto by = std::chrono::steady_clock::now() + patience;
  // The first lookup comes before any clock check, so even zero patience tries once.
  auto got = find(css);
  while (!got && std::chrono::steady_clock::now() < by) {
    ::usleep(20000);
    got = find(css);
  }
  return got;
}

std::string WebDriverSession::text_of(const std::string& element) {
  return webdriver_http("GET", base_ + "/element/" + element + "/text").body["value"].get<std::string>();
}

bool WebDriverSession::click(const std::string& element) {
  // A null pointer would send no body at all; the click command expects a JSON object, even an
  // empty one.
  const json empty = json::object();
  return webdriver_http("POST", base_ + "/element/" + element + "/click", &empty).status == 200;
}

}  // namespace qen::test_support
