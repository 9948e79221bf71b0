#pragma once
// Talking to WebKitWebDriver over its HTTP interface, for tests that drive a real program's main web
// view (the program allows automation and creates that view for it).
//
//   const int port = free_loopback_port();
//   // start /usr/bin/WebKitWebDriver --port=<port> with the program's environment, then:
//   WebDriverSession s = *WebDriverSession::create(port, program, {"--automation", ...});
//   s.execute_async("window.__qen_ipc.invoke('ui_ready', {request: {}}).then(done, (e) => done({error: e}))");

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace qen::test_support {

inline constexpr const char* kWebKitWebDriver = "/usr/bin/WebKitWebDriver";

// A port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

struct HttpAnswer {
  long status = 0;  // 0 when the request did not complete
  nlohmann::json body;
};
// One JSON request to the driver.
HttpAnswer webdriver_http(const std::string& method, const std::string& url, const nlohmann::json* body = nullptr);

class WebDriverSession {
 public:
  // Waits up to `patience` for the driver to answer on `port`, then opens a session that starts
  // `binary` with `args`.
  static std::expected<WebDriverSession, std::string> create(int port, const std::string& binary,
                                                             const std::vector<std::string>& args,
                                                             std::chrono::seconds patience = std::chrono::seconds(20));
  WebDriverSession(WebDriverSession&&) noexcept;
  WebDriverSession& operator=(WebDriverSession&&) = delete;
  ~WebDriverSession();  // ends the session

  // Runs `body` as an async script; `done` is the callback it must call with its result.
  nlohmann::json execute_async(const std::string& body);
  nlohmann::json execute(const std::string& body);
  std::string url();
  std::string title();
  // The element's id, or none while no element matches.
  std::expected<std::string, std::string> find(const std::string& css);
  // Polls `find` until an element matches or `patience` has passed.
  std::expected<std::string, std::string> wait_for(const std::string& css,
                                                   std::chrono::seconds patience = std::chrono::seconds(20));
  std::string text_of(const std::string& element);
  // A click on the element, as the driver performs one with the pointer.
  bool click(const std::string& element);
  // Ends the session now (the destructor does nothing more).
  void end();

 private:
  explicit WebDriverSession(std::string base) : base_(std::move(base)) {}
  std::string base_;  // http://127.0.0.1:<port>/session/<id>
};

}  // namespace qen::test_support
