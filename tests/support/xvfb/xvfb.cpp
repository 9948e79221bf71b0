/*
 * Starts a virtual X display and, where a D-Bus daemon is installed, a session bus, then captures
 * the screen and simulates the pointer on a display. `XvfbServer::start` forks both programs,
 * learns the display number and bus address through pipes, and returns an object that owns the two
 * processes until its destructor stops them. `capture_screen` and `XPointer` take just a display
 * name, so the server behind it must still be running while they are used.
 */
#include "tests/support/xvfb/xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

namespace qen::test_support {

namespace {

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

// Runs `argv` with its standard output on a pipe and reads the first line it writes (within ten
// seconds). The child's pid goes to `pid`; an empty line when it wrote none.
std::string start_and_read_line(const char* const* argv, pid_t& pid) {
  int fds[2];
  // Both ends close on exec, but the `dup2` copy on descriptor 1 does not inherit that flag, so
  // the child program keeps only its standard output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::dup2(fds[1], 1);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 2);
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  // The limit applies to each wait for more output, since a line can arrive in pieces. The parent
  // has closed its write end, so a child that exits early gives end of file at once instead of a
  // timeout.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Drops the newline and whatever was read after it; text that ended without a newline is
  // returned as it is.
  if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
  return line;
}

// The guard matters because `kill` with 0 or -1 addresses whole groups of processes. Setting -1
// afterwards makes a second call harmless, and `waitpid` reaps the child so that no zombie
// remains.
void stop_child(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

std::expected<XvfbServer, std::string> XvfbServer::start(int width, int height) {
  const char* xvfb = "/usr/bin/Xvfb";
  if (!executable(xvfb)) return std::unexpected(std::string("Xvfb is not installed (package xvfb)"));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  // Width, height and colour depth in Xvfb's form: 1280 and 800 give "1280x800x24".
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork failed"));
  // Duplicating a descriptor onto itself would leave its close-on-exec flag set, so when the pipe
  // already sits on 3 the flag is cleared by hand; otherwise Xvfb would find descriptor 3 closed.
  if (pid == 0) {
    // -displayfd writes the chosen display number to descriptor 3.
    if (fds[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(fds[1], 3);
    }
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execl(xvfb, xvfb, "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Xvfb writes the number once it is ready for clients, so this wait also replaces polling the
  // display.
  while (number.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(std::string("Xvfb did not start"));
  }
  // From here the object owns the process, and leaving the function early would stop it. The
  // number "99" becomes the display ":99".
  XvfbServer server(pid, ":" + number);
  const char* dbus = "/usr/bin/dbus-daemon";
  if (executable(dbus)) {
    const char* const argv[] = {dbus, "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr};
    server.bus_address_ = start_and_read_line(argv, server.bus_pid_);
    // The bus is optional: without an address its process is stopped, and `start` still succeeds
    // with an empty bus address.
    if (server.bus_address_.empty()) stop_child(server.bus_pid_);
  }
  return server;
}

// The source's pids become -1, so its destructor stops neither process.
XvfbServer::XvfbServer(XvfbServer&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      display_(std::move(o.display_)),
      bus_pid_(std::exchange(o.bus_pid_, -1)),
      bus_address_(std::move(o.bus_address_)) {}

XvfbServer::~XvfbServer() {
  // The bus first: what the toolkit started on it ends with it, while the display is still there.
  stop_child(bus_pid_);
  stop_child(pid_);
}

std::uint32_t Screenshot::pixel(int x, int y) const {
  // Outside the image the result has its top byte set, which no real 0xRRGGBB colour has.
  if (x < 0 || y < 0 || x >= width || y >= height) return 0xffffffffu;
  // Rows are packed three bytes per pixel without padding: at width 100, pixel (2, 1) starts at (1
  // * 100 + 2) * 3 = 306.
  const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
  return (std::uint32_t{rgb[at]} << 16) | (std::uint32_t{rgb[at + 1]} << 8) | rgb[at + 2];
}

std::expected<Screenshot, std::string> capture_screen(const std::string& display) {
  if (!executable("/usr/bin/import"))
    return std::unexpected(std::string("import is not installed (imagemagick)"));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 2);
    // The child's environment holds this variable alone, so the caller's own DISPLAY has no
    // effect.
    const std::string env = "DISPLAY=" + display;
    char* const argv[] = {const_cast<char*>("import"),
                          const_cast<char*>("-window"),
                          const_cast<char*>("root"),
                          const_cast<char*>("-depth"),
                          const_cast<char*>("8"),
                          const_cast<char*>("ppm:-"),
                          nullptr};
    char* const envp[] = {const_cast<char*>(env.c_str()), nullptr};
    ::execve("/usr/bin/import", argv, envp);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string data;
  char buf[65536];
  // The pipe is drained before `waitpid`, because an image larger than the pipe's buffer would
  // block the child's write while the parent waited for it to exit.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Binary PPM: "P6", width, height, maximum value, one whitespace, then the samples.
  int w = 0, h = 0, max = 0, consumed = 0;
  // `%n` stores how many characters were consumed and does not count as a conversion, so a full
  // match returns 3. A maximum of 255 means one byte per sample.
  if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &w, &h, &max, &consumed) != 3 || max != 255)
    return std::unexpected(std::string("import gave no PPM image"));
  // The extra 1 skips the whitespace after the maximum: "P6\n640 480\n255\n" consumes 14
  // characters, so the samples start at 15 and take 640 * 480 * 3 = 921600 bytes.
  const std::size_t start = static_cast<std::size_t>(consumed) + 1;
  const std::size_t size = static_cast<std::size_t>(w) * h * 3;
  if (data.size() < start + size) return std::unexpected(std::string("import gave a short image"));
  Screenshot shot{w, h, std::vector<std::uint8_t>(data.begin() + start, data.begin() + start + size)};
  return shot;
}

XPointer::XPointer(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

XPointer::~XPointer() {
  if (display_) XCloseDisplay(display_);
}

// Coordinates are absolute on screen 0. `XSync` waits until the X server has processed the
// request, though the program under test may not have handled the event yet.
void XPointer::move(int x, int y) {
  XTestFakeMotionEvent(display_, 0, x, y, CurrentTime);
  XSync(display_, False);
}

// Button 1 stays down until `release`, so calling `move` in between makes a drag.
void XPointer::press() {
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XSync(display_, False);
}

void XPointer::release() {
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XSync(display_, False);
}

void XPointer::click(int x, int y) {
  move(x, y);
  press();
  release();
}

}  // namespace qen::test_support
