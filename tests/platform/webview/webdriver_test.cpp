// WebKitWebDriver drives the main view of the layer's test program, as the application's end-to-end
// tests will: the driver starts the program with automation allowed and talks to the view the layer
// created for automation.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/platform/webview/probe_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb/xvfb.h"

namespace qen::webview::testing {
namespace {

namespace fs = std::filesystem;

const char* kDriver = "/usr/bin/WebKitWebDriver";

int free_port() {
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

struct Http {
  long status = 0;
  json body;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Http http(const std::string& method, const std::string& url, const json* body = nullptr) {
  CURL* curl = curl_easy_init();
  std::string response;
  const std::string payload = body ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  Http out;
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    out.body = json::parse(response, nullptr, false);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

TEST(WebDriver, DrivesTheMainViewOfTheTestProgram) {
  if (::access(kDriver, X_OK) != 0)
    GTEST_SKIP() << "WebKitWebDriver is not installed (package webkit2gtk-driver)";
  auto x = test_support::XvfbServer::start();
  if (!x) GTEST_SKIP() << "no X server can be started: " << x.error();
  // Short: the single-instance socket lies below it and socket paths are limited to 107 bytes.
  const test_support::TempDir home_dir("qen-wd");
  const fs::path home = home_dir.path();
  fs::create_directories(home / "viewers");

  runtime::Runtime rt(2);
  const int port = free_port();
  os::ProcessSpec spec{
      kDriver, {"--port=" + std::to_string(port)}, probe_environment(x->display(), home, x->session_bus()), home};
  auto driver = rt.block_on(os::spawn_process(std::move(spec)));
  ASSERT_TRUE(driver) << driver.error().message();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // The driver is up once it answers its status.
  const auto up_by = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < up_by && http("GET", base + "/status").status != 200) {
  }
  ASSERT_EQ(http("GET", base + "/status").status, 200);

  const json caps = {{"capabilities",
                      {{"alwaysMatch",
                        {{"webkitgtk:browserOptions",
                          {{"binary", probe_path().string()},
                           {"args", {"--automation", "--viewers", (home / "viewers").string()}}}}}}}}};
  auto session = http("POST", base + "/session", &caps);
  ASSERT_EQ(session.status, 200) << session.body.dump();
  const std::string id = session.body["value"]["sessionId"];
  const std::string s = base + "/session/" + id;

  // Wait for the page to be there, then work it as a user would.
  auto find = [&](const std::string& css) {
    const json q = {{"using", "css selector"}, {"value", css}};
    return http("POST", s + "/element", &q);
  };
  Http go;
  const auto loaded_by = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < loaded_by && (go = find("#go")).status != 200) {
  }
  ASSERT_EQ(go.status, 200) << go.body.dump();
  EXPECT_EQ(http("GET", s + "/url").body["value"], "app://main/index.html");
  EXPECT_EQ(http("GET", s + "/title").body["value"], "probe main");

  const std::string element = go.body["value"].begin().value();
  const json empty = json::object();
  ASSERT_EQ(http("POST", s + "/element/" + element + "/click", &empty).status, 200);
  // The click ran the page's command and its answer came back into the page.
  std::string text;
  const auto clicked_by = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < clicked_by && text.empty()) {
    auto out = find("#out");
    if (out.status != 200) continue;
    text = http("GET", s + "/element/" + std::string(out.body["value"].begin().value()) + "/text")
               .body["value"]
               .get<std::string>();
  }
  EXPECT_EQ(text, R"({"clicked":true})");

  const json script = {{"script",
                        "const done = arguments[arguments.length - 1];"
                        "window.__qen_ipc.invoke('echo', {n: 7}).then(done, (e) => done({error: e}));"},
                       {"args", json::array()}};
  EXPECT_EQ(http("POST", s + "/execute/async", &script).body["value"], (json{{"n", 7}}));

  http("DELETE", s);
  rt.block_on(driver->stop());
}

}  // namespace
}  // namespace qen::webview::testing
