#pragma once
// A private X server for tests of windows and web views, with screenshots and synthetic pointer input.
//
//   auto x = qen::test_support::XvfbServer::start();     // Xvfb on a display it picks itself
//   if (!x) GTEST_SKIP() << x.error();                    // no Xvfb here, or it would not start
//   env.emplace_back("DISPLAY", x->display());
//   auto shot = qen::test_support::capture_screen(x->display());   // `import -window root`
//   shot->pixel(10, 20);                                  // 0xRRGGBB
//   qen::test_support::XPointer pointer(x->display());    // XTest: move, press, release
//
// The server is started with -displayfd, so parallel tests never race for a display number, and is
// killed with the object. It comes with a session bus of its own (`session_bus()`, for
// DBUS_SESSION_BUS_ADDRESS), also killed with the object: without it the toolkit starts one of its own
// (and an accessibility bus beside it) that would outlive the test.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

struct _XDisplay;

namespace qen::test_support {

class XvfbServer {
 public:
  // Fails with a reason (to skip with) when Xvfb is missing or does not come up within ten seconds.
  static std::expected<XvfbServer, std::string> start(int width = 1600, int height = 1200);
  XvfbServer(XvfbServer&& o) noexcept;
  XvfbServer& operator=(XvfbServer&&) = delete;
  ~XvfbServer();

  const std::string& display() const { return display_; }
  const std::string& session_bus() const { return bus_address_; }

 private:
  XvfbServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_ = -1;
  std::string display_;
  pid_t bus_pid_ = -1;
  std::string bus_address_;
};

struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3
  std::uint32_t pixel(int x, int y) const;
};

// The whole screen, taken with ImageMagick's `import -window root`.
std::expected<Screenshot, std::string> capture_screen(const std::string& display);

// Pointer input through the XTest extension, as a user's mouse would give it.
class XPointer {
 public:
  explicit XPointer(const std::string& display);
  ~XPointer();
  XPointer(const XPointer&) = delete;
  XPointer& operator=(const XPointer&) = delete;
  bool ok() const { return display_ != nullptr; }
  void move(int x, int y);
  void press();
  void release();
  void click(int x, int y);

 private:
  ::_XDisplay* display_ = nullptr;
};

}  // namespace qen::test_support
