#include "tests/desktop/app/x_windows.h"

#include <X11/Xlib.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <vector>

namespace qen::test_support {

namespace {

std::string name_of(::Display* d, ::Window w) {
  char* name = nullptr;
  if (!XFetchName(d, w, &name) || !name) return {};
  std::string out = name;
  XFree(name);
  return out;
}

// The top-level window (a child of the root) that holds `w`.
::Window toplevel_of(::Display* d, ::Window w) {
  const ::Window root = DefaultRootWindow(d);
  for (;;) {
    ::Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    if (parent == root || parent == 0) return w;
    w = parent;
  }
}

}  // namespace

XSession::XSession(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  // Windows come and go while the test looks at them; a request about one that is gone fails with
  // BadWindow, which Xlib's default handler answers by ending the process. Such a window is simply not
  // there any more.
  XSetErrorHandler(+[](::Display*, XErrorEvent*) { return 0; });
}

XSession::~XSession() {
  if (!display_) return;
  if (sink_) XDestroyWindow(display_, sink_);
  XCloseDisplay(display_);
}

std::optional<XWindowId> XSession::find_toplevel(const std::string& title) {
  if (!display_) return std::nullopt;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  std::optional<XWindowId> found;
  if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes attrs{};
      if (!XGetWindowAttributes(display_, children[i], &attrs) || attrs.map_state != IsViewable) continue;
      if (name_of(display_, children[i]) == title) found = children[i];
    }
    if (children) XFree(children);
  }
  return found;
}

void XSession::request_close(XWindowId window) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &e);
  XFlush(display_);
}

std::string XSession::focused_title() {
  if (!display_) return {};
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  if (focus == None || focus == PointerRoot) return {};
  const ::Window top = toplevel_of(display_, focus);
  return top ? name_of(display_, top) : std::string();
}

void XSession::take_focus() {
  if (!display_) return;
  if (!sink_) {
    sink_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 1400, 1000, 50, 50, 0, 0, 0);
    XStoreName(display_, sink_, "test focus sink");
    XMapWindow(display_, sink_);
    XSync(display_, False);
    // Mapped before it can take the focus.
    for (int i = 0; i < 200; ++i) {
      XWindowAttributes attrs{};
      XGetWindowAttributes(display_, sink_, &attrs);
      if (attrs.map_state == IsViewable) break;
      XSync(display_, False);
    }
  }
  XSetInputFocus(display_, sink_, RevertToParent, CurrentTime);
  XSync(display_, False);
}

}  // namespace qen::test_support
