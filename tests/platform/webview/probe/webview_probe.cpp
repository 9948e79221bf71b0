// The test program of platform/webview: a small application of the layer, driven by the tests over its
// standard streams. Every line on standard input is one JSON operation; every line on standard output
// is one JSON event ({"ev": ...}). See probe_protocol.md beside this file.
//
// Schemes: "app" serves the main page from a table in this file under a strict policy; "qen" serves
// viewer folders from --viewers <dir> (<dir>/<id>/...), only to the web view labelled "viewer-<id>".

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/webview/ui_task.h"
#include "platform/webview/webview.h"

namespace {

namespace fs = std::filesystem;
namespace wv = qen::webview;
using json = nlohmann::json;

// Keeps event lines whole: events come from the event loop, the reader thread, runtime tasks and
// short-lived threads.
std::mutex out_mutex;

// The text is built before the lock is taken, so the lock covers only the writing. dump() without
// an indent escapes line breaks inside strings, so one event stays one line. The flush is needed
// because stdout is fully buffered when it is a pipe, and a test waiting for the event would
// otherwise hang.
void emit(json event) {
  const std::string line = event.dump();
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// serve_app sends this with its HTML pages only. Inline styles are allowed because the pages below
// colour their body with a style attribute; inline scripts are not.
constexpr const char* kMainPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; "
    "connect-src 'self'";

// The main page: no inline script, so the policy above is really in force.
const std::map<std::string, std::pair<std::string, std::string>> kAppFiles = {
    {"/index.html",
     {"text/html; charset=utf-8",
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>probe main</title>"
      "<script src=\"/main.js\"></script></head>"
      "<body style=\"margin:0;background:#204080;color:#fff\">"
      "<button id=\"go\">go</button><p id=\"out\"></p>"
      "<a id=\"blank\" href=\"app://main/other.html\" target=\"_blank\">blank</a></body></html>"}},
    {"/main.js",
     {"text/javascript; charset=utf-8",
      "window.__main_js = true;\n"
      "document.addEventListener('DOMContentLoaded', () => {\n"
      "  document.getElementById('go').addEventListener('click', async () => {\n"
      "    const r = await window.__qen_ipc.invoke('echo', {clicked: true});\n"
      "    document.getElementById('out').textContent = JSON.stringify(r);\n"
      "  });\n"
      "});\n"}},
    {"/side.html",
     {"text/html; charset=utf-8",
      "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
      "<body style=\"margin:0;background:#30a030\">side</body></html>"}},
};

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Chooses by the last extension, ignoring case, so "A.HTM" is HTML. An unknown extension becomes a
// plain byte stream, and as serve_viewer also sends nosniff, the browser does not guess a type
// from the content.
std::string content_type(const fs::path& p) {
  const std::string ext = lower(p.extension().string());
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

// Decodes once, from left to right: "%2e%2E" becomes "..", while "%252e" becomes "%2e" and is not
// decoded again. A percent sign without two hex digits after it, as in "100%" or "%zz", is copied
// as it stands, so the function does not fail on malformed input.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      // Moves to the second digit; the loop's own step then passes it.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// main fills this from the command line before it builds the application. Probe keeps a copy,
// while the "qen" scheme handler refers to main's object, so that object must not change or go
// away while the application runs.
struct Options {
  std::string identifier = "qen.webview.probe";
  fs::path viewers;
  // When empty, viewer files are sent without a Content-Security-Policy header.
  std::string viewer_policy;
  bool single_instance = false;
  bool automation = false;
  // Makes Probe::setup return an error before it creates a window.
  bool fail_setup = false;
  bool slow_scheme = false;
};

// A request for app://main/slow waits here until the test releases it.
struct Gate {
  // Guards `open`, which a scheme handler reads and the "release-slow" operation sets.
  std::mutex mutex;
  std::condition_variable cv;
  // Does not go back to false, so after the first release later requests for the slow address pass
  // without waiting.
  bool open = false;
};

// Also the answer to a refused request, so a page cannot tell a forbidden file from a missing one.
wv::SchemeResponse not_found() {
  return {404, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}, {}};
}

// Reports the request before deciding on it, so refused and still waiting requests show up too.
// The slow path blocks the calling thread until "release-slow" runs on the event loop; the handler
// therefore has to be called on another thread, or the release could not run. The event's
// `ui_thread` field lets a test check this.
wv::SchemeResponse serve_app(const wv::App& app, const wv::SchemeRequest& r, Gate& gate) {
  emit({{"ev", "scheme"},
        {"scheme", "app"},
        {"label", r.webview_label},
        {"url", r.url},
        {"ui_thread", app.on_ui_thread()}});
  if (r.path == "/slow") {
    std::unique_lock lock(gate.mutex);
    // The condition is tested under the lock before waiting and after each wake-up, so a release
    // that came earlier is not missed and a spurious wake-up does not let the request through.
    gate.cv.wait(lock, [&] { return gate.open; });
    return {
        200, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}, "slow"};
  }
  const std::string path = r.path.empty() || r.path == "/" ? "/index.html" : r.path;
  const auto it = kAppFiles.find(path);
  if (r.host != "main" || it == kAppFiles.end()) return not_found();
  wv::SchemeResponse resp{
      200, {{"Content-Type", it->second.first}, {"X-Content-Type-Options", "nosniff"}}, it->second.second};
  if (path.ends_with(".html")) resp.headers.emplace_back("Content-Security-Policy", kMainPolicy);
  return resp;
}

wv::SchemeResponse serve_viewer(const wv::App&, const wv::SchemeRequest& r, const Options& opt) {
  // The exits go through here, so a request gives one event that carries its final status.
  auto answer = [&](wv::SchemeResponse resp) {
    emit({{"ev", "scheme"},
          {"scheme", "qen"},
          {"label", r.webview_label},
          {"url", r.url},
          {"status", resp.status}});
    return resp;
  };
  // Only the viewer's own web view may load its files.
  if (r.host.empty() || r.webview_label != "viewer-" + r.host) return answer(not_found());
  fs::path file = opt.viewers / r.host;
  std::string_view rest = r.path;
  if (!rest.starts_with('/')) return answer(not_found());
  rest.remove_prefix(1);
  // The path is split at slashes before it is decoded. An encoded slash therefore ends up inside a
  // segment, where the check below sees it, instead of making a new segment. "/a/%2e%2e/b" yields
  // the segments "a" and "..", and is refused at the second.
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string seg = percent_decode(rest.substr(0, slash));
    // Dot segments would climb out of the folder. A segment with a slash in it could also be
    // absolute, and appending an absolute path replaces all that was built so far.
    if (seg.empty() || seg == "." || seg == ".." || seg.find('/') != std::string::npos)
      return answer(not_found());
    file /= seg;
    // Has to come before the next line: npos + 1 wraps to 0, nothing would be removed and the loop
    // would not end.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::ifstream in(file, std::ios::binary);
  // Opening a directory for reading can succeed on Linux, so the stream's state alone does not
  // rule one out. The bare path "/" ends here, as the loop adds no segment and `file` is still the
  // viewer's folder.
  if (!in || fs::is_directory(file)) return answer(not_found());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  wv::SchemeResponse resp{200,
                          {{"Content-Type", content_type(file)},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Cache-Control", "no-store"}},
                          std::move(body)};
  // Unlike in serve_app, the policy goes with files of every type.
  if (!opt.viewer_policy.empty()) resp.headers.emplace_back("Content-Security-Policy", opt.viewer_policy);
  return answer(std::move(resp));
}

json labels_of(const std::vector<std::string>& v) { return json(v); }

// --- Operations from standard input (run on the event-loop thread) ---------------------------------

GtkWindow* toplevel_titled(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    // Windows not yet on the screen are passed over, since the caller asks for their position. If
    // several titles match, the last one listed wins.
    if (t && title == t && gtk_widget_get_mapped(GTK_WIDGET(w))) found = w;
  }
  // Frees the list cells only; the windows still belong to GTK.
  g_list_free(all);
  return found;
}

// Finds the dialog that "dialog-state" and "dialog-respond" act on. It goes by visibility, not by
// title, so with several dialogs open the last one listed is taken.
GtkWidget* open_dialog() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

// Walks the widget tree depth first and appends labels in the order in which the containers list
// their children. Buttons without a label, such as those showing just an icon, are left out. A
// button is a container too, so its own children are visited as well.
void collect_buttons(GtkWidget* w, json& out) {
  if (GTK_IS_BUTTON(w)) {
    if (const char* l = gtk_button_get_label(GTK_BUTTON(w))) out.push_back(l);
  }
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* k = kids; k; k = k->next) collect_buttons(GTK_WIDGET(k->data), out);
    g_list_free(kids);
  }
}

// Expects [x, y, width, height]. A shorter array makes at() throw, which main turns into a failed
// reply.
wv::Rect rect_of(const json& j) { return {j.at(0), j.at(1), j.at(2), j.at(3)}; }

// The id is copied from the operation so that the test can pair answer and request; replies may
// come in another order than the operations. Without an id it is 0.
void reply(const json& op, json value, bool ok = true) {
  emit({{"ev", "reply"}, {"id", op.value("id", 0)}, {"ok", ok}, {"value", std::move(value)}});
}

template <class T>
void reply_result(const json& op, const wv::Result<T>& r) {
  // Only success or the error text is passed on; a value held by the result is dropped and the
  // reply carries null.
  if (r) {
    reply(op, nullptr);
  } else {
    reply(op, r.error().text(), false);
  }
}

// Holds the application side of the test program: main registers its commands and permissions with
// the builder, setup opens the main window once the application is up, and from then on run_op
// carries out one operation at a time. The object must outlive the run, because posted operations
// and the "app" scheme handler refer to it or to its gate.
class Probe {
 public:
  Probe(Options opt, qen::runtime::Runtime& rt) : opt_(std::move(opt)), rt_(rt) {}

  // Runs on the event loop, so it must not wait for anything the loop itself has to deliver. A
  // missing field makes at() throw before the branch has replied, and main's handler then sends
  // the failed reply in its place.
  void run_op(wv::App& app, const json& op) {
    const std::string name = op.at("op");
    if (name == "eval") {
      auto v = app.webview(op.at("label"));
      if (!v) return reply(op, "no such web view", false);
      reply_result(op, v->eval(op.at("js")));
    } else if (name == "emit") {
      // From another thread than the event loop's, as the shell's tasks do.
      std::thread([app, op] {
        // The application handle and the operation were copied into the thread, because run_op
        // returns while it may still be running. The payload is handed over as JSON text.
        auto r = app.emit_to(op.at("label"), op.at("event").get<std::string>(), op.at("payload").dump());
        reply_result(op, r);
      }).detach();
    } else if (name == "child") {
      auto w = app.window(op.value("window", "main"));
      if (!w) return reply(op, "no such window", false);
      wv::WebViewOptions o = viewer_options(op.at("label"), op.at("url"));
      // Overrides the setting from viewer_options; the bridge is on unless the operation says
      // false.
      o.ipc_bridge = op.value("bridge", true);
      reply_result(op, w->add_child(std::move(o), rect_of(op.at("rect"))));
    } else if (name == "bounds") {
      auto v = app.webview(op.at("label"));
      if (!v) return reply(op, "no such web view", false);
      reply_result(op, v->set_bounds(rect_of(op.at("rect"))));
    } else if (name == "focus") {
      auto v = app.webview(op.at("label"));
      if (!v) return reply(op, "no such web view", false);
      reply_result(op, v->set_focus());
    } else if (name == "show" || name == "hide") {
      auto v = app.webview(op.at("label"));
      if (!v) return reply(op, "no such web view", false);
      reply_result(op, name == "show" ? v->show() : v->hide());
    } else if (name == "detach") {
      // The new window gets the label of the web view: detaching "viewer-1" creates a window
      // "viewer-1" titled "probe viewer-1" and moves the web view into it. The window must exist
      // first, since move_to_window finds it by that label.
      const std::string label = op.at("label");
      wv::WindowOptions wo;
      wo.label = label;
      wo.title = "probe " + label;
      wo.inner_size = {640, 480};
      auto w = app.create_window(std::move(wo), [](wv::Window& w, wv::WindowEvent e) { window_event(w, e); });
      if (!w) return reply(op, w.error().text(), false);
      auto v = app.webview(label);
      if (!v) return reply(op, "no such web view", false);
      reply_result(op, v->move_to_window(label));
    } else if (name == "close-view") {
      auto v = app.webview(op.at("label"));
      if (!v) return reply(op, "no such web view", false);
      reply_result(op, v->close());
    } else if (name == "close-window") {
      auto w = app.window(op.at("label"));
      if (!w) return reply(op, "no such window", false);
      reply_result(op, w->close());
    } else if (name == "describe") {
      describe(app, op);
    } else if (name == "message-dialog" || name == "open-dialog") {
      start_dialog(app, op);
    } else if (name == "dialog-state") {
      GtkWidget* d = open_dialog();
      // No open dialog counts as a successful reply with null, so a test can ask repeatedly until
      // one appears or goes away.
      if (!d) return reply(op, nullptr);
      json buttons = json::array();
      collect_buttons(d, buttons);
      std::string chosen;
      if (GTK_IS_FILE_CHOOSER(d)) {
        if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
          chosen = f;
          // GTK hands over an allocated string that the caller must free; it is null while nothing
          // is selected, and the filename is then reported as empty.
          g_free(f);
        }
      }
      reply(op, {{"title", gtk_window_get_title(GTK_WINDOW(d)) ? gtk_window_get_title(GTK_WINDOW(d)) : ""},
                 {"filename", chosen},
                 {"buttons", buttons},
                 {"transient", gtk_window_get_transient_for(GTK_WINDOW(d)) != nullptr},
                 {"modal", gtk_window_get_modal(GTK_WINDOW(d)) != 0}});
    } else if (name == "dialog-respond") {
      GtkWidget* d = open_dialog();
      if (!d) return reply(op, "no dialog", false);
      if (op.contains("select")) {
        // The chooser selects the file once it has read the folder; the test waits for that.
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(d), op.at("select").get<std::string>().c_str());
      } else if (op.value("destroy", false)) {
        // Takes the dialog away without giving it a response, unlike the accept and cancel case
        // below.
        gtk_widget_destroy(d);
      } else {
        gtk_dialog_response(GTK_DIALOG(d),
                            op.value("accept", false) ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
      }
      reply(op, nullptr);
    } else if (name == "menu-items") {
      reply(op, menu_items());
    } else if (name == "theme-state") {
      // Must be a gboolean, not a bool: g_object_get writes a whole int through the pointer.
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      reply(op, {{"prefer_dark", dark != FALSE}});
    } else if (name == "open-uri") {
      reply_result(op, wv::open_uri(op.at("uri")));
    } else if (name == "drag-source") {
      drag_source(op);
    } else if (name == "release-slow") {
      {
        // The flag is set under the mutex so that the change cannot fall between a waiter's test
        // of it and its going to sleep, which would lose the wake-up.
        std::lock_guard lock(gate_.mutex);
        gate_.open = true;
      }
      gate_.cv.notify_all();
      reply(op, nullptr);
    } else if (name == "quit") {
      // Replies first, so the answer is written before the application is told to end.
      reply(op, nullptr);
      app.exit(op.value("code", 0));
    } else {
      reply(op, "unknown op", false);
    }
  }

  // The items of the pop-up menu on the screen, each with its label and its rectangle in screen
  // coordinates; an empty list when no menu is shown.
  static json menu_items() {
    json items = json::array();
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      GtkWidget* top = GTK_WIDGET(l->data);
      // GTK shows a pop-up menu inside a top-level window of its own, with the menu as that
      // window's single child; this is how menus are told from ordinary windows.
      GtkWidget* child = GTK_IS_BIN(top) ? gtk_bin_get_child(GTK_BIN(top)) : nullptr;
      if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(top)) continue;
      int ox = 0, oy = 0;
      gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
      GList* kids = gtk_container_get_children(GTK_CONTAINER(child));
      for (GList* k = kids; k; k = k->next) {
        GtkWidget* item = GTK_WIDGET(k->data);
        int x = 0, y = 0;
        // Gives the item's place within the pop-up window; adding that window's origin makes it a
        // screen position. With the origin at (100, 200) and an item at (0, 24), the rectangle
        // starts at (100, 224).
        gtk_widget_translate_coordinates(item, top, 0, 0, &x, &y);
        GtkAllocation a{};
        gtk_widget_get_allocation(item, &a);
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
        items.push_back({{"label", label ? label : ""}, {"rect", {ox + x, oy + y, a.width, a.height}}});
      }
      g_list_free(kids);
    }
    g_list_free(all);
    return items;
  }

  static void window_event(wv::Window& w, wv::WindowEvent e) {
    // Indexed by the numeric value of the event, so the order must stay that of wv::WindowEvent,
    // and a new event needs a name here.
    static const char* names[] = {"close-requested", "destroyed", "focused", "unfocused"};
    emit({{"ev", "window"}, {"label", w.label()}, {"event", names[static_cast<int>(e)]}});
    // The application ends with its main window, whatever else is open.
    if (w.label() == "main" && e == wv::WindowEvent::Destroyed) w.app().exit(0);
  }

  // Shared by the main web view and the child views, so both report navigation and new windows
  // alike; callers then change what differs.
  wv::WebViewOptions viewer_options(const std::string& label, const std::string& url) {
    wv::WebViewOptions o;
    o.label = label;
    o.url = url;
    // The returned value decides: false stops the navigation. A link to an https page is thus
    // reported with `allowed` false and not followed.
    o.on_navigation = [](wv::WebView& v, const std::string& target) {
      // Pages stay on their own scheme; everything else is reported and refused.
      const bool allowed = target.starts_with("qen://") || target.starts_with("app://") ||
                           target == "about:blank" || target == "about:srcdoc" ||
                           target.starts_with("file://");
      emit({{"ev", "navigation"}, {"label", v.label()}, {"url", target}, {"allowed", allowed}});
      return allowed;
    };
    o.on_new_window = [](wv::WebView& v, const std::string& target) {
      emit({{"ev", "new-window"}, {"label", v.label()}, {"url", target}});
    };
    // Counts its own runs in a page, so a test can tell a script that was not injected from one
    // injected once or twice.
    o.init_scripts = {"window.__probe_init = (window.__probe_init || 0) + 1;"};
    return o;
  }

  // Goes from window to content, because the web view is placed in the window just made. The first
  // failure is returned as text and nothing later is tried. The "ready" event comes last, so a
  // test that waits for it finds both the window and the web view in place.
  std::expected<void, std::string> setup(wv::App& app) {
    if (opt_.fail_setup) return std::unexpected(std::string("the probe was asked to fail"));
    wv::WindowOptions wo;
    wo.label = "main";
    wo.title = "probe main";
    wo.inner_size = {1000, 700};
    wo.min_inner_size = wv::Size{400, 300};
    auto w = app.create_window(std::move(wo), [](wv::Window& w, wv::WindowEvent e) { window_event(w, e); });
    if (!w) return std::unexpected(w.error().text());
    wv::WebViewOptions o = viewer_options("main", "app://main/index.html");
    o.file_drops = true;
    o.automation_target = true;
    o.ipc_bridge = true;
    auto v = w->set_content(std::move(o));
    if (!v) return std::unexpected(v.error().text());
    auto resources = app.resource_dir();
    // A resource folder that cannot be found is reported as an empty string and does not fail the
    // setup.
    emit({{"ev", "ready"}, {"args", app.arguments()}, {"resources", resources ? resources->string() : ""}});
    return {};
  }

  // Grants are additive and tied to where the call comes from: the first group is for the local
  // page in "main", the second for local pages in any web view, the last for remote pages whose
  // URL fits the pattern. A command registered below needs a grant here before a page can use it.
  wv::Permissions permissions() const {
    wv::Permissions p;
    p.allow_all({"echo", "fail", "silent", std::string(wv::kAppVersionCommand), std::string(wv::kSetThemeCommand),
                 std::string(wv::kMenuNewCommand), std::string(wv::kMenuPopupCommand)},
                wv::local_webviews({"main"}));
    // Every page of the application may report back and subscribe to events; "secret" has a handler
    // but no grant at all.
    p.allow_all({"report", std::string(wv::kListenCommand), std::string(wv::kUnlistenCommand)},
                wv::local_webviews({"*"}));
    // A remote grant for pages under one file directory, by URL pattern.
    p.allow("remote-echo", wv::remote_webviews({"file:///*/remote-ok/*"}, {"*"}));
    return p;
  }

  void register_commands(wv::Builder& b) {
    // Reports the call before it is answered, so the event shows that the handler was reached. The
    // arguments are parsed so that they appear as JSON in the event and not as a quoted string. It
    // captures nothing, so each handler can hold its own copy after this function has returned.
    auto note = [](const wv::Invocation& c) {
      emit({{"ev", "command"},
            {"name", c.command},
            {"label", c.webview_label},
            {"window", c.window_label},
            {"url", c.page_url},
            {"args", json::parse(c.args_json)}});
    };
    b.command("echo", [note](wv::App&, wv::Invocation c, wv::Reply r) {
      note(c);
      // Answered from another thread, as the runtime's tasks answer.
      std::thread([args = c.args_json, r = std::move(r)]() mutable { r.resolve(args); }).detach();
    });
    b.command("remote-echo", [note](wv::App&, wv::Invocation c, wv::Reply r) {
      note(c);
      // Answers within the handler itself, where "echo" answers from another thread.
      r.resolve(c.args_json);
    });
    b.command("report", [note](wv::App&, wv::Invocation c, wv::Reply r) {
      note(c);
      r.resolve("null");
    });
    b.command("fail", [note](wv::App&, wv::Invocation c, wv::Reply r) {
      note(c);
      // The rejection is JSON text too, so the page receives an object and not a plain message.
      r.reject(R"({"code":"INTERNAL_ERROR","params":{}})");
    });
    // Reports the call but neither resolves nor rejects it, to show what the page gets when a
    // handler lets go of its reply.
    b.command("silent", [note](wv::App&, wv::Invocation c, wv::Reply) { note(c); });
    // No grant names this command, so its event or its answer appears only if a call got past the
    // permission check.
    b.command("secret", [note](wv::App&, wv::Invocation c, wv::Reply r) {
      note(c);
      r.resolve("\"leaked\"");
    });
  }

  // Returned by reference because the scheme handler must wait on the same gate that
  // "release-slow" opens.
  Gate& gate() { return gate_; }

 private:
  // Collects the state in one reply. The windows are always listed; "origin" and "view" are added
  // when the operation asks for them.
  void describe(wv::App& app, const json& op) {
    json out;
    json windows = json::object();
    for (const auto& label : app.window_labels()) {
      auto w = app.window(label);
      auto size = w->inner_size();
      json wj{{"webviews", labels_of(w->webview_labels().value_or(std::vector<std::string>{}))},
              {"size", {size->width, size->height}}};
      windows[label] = wj;
    }
    out["windows"] = windows;
    if (op.contains("window")) {
      // Where a window lies on the screen, for screenshots and pointer moves.
      GtkWindow* gw = toplevel_titled(op.at("window"));
      // Stays at (-1, -1) when no mapped window has the title asked for. The operation's "window"
      // field is compared with titles here, not with labels.
      int x = -1, y = -1;
      if (gw) gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(gw)), &x, &y);
      out["origin"] = {x, y};
    }
    if (op.contains("label")) {
      auto v = app.webview(op.at("label"));
      // An unknown label does not fail the reply; "view" is simply absent, which lets a test check
      // that a web view is gone.
      if (v) {
        auto b = v->bounds();
        out["view"] = {{"window", v->window_label().value_or("")},
                       {"url", v->url().value_or("")},
                       {"bounds", {b->x, b->y, b->width, b->height}}};
      }
    }
    reply(op, out);
  }

  // Starts the dialog and returns at once, since waiting here would block the event loop that the
  // dialog needs. The reply says only that the task was started; the user's choice follows in a
  // "dialog-answer" event with the same id.
  void start_dialog(wv::App& app, const json& op) {
    const bool message = op.at("op") == "message-dialog";
    const int id = op.value("id", 0);
    if (message) {
      wv::MessageDialog d{op.value("owner", ""), op.value("title", ""), op.value("message", ""),
                          op.value("confirm", "OK"), op.value("cancel", "Cancel")};
      // The coroutine takes its inputs as parameters by value, which live in its frame. Captures
      // would live in the lambda, which is gone when the task resumes after this function has
      // returned.
      auto task = [](wv::App app, wv::MessageDialog d, int id) -> qen::runtime::Task<void> {
        auto answer = co_await wv::ask(app, std::move(d));
        // Gives one of four words: "confirmed" or "cancelled" when there was an answer,
        // "no-answer" or "not-shown" when there was none.
        json value = answer ? json(*answer == wv::MessageAnswer::Confirmed ? "confirmed" : "cancelled")
                            : json(answer.error() == wv::DialogFailure::NoAnswer ? "no-answer" : "not-shown");
        emit({{"ev", "dialog-answer"}, {"id", id}, {"answer", value}, {"ui_thread", app.on_ui_thread()}});
      };
      rt_.spawn(task(app, std::move(d), id));
    } else {
      wv::FileDialog d;
      d.mode = op.value("save", false) ? wv::FileDialog::Mode::Save : wv::FileDialog::Mode::Open;
      d.owner_window = op.value("owner", "");
      d.title = op.value("title", "");
      d.filters = {{"Reports", {"xbri", "zip"}}};
      auto task = [](wv::App app, wv::FileDialog d, int id) -> qen::runtime::Task<void> {
        auto answer = co_await wv::choose_file(app, std::move(d));
        // Three cases: a failure gives a word, an answer without a file gives null, and a chosen
        // file gives its path.
        json value = !answer ? json(answer.error() == wv::DialogFailure::NoAnswer ? "no-answer" : "not-shown")
                             : (*answer ? json(answer->value().string()) : json(nullptr));
        emit({{"ev", "dialog-answer"}, {"id", id}, {"answer", value}, {"ui_thread", app.on_ui_thread()}});
      };
      rt_.spawn(task(app, std::move(d), id));
    }
    reply(op, nullptr);
  }

  // A small window at (x, y) from which a drag of the given URIs can start.
  void drag_source(const json& op) {
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "probe drag source");
    gtk_window_set_default_size(GTK_WINDOW(win), 120, 120);
    gtk_window_move(GTK_WINDOW(win), op.at("x"), op.at("y"));
    // An event box has a GDK window of its own and so receives the button press that starts the
    // drag; a plain container may have none.
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(win), box);
    static const GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
    // The list must outlive this function, as GTK asks for the data only during a drag. The signal
    // connection owns it: the second lambda passed below deletes it when the handler is
    // disconnected, at the latest with the box.
    auto* uris = new std::vector<std::string>(op.at("uris").get<std::vector<std::string>>());
    g_signal_connect_data(
        box, "drag-data-get",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint, guint, gpointer data) {
          auto* list = static_cast<std::vector<std::string>*>(data);
          std::vector<gchar*> ptrs;
          for (auto& u : *list) ptrs.push_back(u.data());
          // GTK reads the array up to a null pointer. The pointers go into the strings of the
          // list, which is not changed meanwhile.
          ptrs.push_back(nullptr);
          gtk_selection_data_set_uris(sel, ptrs.data());
        }),
        uris, [](gpointer d, GClosure*) { delete static_cast<std::vector<std::string>*>(d); },
        GConnectFlags{});
    g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                       emit({{"ev", "drag-begin"}});
                     }),
                     nullptr);
    g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                       emit({{"ev", "drag-end"}});
                     }),
                     nullptr);
    g_signal_connect(win, "map-event", G_CALLBACK((+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                       int x = 0;
                       int y = 0;
                       // Asked for after mapping because the window manager may place the window
                       // elsewhere than gtk_window_move requested; the test has to aim the pointer
                       // at the real position.
                       gdk_window_get_origin(gtk_widget_get_window(w), &x, &y);
                       emit({{"ev", "drag-source-mapped"}, {"origin", {x, y}}});
                       // Lets the event go on to the other handlers.
                       return FALSE;
                     })),
                     nullptr);
    gtk_widget_show_all(win);
    reply(op, nullptr);
  }

  Options opt_;
  // Borrowed from main, which declares the runtime before the probe so that it is destroyed after
  // it.
  qen::runtime::Runtime& rt_;
  Gate gate_;
};

}  // namespace

// Wires everything up before the application runs: options first, then handlers, commands and
// permissions on the builder, then run. Setup starts the reader thread, and after run has returned
// main stops that thread, joins it and writes the last event.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Stand-in for the desktop's browser in the link test: records the address it was given.
  if (args.size() == 4 && args[1] == "--record-open") {
    // Appends, so several opened links give several lines in the file.
    std::ofstream(args[2], std::ios::app) << args[3] << "\n";
    return 0;
  }
  Options opt;
  // An option that takes a value counts only if another argument follows, and ++i then consumes
  // that argument. Unknown arguments are passed over here, and the whole list still goes to run.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--viewers" && i + 1 < args.size())
      opt.viewers = args[++i];
    else if (args[i] == "--viewer-policy" && i + 1 < args.size())
      opt.viewer_policy = args[++i];
    else if (args[i] == "--identifier" && i + 1 < args.size())
      opt.identifier = args[++i];
    else if (args[i] == "--single-instance")
      opt.single_instance = true;
    else if (args[i] == "--automation")
      opt.automation = true;
    else if (args[i] == "--fail-setup")
      opt.fail_setup = true;
  }

  qen::runtime::Runtime rt(2);
  Probe probe(opt, rt);
  wv::AppConfig config;
  config.identifier = opt.identifier;
  config.automation = opt.automation;
  config.version = "0.1.12";
  wv::Builder b(std::move(config));
  if (opt.single_instance) {
    // Reports the arguments and working directory handed over by a further start of the program.
    b.single_instance([](wv::App&, std::vector<std::string> a, std::string cwd) {
      emit({{"ev", "second-instance"}, {"args", a}, {"cwd", cwd}});
    });
  }
  Gate& gate = probe.gate();
  b.scheme("app",
           [&gate](const wv::App& app, const wv::SchemeRequest& r) { return serve_app(app, r, gate); });
  b.scheme("qen",
           [&opt](const wv::App& app, const wv::SchemeRequest& r) { return serve_viewer(app, r, opt); });
  b.on_page_load([](wv::WebView& v, const wv::PageLoad& l) {
    emit({{"ev", "load"},
          {"label", v.label()},
          {"stage", l.stage == wv::LoadStage::Started ? "started" : "finished"},
          {"url", l.url}});
  });
  probe.register_commands(b);
  b.permissions(probe.permissions());

  // Operations are read on a thread of their own and posted to the event loop; a byte on `wake` ends it.
  int wake[2];
  // Close-on-exec keeps programs started by the application from inheriting the pipe. A failure
  // returns here, before any thread exists.
  if (::pipe2(wake, O_CLOEXEC) != 0) return 2;
  // Declared out here so that main can join it after run; it stays empty if setup is not called.
  std::thread reader;
  // The reader starts here because it needs the application to post to. It starts even if the
  // probe's setup failed, and is then stopped by the same wake-up as after a normal run.
  b.setup([&](wv::App& app) {
    auto done = probe.setup(app);
    reader = std::thread([&probe, app, wake_fd = wake[0]] {
      std::string pending;
      char buf[4096];
      for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        // Waits without a time limit; a failed poll, for instance one interrupted by a signal, is
        // tried again.
        if (::poll(fds, 2, -1) < 0) continue;
        // Looked at before standard input, so the request to stop wins even when more operations
        // are waiting.
        if (fds[1].revents) return;
        const ssize_t n = ::read(0, buf, sizeof buf);
        // The end of standard input, or a read error, ends only the reading; the application keeps
        // running until it is told to exit.
        if (n <= 0) return;
        pending.append(buf, static_cast<std::size_t>(n));
        // A read may hold several lines or part of one. Complete lines are taken off the front and
        // the rest waits for the next read: after {"op":"a"}, a line break and {"o, one operation
        // is handled and {"o stays in `pending`.
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          const std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          json op;
          try {
            op = json::parse(line);
          } catch (const std::exception&) {
            // There is no id to reply to, so the line itself is returned in the event, and reading
            // goes on with the next one.
            emit({{"ev", "bad-op"}, {"line", line}});
            continue;
          }
          // The operation is copied because `op` belongs to this turn of the loop, while the event
          // loop runs the function later. Posted functions run on the event-loop thread, where GTK
          // calls have to be made.
          app.post([&probe, op](wv::App& a) {
            try {
              probe.run_op(a, op);
            } catch (const std::exception& e) {
              // Keeps an exception from a malformed operation, such as a missing field, from
              // escaping into the event loop; the test sees a failed reply.
              reply(op, std::string("probe: ") + e.what(), false);
            }
          });
        }
      }
    });
    return done;
  });
  const int code = b.run(args);
  (void)!::write(wake[1], "x", 1);
  // The byte written above wakes the poll, which might otherwise wait for input that does not
  // come. The join has to happen before main returns, because the thread uses `probe` and the
  // pipe, and destroying a thread that is still joinable ends the program.
  if (reader.joinable()) reader.join();
  emit({{"ev", "exit"}, {"code", code}});
  return code;
}
