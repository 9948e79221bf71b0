#pragma once
// Internal to platform/webview's Linux implementation: the application's state behind every handle, and
// the GTK/WebKit objects it owns. Included only by *_linux.cpp files of this folder.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/webview/single_instance.h"
#include "platform/webview/webview.h"

namespace qen::webview {

// A page's subscription to one event ("plugin:event|listen").
struct Listener {
  std::uint64_t id;
  std::string event;
  double handler;  // the page's callback handle
};

// One item of a page's pop-up menu ("plugin:menu|new").
struct MenuItemSpec {
  std::string id;
  std::string text;
};

// An outside file drag in progress over one web view.
struct DropState {
  GdkDragContext* context = nullptr;  // the drag we asked data of; not referenced, compared only
  bool entered = false;               // the enter event went out
  bool dropping = false;              // the drop came; its data is awaited
  bool leave_pending = false;
};

// One web view. `view` carries one reference of ours, so the widget survives being moved between
// containers; it is dropped after the signal handlers are disconnected (see `forget_view`).
struct ViewRec {
  std::string label;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  std::string window;  // the label of the window it lies in
  bool child = false;  // over the window's content (in its GtkFixed) rather than its content
  Rect bounds;         // child views: as last set
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
  bool file_drops = false;
  bool automation_target = false;
  std::vector<gulong> view_handlers;     // on `view`
  std::vector<gulong> manager_handlers;  // on `content_manager`
  std::vector<Listener> listeners;
  std::map<std::uint64_t, std::vector<MenuItemSpec>> menus;  // the page's pop-up menus by resource id
  DropState drop;
};

// One window: GtkWindow > GtkOverlay (content view as its main child) > GtkFixed as the overlay layer,
// input passing through it, holding the child views.
struct WindowRec {
  std::string label;
  GtkWindow* window = nullptr;  // owned by GTK's list of toplevels until destroyed
  GtkWidget* overlay = nullptr;
  GtkWidget* fixed = nullptr;
  std::string content;                // label of the content view, or empty
  std::vector<std::string> children;  // labels of the child views, in the order added
  WindowEventHandler on_event;
  std::vector<gulong> handlers;  // on `window`
};

struct AppImpl : std::enable_shared_from_this<AppImpl> {
  explicit AppImpl(AppConfig c) : config(std::move(c)) {}
  ~AppImpl();

  AppConfig config;
  std::vector<std::string> arguments;

  // Registered through the builder before `run`, read-only afterwards.
  SecondInstanceHandler on_second_instance;
  std::map<std::string, SchemeHandler> schemes;
  PageLoadHandler on_page_load;
  SetupHook setup;
  std::map<std::string, CommandHandler, std::less<>> commands;
  Permissions permissions;

  // Managed values, any thread.
  std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  // Loop state. `ui_thread` is set once before the loop runs; `ended` once after it returned.
  std::thread::id ui_thread;
  std::mutex post_mutex;  // held while a source is attached and while `ended` is set
  std::atomic<bool> ended{false};
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  bool exiting = false;

  // Event-loop thread only from here on.
  WebKitWebContext* context = nullptr;
  std::map<std::string, WindowRec> windows;
  std::map<std::string, ViewRec> views;
  std::uint64_t next_listener = 1;
  std::uint64_t next_menu = 1;
  std::optional<bool> system_prefers_dark;  // the toolkit's setting before the first "set_theme"
  std::optional<PrimaryInstance> instance;
  guint instance_source = 0;

  bool on_ui() const { return std::this_thread::get_id() == ui_thread; }
  bool is_app_scheme(std::string_view url) const;

  ViewRec* find_view(std::string_view label);
  WindowRec* find_window(std::string_view label);
  const ViewRec* find_view_by_widget(const WebKitWebView* view) const;

  // Builds a web view with its content manager, settings, scripts and signal handlers; not yet placed.
  Result<ViewRec*> make_view(WebViewOptions options, const std::string& window_label, bool child);
  // Disconnects the view's handlers, drops it from the table and from its window's lists and destroys
  // the widget (unless GTK is destroying it already).
  void forget_view(const std::string& label, bool destroy_widget);
  // Drops the window record (and the views in it); with `notify` the window's handler hears Destroyed.
  void forget_window(const std::string& label, bool notify);
  // Ends the loop: every window is destroyed without events.
  void tear_down();

  void deliver_event(const std::string& label, std::string_view event, const std::string& payload_json);
  void connect_view_signals(ViewRec& rec);
  void connect_drop_signals(ViewRec& rec);
};

// The layer's own commands (listen and unlisten, version, theme, menus), answered on the event-loop
// thread after the permission check. False when `command` is not one of them.
bool is_framework_command(std::string_view command);
void serve_framework_command(AppImpl* app, const std::string& label, const std::string& command, JSCValue* args,
                             Reply reply);

// Runs `fn` on the event-loop thread's main context, always later (never inline). False once ended.
bool post_to_ui(const std::shared_ptr<AppImpl>& impl, std::function<void()> fn);

// The user data of a signal handler: the application and the label of the object it was connected on.
// Freed by GLib when the handler is disconnected or its object finalised.
struct Link {
  AppImpl* app;
  std::string label;
};
gulong connect_link(gpointer instance, const char* signal, GCallback callback, AppImpl* app,
                    const std::string& label);

struct Access {
  static Window window(const std::shared_ptr<AppImpl>& impl, std::string label) {
    return Window(impl, std::move(label));
  }
  static WebView webview(const std::shared_ptr<AppImpl>& impl, std::string label) {
    return WebView(impl, std::move(label));
  }
  static App app(std::shared_ptr<AppImpl> impl) { return App(std::move(impl)); }
  static Reply reply(std::shared_ptr<ReplySlot> slot) { return Reply(std::move(slot)); }
};

}  // namespace qen::webview
