#pragma once
// What a test sees of the program's windows on its X server, through Xlib, as a window manager or a
// user would: finding a top-level window by title, asking it to close (WM_DELETE_WINDOW), and where
// the keyboard focus is.

#include <optional>
#include <string>

struct _XDisplay;

namespace qen::test_support {

// An X window id (Xlib's `Window`, which this header does not include: its macros clash with C++).
using XWindowId = unsigned long;

class XSession {
 public:
  explicit XSession(const std::string& display);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;
  bool ok() const { return display_ != nullptr; }

  // A mapped top-level window with this title (WM_NAME), or none.
  std::optional<XWindowId> find_toplevel(const std::string& title);
  // Sends WM_DELETE_WINDOW, as a window manager's close button does.
  void request_close(XWindowId window);
  // The title of the top-level window that holds the keyboard focus; "" when none of ours does.
  std::string focused_title();
  // A small window of the test's own that takes the keyboard focus.
  void take_focus();

 private:
  ::_XDisplay* display_ = nullptr;
  XWindowId sink_ = 0;
};

}  // namespace qen::test_support
