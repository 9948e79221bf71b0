#pragma once
// The desktop web-view framework the shell runs on: one application object with its event loop on the
// main thread, labelled windows and web views, child web views over a rectangle of a window, custom URI
// schemes answered off the event-loop thread, named IPC commands from a page with a promise reply and a
// permission check, events to one labelled web view, file drops on a web view, native dialogs and a
// single-instance facility. See README.md beside this file for threads, lifetimes and invariants.
//
// This header carries no toolkit type; the Linux implementation (GTK 3, WebKitGTK 4.1) sits in the
// *_linux.cpp files. Awaitable helpers for tasks of the asynchronous runtime are in ui_task.h.
//
// Threads: `App` methods marked "any thread" may be called from anywhere; everything else (windows, web
// views, dialogs) only on the event-loop thread, where all callbacks of this layer run, except the
// scheme handlers, which run on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/webview/permissions.h"

namespace qen::webview {

// ---------------------------------------------------------------------------------------------------
// Errors

enum class ErrorCode : std::uint8_t {
  LabelInUse,        // "a window or web view with this label exists already"
  NoSuchWindow,      // "there is no window with this label"
  NoSuchWebView,     // "there is no web view with this label"
  WindowHasContent,  // "the window already shows a web view"
  NotAChildView,     // "the web view does not lie over a window"
  EventLoopEnded,    // "the event loop is not running"
  WrongThread,       // "window operations run on the event-loop thread"
  UnknownPath,       // "unknown path"
  OpenFailed,        // "could not open the address: " + detail
};

struct Error {
  ErrorCode code;
  std::string detail;  // the system's message, where there is one
  // The display text: the code's fixed text, then ": " and the detail when there is one.
  std::string text() const;
  bool operator==(const Error&) const = default;
};

// The fixed text of a code, and its debug name ("LabelInUse", ...).
std::string_view to_string(ErrorCode code);
std::string_view debug_name(ErrorCode code);

template <class T = void>
using Result = std::expected<T, Error>;

// ---------------------------------------------------------------------------------------------------
// Geometry: logical pixels (CSS pixels of a page at zoom 1; physical pixels divided by the scale factor).

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

class App;
class Window;
class WebView;

// ---------------------------------------------------------------------------------------------------
// Events and callbacks (all on the event-loop thread)

enum class LoadStage : std::uint8_t { Started, Finished };

struct PageLoad {
  LoadStage stage;
  std::string url;
};

enum class WindowEvent : std::uint8_t {
  CloseRequested,  // the user asked to close it; never intercepted, `Destroyed` follows
  Destroyed,       // the window and the web views in it are gone
  Focused,
  Unfocused,
};

using WindowEventHandler = std::function<void(Window&, WindowEvent)>;
using PageLoadHandler = std::function<void(WebView&, const PageLoad&)>;
// True lets the navigation (main frame or subframe) proceed; false stops it.
using NavigationHandler = std::function<bool(WebView&, const std::string& url)>;
// Told about every request for a new window (window.open, target=_blank); no window is ever opened.
using NewWindowHandler = std::function<void(WebView&, const std::string& url)>;

// Events the layer itself sends to a web view that accepts file drops, with the payload
// {"paths": [...]} (absolute file-system paths, in drag order; leave has {"paths": []}).
inline constexpr std::string_view kDragEnterEvent = "qen:drag-enter";
inline constexpr std::string_view kDragLeaveEvent = "qen:drag-leave";
inline constexpr std::string_view kDragDropEvent = "qen:drag-drop";

// The framework commands served by the layer itself (still subject to the permission check):
// "plugin:event|listen" {event, target, handler} -> listener id; "plugin:event|unlisten" {event, eventId}.
inline constexpr std::string_view kListenCommand = "plugin:event|listen";
inline constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";
// "plugin:app|version" {} -> the package version (AppConfig::version) as a JSON string.
inline constexpr std::string_view kAppVersionCommand = "plugin:app|version";
// "plugin:window|set_theme" {theme: "light" | "dark" | null} -> null. The application's windows take the
// light or the dark variant of the toolkit's theme, and pages see it as their preferred colour scheme;
// null goes back to what the system gave at start.
inline constexpr std::string_view kSetThemeCommand = "plugin:window|set_theme";
// "plugin:menu|new" {items: [{id, text}]} -> {rid}: a pop-up menu kept for the calling page until it is
// replaced by another document. "plugin:menu|popup" {rid} -> {id}: opens it at the pointer over the
// calling web view and answers when it closes, with the chosen item's id or null when it was dismissed.
inline constexpr std::string_view kMenuNewCommand = "plugin:menu|new";
inline constexpr std::string_view kMenuPopupCommand = "plugin:menu|popup";

// ---------------------------------------------------------------------------------------------------
// Windows and web views

struct WindowOptions {
  std::string label;
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  bool visible = true;
};

struct WebViewOptions {
  std::string label;
  std::string url;
  // Run at document start in every frame, before any script of the document, whatever its policy.
  std::vector<std::string> init_scripts;
  NavigationHandler on_navigation;  // none: every navigation proceeds
  NewWindowHandler on_new_window;   // none: new windows are refused silently
  // Files dragged onto the view from outside are delivered to its page as the drag events above;
  // without this such drops are refused. Drags inside the page are never affected.
  bool file_drops = false;
  // Created controlled by automation: the web view WebKitWebDriver drives when the application allows
  // automation (AppConfig::automation). At most one per application.
  bool automation_target = false;
  bool developer_tools = false;
  // The page side of the IPC bridge (`window.__qen_ipc`, bridge_script.h) in the view's top frame.
  // Without it the page has no bridge; a page that posts to the message handler itself is still answered
  // by the permission check, which refuses what the view is not granted.
  bool ipc_bridge = false;
  // Sent instead of WebKit's own user agent.
  std::optional<std::string> user_agent;
};

// A handle to a window by label. Operations on a window that is gone fail with NoSuchWindow.
class Window {
 public:
  const std::string& label() const { return label_; }
  App app() const;

  Result<> show();
  Result<> hide();
  Result<> unminimize();
  Result<> set_focus();
  // As the window's close button: CloseRequested, then Destroyed.
  Result<> close();
  Result<> destroy();
  Result<Size> inner_size() const;
  Result<double> scale_factor() const;
  // The labels of the web views in this window: its content first, then the child views in the order
  // they were added.
  Result<std::vector<std::string>> webview_labels() const;

  // The web view filling the window and following its size.
  Result<WebView> set_content(WebViewOptions options);
  // A web view lying over the window's content at `bounds` (relative to the window's top-left corner).
  Result<WebView> add_child(WebViewOptions options, Rect bounds);

 private:
  friend class App;
  friend struct Access;
  Window(std::weak_ptr<struct AppImpl> app, std::string label)
      : app_(std::move(app)), label_(std::move(label)) {}
  std::weak_ptr<struct AppImpl> app_;
  std::string label_;
};

// A handle to a web view by label. Operations on a web view that is gone fail with NoSuchWebView.
class WebView {
 public:
  const std::string& label() const { return label_; }
  App app() const;

  Result<std::string> window_label() const;
  Result<std::string> url() const;
  // Content views: their allocation (the window's size once shown); child views: the bounds last set.
  Result<Rect> bounds() const;
  Result<> set_bounds(Rect bounds);  // child views only
  Result<> show();
  Result<> hide();
  Result<> set_focus();
  Result<> load_url(const std::string& url);
  // Runs a script in the page's main world, under the page's policy; the result is not awaited.
  Result<> eval(const std::string& script);
  // Moves the web view (with its page, unreloaded) into another window as that window's content.
  Result<> move_to_window(const std::string& window_label);
  // Destroys the web view and drops it from the table; the label is free again.
  Result<> close();

 private:
  friend class App;
  friend struct Access;
  WebView(std::weak_ptr<struct AppImpl> app, std::string label)
      : app_(std::move(app)), label_(std::move(label)) {}
  std::weak_ptr<struct AppImpl> app_;
  std::string label_;
};

// ---------------------------------------------------------------------------------------------------
// IPC commands

struct Invocation {
  std::string command;
  std::string args_json;  // the page's argument object, as JSON text ("{}" when none was given)
  std::string webview_label;
  std::string window_label;
  std::string page_url;  // the URL of the calling web view's page when the call arrived
};

// The one answer to a command call, callable from any thread. Dropping it unanswered rejects the call
// with "the command ended without an answer". A second answer is ignored.
class Reply {
 public:
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  ~Reply();
  void resolve(std::string json);           // the JSON text of the result ("null" for none)
  void reject(std::string json);            // the JSON text of the rejection value
  void reject_text(std::string_view text);  // a plain text rejection

 private:
  friend struct Access;
  explicit Reply(std::shared_ptr<struct ReplySlot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<struct ReplySlot> slot_;
};

// Called on the event-loop thread after the permission check passed; may answer later from any thread.
using CommandHandler = std::function<void(App&, Invocation, Reply)>;

// ---------------------------------------------------------------------------------------------------
// Custom URI schemes

struct SchemeRequest {
  std::string webview_label;  // the web view that made the request (empty when it is unknown)
  std::string url;            // as the web view sent it
  std::string method;
  std::string host;  // as written in the URL, not case-folded, still percent-encoded
  std::string path;  // still percent-encoded; "" when the URL has none
  std::string query;
};

struct SchemeResponse {
  int status = 200;
  // Sent as given; Content-Type belongs here (a response carrying nosniff needs it in the header map).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Runs on the blocking pool, never on the event-loop thread; requests may be served in parallel.
using SchemeHandler = std::function<SchemeResponse(const App&, const SchemeRequest&)>;

// ---------------------------------------------------------------------------------------------------
// Native dialogs (shown modal to their owner window, answered through the callback on the event-loop
// thread; the event loop keeps running meanwhile)

struct MessageDialog {
  std::string owner_window;  // empty or unknown: no owner
  std::string title;
  std::string message;
  std::string confirm_label;
  std::string cancel_label;
};

enum class MessageAnswer : std::uint8_t { Confirmed, Cancelled };  // closing the dialog counts as Cancelled

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, e.g. "zip"
};

struct FileDialog {
  enum class Mode : std::uint8_t { Open, Save };
  Mode mode = Mode::Open;
  std::string owner_window;
  std::string title;
  std::vector<FileFilter> filters;
  std::string suggested_name;  // Save only
};

// ---------------------------------------------------------------------------------------------------
// The application

using SecondInstanceHandler =
    std::function<void(App&, std::vector<std::string> args, std::string working_directory)>;
// The setup hook: runs once on the event-loop thread when the loop is ready. An error ends the
// application with "Failed to setup app: " and its text on standard error.
using SetupHook = std::function<std::expected<void, std::string>(App&)>;

struct AppConfig {
  // Names the single-instance directory ($XDG_RUNTIME_DIR/<identifier>/).
  std::string identifier;
  // Lets WebKitWebDriver drive the web view created with `automation_target`. Off in the product.
  bool automation = false;
  // The package version that "plugin:app|version" answers.
  std::string version;
};

// A shared handle to the running application. Cheap to copy.
class App {
 public:
  // Any thread.
  const std::string& identifier() const;
  // The process's arguments as `run` received them, the program path first.
  const std::vector<std::string>& arguments() const;
  // The directory holding the executable, in which the application's resources lie.
  Result<std::filesystem::path> resource_dir() const;
  bool on_ui_thread() const;
  // Runs `fn` on the event-loop thread; false (and `fn` dropped) once the loop has ended.
  bool post(std::function<void(App&)> fn) const;
  // Ends the event loop; `run` returns `code`. Windows are destroyed first.
  void exit(int code) const;
  // Sends an event to the listeners of one web view's page: payload_json must be JSON text. Dropped
  // silently when the view has no listener for it; NoSuchWebView when the view does not exist.
  // Any thread; from another thread the result only tells whether the loop still runs.
  Result<> emit_to(const std::string& webview_label, std::string_view event, std::string payload_json) const;

  // Managed values: one per type, the first wins. Any thread.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

  // Event-loop thread only.
  Result<Window> create_window(WindowOptions options, WindowEventHandler on_event = {});
  std::optional<Window> window(const std::string& label) const;
  std::optional<WebView> webview(const std::string& label) const;
  std::vector<std::string> window_labels() const;
  void message_dialog(MessageDialog dialog, std::function<void(MessageAnswer)> done);
  // The chosen path, or none when the user cancelled.
  void file_dialog(FileDialog dialog, std::function<void(std::optional<std::filesystem::path>)> done);

 private:
  friend class Builder;
  friend class Window;
  friend class WebView;
  friend struct Access;
  explicit App(std::shared_ptr<AppImpl> impl) : impl_(std::move(impl)) {}
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<AppImpl> impl_;
};

// Collects what the application needs before its event loop starts, then runs it.
class Builder {
 public:
  explicit Builder(AppConfig config);
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // A second start of the program hands its arguments and working directory to this one (the handler
  // runs on the event-loop thread) and ends with exit code 0.
  Builder& single_instance(SecondInstanceHandler handler);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    app().manage<T>(std::move(value));
    return *this;
  }
  Builder& scheme(std::string name, SchemeHandler handler);
  Builder& on_page_load(PageLoadHandler handler);
  Builder& setup(SetupHook hook);
  Builder& command(std::string name, CommandHandler handler);
  Builder& permissions(Permissions table);

  // Hands over to a running instance (and returns 0) or opens the display, runs the setup hook and the
  // event loop, and returns the exit code. 1 when the display cannot be opened, the single-instance
  // facility fails, or the setup hook fails.
  int run(std::vector<std::string> arguments);

 private:
  App app() const;
  std::shared_ptr<AppImpl> impl_;
};

// Opens an address (a web address or a file URI) with the desktop's default handler through GIO; no
// shell is involved. Any thread.
Result<> open_uri(const std::string& uri);

}  // namespace qen::webview
