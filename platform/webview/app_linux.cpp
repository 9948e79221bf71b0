// The application object over GTK 3: builder, event loop, managed values, posting to the event-loop
// thread, exit, the single-instance glue, dialogs and opening addresses.

#include <glib-unix.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <system_error>

#include "platform/webview/app_linux.h"

namespace qen::webview {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------------
// Errors

std::string_view to_string(ErrorCode code) {
  // There is no default label, so a compiler can warn about a missing enumerator; the return below
  // covers values outside the enumeration.
  switch (code) {
    case ErrorCode::LabelInUse:
      return "a window or web view with this label exists already";
    case ErrorCode::NoSuchWindow:
      return "there is no window with this label";
    case ErrorCode::NoSuchWebView:
      return "there is no web view with this label";
    case ErrorCode::WindowHasContent:
      return "the window already shows a web view";
    case ErrorCode::NotAChildView:
      return "the web view does not lie over a window";
    case ErrorCode::EventLoopEnded:
      return "the event loop is not running";
    case ErrorCode::WrongThread:
      return "window operations run on the event-loop thread";
    case ErrorCode::UnknownPath:
      return "unknown path";
    case ErrorCode::OpenFailed:
      return "could not open the address";
  }
  return "unknown web-view error";
}

std::string_view debug_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::LabelInUse:
      return "LabelInUse";
    case ErrorCode::NoSuchWindow:
      return "NoSuchWindow";
    case ErrorCode::NoSuchWebView:
      return "NoSuchWebView";
    case ErrorCode::WindowHasContent:
      return "WindowHasContent";
    case ErrorCode::NotAChildView:
      return "NotAChildView";
    case ErrorCode::EventLoopEnded:
      return "EventLoopEnded";
    case ErrorCode::WrongThread:
      return "WrongThread";
    case ErrorCode::UnknownPath:
      return "UnknownPath";
    case ErrorCode::OpenFailed:
      return "OpenFailed";
  }
  return "Unknown";
}

// The detail is optional: `NoSuchWindow` with the detail "main" reads "there is no window with
// this label: main", and an empty detail adds no colon.
std::string Error::text() const {
  std::string s(to_string(code));
  if (!detail.empty()) {
    s += ": ";
    s += detail;
  }
  return s;
}

// ---------------------------------------------------------------------------------------------------
// Helpers

gulong connect_link(gpointer instance, const char* signal, GCallback callback, AppImpl* app,
                    const std::string& label) {
  // The link belongs to the signal connection. GLib calls the deleter when the handler goes away,
  // so callers must not free it.
  auto* link = new Link{app, label};
  return g_signal_connect_data(
      instance, signal, callback, link, [](gpointer data, GClosure*) { delete static_cast<Link*>(data); },
      GConnectFlags{});
}

namespace {

struct Posted {
  std::function<void()> fn;
};

// Runs one posted function on the event loop. The function is moved to a local, so its captures
// are released on return, and removing the source frees the emptied `Posted`.
gboolean run_posted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  auto fn = std::move(p->fn);
  fn();
  return G_SOURCE_REMOVE;
}

}  // namespace

// Queues `fn` for the event-loop thread and may be called from any thread. On false, `fn` is
// destroyed without having run; on true, it is queued, not yet done.
bool post_to_ui(const std::shared_ptr<AppImpl>& impl, std::function<void()> fn) {
  if (!impl) return false;
  // Under the lock a source is either attached before the loop's end is marked, and then still runs in
  // the final drain, or refused.
  std::lock_guard lock(impl->post_mutex);
  if (impl->ended.load()) return false;
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority and would wait behind redrawing; this puts posted work
  // level with ordinary events.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new Posted{std::move(fn)},
                        [](gpointer data) { delete static_cast<Posted*>(data); });
  // A null context means the default one, which the loop in `run` serves. The context takes its
  // own reference, so ours is dropped next.
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return true;
}

AppImpl::~AppImpl() = default;

bool AppImpl::is_app_scheme(std::string_view url) const {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  return schemes.contains(scheme);
}

ViewRec* AppImpl::find_view(std::string_view label) {
  const auto it = views.find(std::string(label));
  return it == views.end() ? nullptr : &it->second;
}

// Null when the label is unknown. The pointer leads into the window map, so it must not be kept
// across `forget_window`, which erases the record.
WindowRec* AppImpl::find_window(std::string_view label) {
  const auto it = windows.find(std::string(label));
  return it == windows.end() ? nullptr : &it->second;
}

// The map is keyed by label, so a search by widget walks all of it; null means the widget belongs
// to no known view.
const ViewRec* AppImpl::find_view_by_widget(const WebKitWebView* view) const {
  for (const auto& [label, rec] : views)
    if (rec.view == view) return &rec;
  return nullptr;
}

// Removes a window from the books without destroying its widget, which is left to the caller or to
// GTK. An unknown label does nothing, so a second call is harmless.
void AppImpl::forget_window(const std::string& label, bool notify) {
  auto it = windows.find(label);
  if (it == windows.end()) return;
  // The record is moved out and erased first, so code called from here on no longer finds the
  // window, while its handler and child list stay usable in the local copy.
  WindowRec rec = std::move(it->second);
  windows.erase(it);
  // Without this, destroying the widget later could still call handlers for a window that has no
  // record.
  for (const auto id : rec.handlers) g_signal_handler_disconnect(rec.window, id);
  // The views inside go with the window; GTK destroys their widgets with it.
  std::vector<std::string> inside = rec.children;
  if (!rec.content.empty()) inside.insert(inside.begin(), rec.content);
  for (const auto& v : inside) forget_view(v, false);
  if (notify && rec.on_event) {
    // The handler gets a handle by label although the record is gone; `App::window` with that
    // label now returns nothing.
    Window w = Access::window(shared_from_this(), label);
    rec.on_event(w, WindowEvent::Destroyed);
  }
}

// Ends windows first, then remaining views, then the instance listener and the web context. Runs
// on the event-loop thread after the loop has ended; windows get no `Destroyed` event here.
void AppImpl::tear_down() {
  while (!windows.empty()) {
    // Copied because `forget_window` takes a reference and erases the entry that holds this key.
    // The widget pointer is saved for the same reason.
    const std::string label = windows.begin()->first;
    GtkWindow* w = windows.begin()->second.window;
    forget_window(label, false);
    gtk_widget_destroy(GTK_WIDGET(w));
  }
  while (!views.empty()) forget_view(views.begin()->first, true);
  // The source polls the listener held by `instance`, so it has to go before `instance` is reset.
  if (instance_source != 0) {
    g_source_remove(instance_source);
    instance_source = 0;
  }
  instance.reset();
  if (context) {
    g_object_unref(context);
    context = nullptr;
  }
}

// ---------------------------------------------------------------------------------------------------
// App

const std::string& App::identifier() const { return impl_->config.identifier; }
const std::vector<std::string>& App::arguments() const { return impl_->arguments; }
bool App::on_ui_thread() const { return impl_->on_ui(); }

// Follows the process's own link to its executable and returns the folder: "/opt/tool/bin/app"
// gives "/opt/tool/bin".
Result<fs::path> App::resource_dir() const {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::unexpected(Error{ErrorCode::UnknownPath, {}});
  return exe.parent_path();
}

bool App::post(std::function<void(App&)> fn) const {
  // The queued closure holds a reference of its own, so the application object lives until the
  // function has run, even if this handle is gone.
  auto impl = impl_;
  return post_to_ui(impl_, [impl, fn = std::move(fn)]() mutable {
    App app(impl);
    fn(app);
  });
}

// The first call wins: `exit(3)` followed by `exit(0)` makes `run` return 3. The flag and the code
// are written on the event-loop thread, and other threads post the request there.
void App::exit(int code) const {
  auto impl = impl_;
  auto quit = [impl, code] {
    if (impl->exiting) return;
    impl->exiting = true;
    impl->exit_code = code;
    // Before `run` creates the loop there is nothing to quit; the flag alone then makes `run` skip
    // it.
    if (impl->loop) g_main_loop_quit(impl->loop);
  };
  if (impl_->on_ui()) {
    quit();
  } else {
    post_to_ui(impl_, quit);
  }
}

// On the event-loop thread a missing view is reported at once. From another thread success means
// only that the event was queued; if the view is gone when its turn comes, the event is dropped
// silently.
Result<> App::emit_to(const std::string& webview_label, std::string_view event,
                      std::string payload_json) const {
  if (impl_->on_ui()) {
    if (!impl_->find_view(webview_label)) return std::unexpected(Error{ErrorCode::NoSuchWebView, {}});
    impl_->deliver_event(webview_label, event, payload_json);
    return {};
  }
  auto impl = impl_;
  // `event` is a view of the caller's text, so the closure takes a string copy that lasts until it
  // runs.
  const bool posted = post_to_ui(
      impl_, [impl, label = webview_label, ev = std::string(event), payload = std::move(payload_json)] {
        if (impl->find_view(label)) impl->deliver_event(label, ev, payload);
      });
  if (!posted) return std::unexpected(Error{ErrorCode::EventLoopEnded, {}});
  return {};
}

// Holds one value per type. `emplace` leaves an existing value in place, so a second value of the
// same type is refused with false.
bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(impl_->state_mutex);
  return impl_->states.emplace(type, std::move(value)).second;
}

// The shared pointer is copied under the lock, so the value stays alive for the caller after the
// lock is released.
std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(impl_->state_mutex);
  const auto it = impl_->states.find(type);
  return it == impl_->states.end() ? nullptr : it->second;
}

// The window map has no lock and is read on the event-loop thread alone; on another thread the
// answer is empty, just as for an unknown label.
std::optional<Window> App::window(const std::string& label) const {
  if (!impl_->on_ui() || !impl_->find_window(label)) return std::nullopt;
  return Access::window(impl_, label);
}

std::optional<WebView> App::webview(const std::string& label) const {
  if (!impl_->on_ui() || !impl_->find_view(label)) return std::nullopt;
  return Access::webview(impl_, label);
}

std::vector<std::string> App::window_labels() const {
  std::vector<std::string> out;
  if (!impl_->on_ui()) return out;
  for (const auto& [label, rec] : impl_->windows) out.push_back(label);
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Dialogs

namespace {

// Null, for an empty or unknown label, opens the dialog without a parent.
GtkWindow* owner_of(AppImpl& impl, const std::string& label) {
  if (label.empty()) return nullptr;
  const WindowRec* w = impl.find_window(label);
  return w ? w->window : nullptr;
}

// Extensions are matched without regard to letter case: "zip" becomes "*.[zZ][iI][pP]".
std::string case_blind_pattern(std::string_view ext) {
  // Digits pass through unchanged: "7z" becomes "*.7[zZ]".
  std::string p = "*.";
  for (const char c : ext) {
    if (g_ascii_isalpha(c)) {
      p += '[';
      p += static_cast<char>(g_ascii_tolower(c));
      p += static_cast<char>(g_ascii_toupper(c));
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // Characters with a meaning in patterns are escaped so that they match themselves.
      p += '\\';
      p += c;
    } else {
      p += c;
    }
  }
  return p;
}

// Heap holder that carries a callback through GTK's untyped data pointer. The signal connection
// owns it; the type parameter lets both kinds of dialog use it.
template <class Done>
struct DialogAnswer {
  Done done;
};

}  // namespace

// Returns as soon as the dialog is shown; the answer arrives later through the response handler.
// If the dialog is destroyed along with its owner window, no response comes and `done` is freed
// uncalled.
void App::message_dialog(MessageDialog d, std::function<void(MessageAnswer)> done) {
  if (!impl_->on_ui() || impl_->exiting) return;  // `done` is dropped: the caller sees no answer
  // The texts go through "%s", so a percent sign in a title or message is shown as it is.
  GtkWidget* dialog = gtk_message_dialog_new(
      owner_of(*impl_, d.owner_window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", d.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", d.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), d.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), d.confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
  // Pressing Enter straight away therefore cancels rather than confirms.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  using Answer = DialogAnswer<std::function<void(MessageAnswer)>>;
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        auto* a = static_cast<Answer*>(data);
        // Destroying the dialog ends the connection that owns `a`, so the callback is taken out
        // beforehand. It runs last, when the dialog is already gone, and may open another one.
        auto done = std::move(a->done);
        a->done = nullptr;
        gtk_widget_destroy(GTK_WIDGET(self));
        // Any response other than the confirm button, such as Escape or closing the window, counts
        // as cancelled.
        if (done) done(response == GTK_RESPONSE_ACCEPT ? MessageAnswer::Confirmed : MessageAnswer::Cancelled);
      }),
      new Answer{std::move(done)}, [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
      GConnectFlags{});
  gtk_widget_show(dialog);
}

// Calls `done` with the chosen path, or with nothing when the user cancels. Off the event-loop
// thread or during exit no dialog opens and `done` is dropped.
void App::file_dialog(FileDialog d, std::function<void(std::optional<fs::path>)> done) {
  if (!impl_->on_ui() || impl_->exiting) return;
  const bool save = d.mode == FileDialog::Mode::Save;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      d.title.c_str(), owner_of(*impl_, d.owner_window),
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
      save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Restricts the choice to local files, since the answer is read as a file name and not as an
  // address.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (save) {
    // GTK asks about an existing file itself, so an accepted response already includes the user's
    // consent to replace it.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!d.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, d.suggested_name.c_str());
  }
  // A filter is one entry in the chooser's list, and its extensions are alternatives within it.
  // With no filters, all files are shown.
  for (const auto& f : d.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, case_blind_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  using Answer = DialogAnswer<std::function<void(std::optional<fs::path>)>>;
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        auto* a = static_cast<Answer*>(data);
        auto done = std::move(a->done);
        a->done = nullptr;
        std::optional<fs::path> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          // Read while the dialog still exists. The name can be null even on acceptance, which
          // leaves `chosen` empty; otherwise the string is ours to free.
          if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self))) {
            chosen = fs::path(name);
            g_free(name);
          }
        }
        gtk_widget_destroy(GTK_WIDGET(self));
        if (done) done(std::move(chosen));
      }),
      new Answer{std::move(done)}, [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
      GConnectFlags{});
  gtk_widget_show(dialog);
}

// ---------------------------------------------------------------------------------------------------
// Opening addresses

Result<> open_uri(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    // The message is copied into the result before the GLib error that owns it is freed.
    Error e{ErrorCode::OpenFailed, err ? err->message : std::string()};
    if (err) g_error_free(err);
    return std::unexpected(std::move(e));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------------
// Builder and the loop

Builder::Builder(AppConfig config) : impl_(std::make_shared<AppImpl>(std::move(config))) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

// The handle shares the state that `run` uses, so it can be passed around before the loop starts;
// functions posted through it wait until the loop turns.
App Builder::app() const { return App(impl_); }

// Setting a handler is also what switches the single-instance check on: `run` skips the claim
// without one.
Builder& Builder::single_instance(SecondInstanceHandler handler) {
  impl_->on_second_instance = std::move(handler);
  return *this;
}

Builder& Builder::scheme(std::string name, SchemeHandler handler) {
  // Lower case is what `is_app_scheme` looks up. Registering a name twice replaces the earlier
  // handler.
  for (auto& c : name) c = static_cast<char>(g_ascii_tolower(c));
  impl_->schemes[std::move(name)] = std::move(handler);
  return *this;
}

Builder& Builder::on_page_load(PageLoadHandler handler) {
  impl_->on_page_load = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  impl_->setup = std::move(hook);
  return *this;
}

// Names are stored as given, letter case included; a later handler replaces an earlier one of the
// same name.
Builder& Builder::command(std::string name, CommandHandler handler) {
  impl_->commands[std::move(name)] = std::move(handler);
  return *this;
}

Builder& Builder::permissions(Permissions table) {
  impl_->permissions = std::move(table);
  return *this;
}

void register_schemes(AppImpl& impl);   // scheme_linux.cpp
void enable_automation(AppImpl& impl);  // webview_linux.cpp

namespace {

// One connection of a second launch, read on the event loop.
struct InstanceConnection {
  AppImpl* app;
  HandoverConnection conn;
};

// Called whenever more data is there. An incomplete message keeps the source and its buffered
// state; any other status removes the source, which deletes the connection. A broken message, or
// one that arrives during exit, is dropped without calling the handler.
gboolean on_instance_data(gint, GIOCondition, gpointer data) {
  auto* c = static_cast<InstanceConnection*>(data);
  const auto status = c->conn.read_available();
  if (status == DecodeStatus::Incomplete) return G_SOURCE_CONTINUE;
  if (status == DecodeStatus::Complete && c->app->on_second_instance && !c->app->exiting) {
    App app = Access::app(c->app->shared_from_this());
    Handover h = c->conn.handover();
    c->app->on_second_instance(app, std::move(h.args), std::move(h.working_directory));
  }
  return G_SOURCE_REMOVE;
}

gboolean on_instance_connect(gint fd, GIOCondition, gpointer data) {
  auto* impl = static_cast<AppImpl*>(data);
  // One wake-up may stand for several waiting connections, so they are accepted until none is
  // left.
  while (auto conn = HandoverConnection::accept(fd)) {
    // Fetched before the connection is moved into its holder, because the order in which call
    // arguments are evaluated is not fixed.
    const int cfd = conn->fd();
    // Hang-ups and errors wake the reader too, so a sender that disappears does not leave its
    // source waiting for input.
    g_unix_fd_add_full(G_PRIORITY_DEFAULT, cfd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_instance_data,
                       new InstanceConnection{impl, std::move(*conn)},
                       [](gpointer d) { delete static_cast<InstanceConnection*>(d); });
  }
  return G_SOURCE_CONTINUE;
}

// Gives an empty string instead of throwing when the directory cannot be read, for example after
// it was deleted.
std::string current_directory() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

// Runs the application on the calling thread, which becomes the event-loop thread, and returns the
// exit code. A failed claim or a missing display returns 1 before any loop exists.
int Builder::run(std::vector<std::string> arguments) {
  auto impl = impl_;
  impl->arguments = std::move(arguments);

  // This comes before GTK starts, so a second launch can hand over its arguments and return 0
  // without opening the display.
  if (impl->on_second_instance) {
    auto dir = instance_directory(impl->config.identifier);
    if (!dir) {
      std::cerr << "single instance: " << dir.error().text() << "\n";
      return 1;
    }
    // The directory travels with the arguments so that the first instance can resolve relative
    // paths in them.
    Handover mine{impl->arguments, current_directory()};
    auto claim = claim_instance(*dir, mine, std::chrono::seconds(5));
    if (!claim) {
      std::cerr << "single instance: " << claim.error().text() << "\n";
      return 1;
    }
    if (std::holds_alternative<HandedOver>(*claim)) return 0;
    impl->instance = std::move(std::get<PrimaryInstance>(*claim));
  }

  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "could not open the display\n";
    return 1;
  }
  impl->ui_thread = std::this_thread::get_id();
  impl->context = webkit_web_context_new_ephemeral();
  // Done before the setup hook can run, so views created there find the schemes in place.
  register_schemes(*impl);
  if (impl->config.automation) enable_automation(*impl);
  if (impl->instance) {
    // The raw pointer is good because `impl` lives to the end of this function and `tear_down`
    // removes the source earlier.
    impl->instance_source =
        g_unix_fd_add(impl->instance->listener.get(), G_IO_IN, on_instance_connect, impl.get());
  }

  impl->loop = g_main_loop_new(nullptr, FALSE);
  // The ready point: the setup hook runs once the loop turns.
  post_to_ui(impl, [impl] {
    if (impl->exiting || !impl->setup) return;
    App app(impl);
    auto done = impl->setup(app);
    if (!done) {
      std::cerr << "Failed to setup app: " << done.error() << "\n";
      // Does nothing if the hook already called `exit` itself: after `exit(3)` and a returned
      // error the code stays 3.
      app.exit(1);
    }
  });
  // Starting a GLib loop discards an earlier quit, so the flag has to be checked here.
  if (!impl->exiting) g_main_loop_run(impl->loop);

  // Comes before the end is marked, so functions posted during the destruction are still accepted
  // and can run in the drain below.
  impl->tear_down();
  {
    // The same lock as in `post_to_ui`: a post in progress finishes attaching first, and later
    // ones see the mark and are refused.
    std::lock_guard lock(impl->post_mutex);
    impl->ended.store(true);
  }
  // Run what was posted before the end (answers find no window any more) and let GTK and WebKit finish
  // what the destruction queued.
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  g_main_loop_unref(impl->loop);
  // Handles may outlive the loop; with null here, a late `exit` on this thread leaves the freed
  // loop alone.
  impl->loop = nullptr;
  return impl->exit_code;
}

}  // namespace qen::webview
