// Windows and the web-view handles over GTK 3: creation, placement, moving between windows, closing.

#include <cmath>

#include "platform/webview/app_linux.h"

namespace qen::webview {

namespace {

// Implements the window and web-view handles over GTK 3. A handle holds a weak application pointer
// and a label, and its methods look up the current record through window_rec or view_rec, so a
// stale handle gives an error rather than a dangling pointer. These calls work only on the
// event-loop thread while the loop runs. A window stacks an overlay, one optional content view
// filling it, and a fixed layer on top for placed child views; the records list both kinds and
// must change together with the widgets. GTK signals come back by label and reach the window's
// event handler.
std::unexpected<Error> err(ErrorCode code) { return std::unexpected(Error{code, {}}); }

int px(double v) { return static_cast<int>(std::lround(v)); }

// The implementation behind a handle, when it is usable from this thread.
Result<std::shared_ptr<AppImpl>> ui_impl(const std::weak_ptr<AppImpl>& weak) {
  auto impl = weak.lock();
  // Tested before the thread, so once the loop has ended callers on other threads get
  // EventLoopEnded too. The returned shared pointer keeps the application alive while the caller
  // works with its records.
  if (!impl || impl->ended.load()) return err(ErrorCode::EventLoopEnded);
  if (!impl->on_ui()) return err(ErrorCode::WrongThread);
  return impl;
}

void emit_window_event(AppImpl* app, const std::string& label, WindowEvent ev) {
  WindowRec* rec = app->find_window(label);
  if (!rec || !rec->on_event) return;
  auto handler = rec->on_event;  // the handler may close the window
  Window w = Access::window(app->shared_from_this(), label);
  handler(w, ev);
}

// Runs when the user or Window::close asks to close. The event only announces it: returning FALSE
// lets GTK go on to destroy the window, which then reaches on_destroy.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* link = static_cast<Link*>(data);
  emit_window_event(link->app, link->label, WindowEvent::CloseRequested);
  return FALSE;  // never intercepted: the window is destroyed
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* link = static_cast<Link*>(data);
  AppImpl* app = link->app;
  const std::string label = link->label;  // `link` goes when the handler is disconnected below
  app->forget_window(label, true);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* link = static_cast<Link*>(data);
  emit_window_event(link->app, link->label, WindowEvent::Focused);
  // FALSE lets GTK carry on with its own focus handling.
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* link = static_cast<Link*>(data);
  emit_window_event(link->app, link->label, WindowEvent::Unfocused);
  return FALSE;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Creating windows

Result<Window> App::create_window(WindowOptions o, WindowEventHandler on_event) {
  auto impl = ui_impl(impl_);
  if (!impl) return std::unexpected(impl.error());
  if (impl_->windows.contains(o.label)) return err(ErrorCode::LabelInUse);

  WindowRec rec;
  rec.label = o.label;
  rec.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(rec.window, o.title.c_str());
  gtk_window_set_default_size(rec.window, px(o.inner_size.width), px(o.inner_size.height));
  rec.overlay = gtk_overlay_new();
  // The minimum is a size request on the overlay, because GTK does not let a window shrink below
  // what its child requests. The default size above sets only the initial size.
  if (o.min_inner_size)
    gtk_widget_set_size_request(rec.overlay, px(o.min_inner_size->width), px(o.min_inner_size->height));
  gtk_container_add(GTK_CONTAINER(rec.window), rec.overlay);
  rec.fixed = gtk_fixed_new();
  // Start alignment keeps the layer at the top left and only as large as its children need,
  // instead of stretching over the content.
  gtk_widget_set_halign(rec.fixed, GTK_ALIGN_START);
  gtk_widget_set_valign(rec.fixed, GTK_ALIGN_START);
  gtk_overlay_add_overlay(GTK_OVERLAY(rec.overlay), rec.fixed);
  // Pointer input over the layer's empty parts reaches the content below; the child views in it still
  // get theirs.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(rec.overlay), rec.fixed, TRUE);
  // Both are shown now, so showing the window later is enough to reveal them.
  gtk_widget_show(rec.overlay);
  gtk_widget_show(rec.fixed);
  rec.on_event = std::move(on_event);

  AppImpl* app = impl_.get();
  rec.handlers.push_back(connect_link(rec.window, "delete-event", G_CALLBACK(on_delete), app, o.label));
  rec.handlers.push_back(connect_link(rec.window, "destroy", G_CALLBACK(on_destroy), app, o.label));
  rec.handlers.push_back(connect_link(rec.window, "focus-in-event", G_CALLBACK(on_focus_in), app, o.label));
  rec.handlers.push_back(connect_link(rec.window, "focus-out-event", G_CALLBACK(on_focus_out), app, o.label));
  // Kept because rec is moved into the map on the next line. The window is shown only after that,
  // so its first focus event finds a record.
  GtkWindow* w = rec.window;
  impl_->windows.emplace(o.label, std::move(rec));
  if (o.visible) gtk_widget_show(GTK_WIDGET(w));
  return Access::window(impl_, o.label);
}

// ---------------------------------------------------------------------------------------------------
// Window handle

App Window::app() const { return Access::app(app_.lock()); }

namespace {

// The window record behind a handle.
Result<std::pair<std::shared_ptr<AppImpl>, WindowRec*>> window_rec(const std::weak_ptr<AppImpl>& weak,
                                                                   const std::string& label) {
  // Errors come in a fixed order: loop ended, wrong thread, then unknown label. The record pointer
  // is good only until the window is removed, so it must not be kept across a call that can run
  // application code.
  auto impl = ui_impl(weak);
  if (!impl) return std::unexpected(impl.error());
  WindowRec* rec = (*impl)->find_window(label);
  if (!rec) return err(ErrorCode::NoSuchWindow);
  return std::pair{*impl, rec};
}

Result<std::pair<std::shared_ptr<AppImpl>, ViewRec*>> view_rec(const std::weak_ptr<AppImpl>& weak,
                                                               const std::string& label) {
  auto impl = ui_impl(weak);
  if (!impl) return std::unexpected(impl.error());
  ViewRec* rec = (*impl)->find_view(label);
  if (!rec) return err(ErrorCode::NoSuchWebView);
  return std::pair{*impl, rec};
}

}  // namespace

Result<> Window::show() {
  auto r = window_rec(app_, label_);
  if (!r) return std::unexpected(r.error());
  gtk_widget_show(GTK_WIDGET(r->second->window));
  return {};
}

// The record and its web views stay, so show brings the same window back.
Result<> Window::hide() {
  auto r = window_rec(app_, label_);
  if (!r) return std::unexpected(r.error());
  gtk_widget_hide(GTK_WIDGET(r->second->window));
  return {};
}

Result<> Window::unminimize() {
  auto r = window_rec(app_, label_);
  if (!r) return std::unexpected(r.error());
  // A request to the window manager, so the window may still be minimized when this returns.
  gtk_window_deiconify(r->second->window);
  return {};
}

Result<> Window::set_focus() {
  auto r = window_rec(app_, label_);
  if (!r) return std::unexpected(r.error());
  // Presenting also shows a hidden window and restores a minimized one, besides raising it.
  gtk_window_present(r->second->window);
  return {};
}

// Takes the same path as the user's close button: GTK queues a delete event, on_delete reports
// CloseRequested, and then the window is destroyed. The window therefore still exists when this
// returns.
Result<> Window::close() {
  auto r = window_rec(app_, label_);
  if (!r) return std::unexpected(r.error());
  gtk_window_close(r->second->window);
  return {};
}

// Skips the delete event, so no CloseRequested is reported. on_destroy runs inside the GTK call,
// so the record in r must not be touched afterwards.
Result<> Window::destroy() {
  auto r = window_rec(app_, label_);
  if (!r) return std::unexpected(r.error());
  gtk_widget_destroy(GTK_WIDGET(r->second->window));
  return {};
}

Result<Size> Window::inner_size() const {
  auto r = window_rec(app_, label_);
  if (!r) return std::unexpected(r.error());
  int w = 0, h = 0;
  // The size is in logical pixels without the title bar and frame. An 800 wide window at
  // scale_factor 2 covers 1600 device pixels.
  gtk_window_get_size(r->second->window, &w, &h);
  return Size{static_cast<double>(w), static_cast<double>(h)};
}

Result<double> Window::scale_factor() const {
  auto r = window_rec(app_, label_);
  if (!r) return std::unexpected(r.error());
  return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(r->second->window)));
}

// The content view comes first, then the children in the order they were added: content "main"
// with children "a" and "b" gives main, a, b. A window without views gives an empty list.
Result<std::vector<std::string>> Window::webview_labels() const {
  auto r = window_rec(app_, label_);
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> out;
  if (!r->second->content.empty()) out.push_back(r->second->content);
  out.insert(out.end(), r->second->children.begin(), r->second->children.end());
  return out;
}

Result<WebView> Window::set_content(WebViewOptions options) {
  auto r = window_rec(app_, label_);
  if (!r) return std::unexpected(r.error());
  auto [impl, win] = *r;
  if (!win->content.empty()) return err(ErrorCode::WindowHasContent);
  // Copied before options is moved into make_view, since the label is needed afterwards.
  const std::string label = options.label;
  auto made = impl->make_view(std::move(options), label_, false);
  if (!made) return std::unexpected(made.error());
  // The window is marked as occupied only after the view exists, so a failed make_view, for
  // example on a label in use, leaves it free.
  win = impl->find_window(label_);
  win->content = label;
  gtk_container_add(GTK_CONTAINER(win->overlay), GTK_WIDGET((*made)->view));
  gtk_widget_show(GTK_WIDGET((*made)->view));
  return Access::webview(impl, label);
}

Result<WebView> Window::add_child(WebViewOptions options, Rect bounds) {
  auto r = window_rec(app_, label_);
  if (!r) return std::unexpected(r.error());
  auto impl = r->first;
  const std::string label = options.label;
  auto made = impl->make_view(std::move(options), label_, true);
  if (!made) return std::unexpected(made.error());
  ViewRec* view = *made;
  WindowRec* win = impl->find_window(label_);
  win->children.push_back(label);
  // The bounds are stored unrounded and rounded only for GTK. A rectangle at 10.4, 20.5 sized
  // 300.5 by 200 is placed at 10, 21 with size 301 by 200, while bounds() still returns the
  // original numbers.
  view->bounds = bounds;
  GtkWidget* w = GTK_WIDGET(view->view);
  // The fixed container gives each child the size it requests, so the request acts as the view's
  // actual size.
  gtk_widget_set_size_request(w, px(bounds.width), px(bounds.height));
  gtk_fixed_put(GTK_FIXED(win->fixed), w, px(bounds.x), px(bounds.y));
  gtk_widget_show(w);
  return Access::webview(impl, label);
}

// ---------------------------------------------------------------------------------------------------
// WebView handle

App WebView::app() const { return Access::app(app_.lock()); }

Result<std::string> WebView::window_label() const {
  auto r = view_rec(app_, label_);
  if (!r) return std::unexpected(r.error());
  return r->second->window;
}

Result<std::string> WebView::url() const {
  auto r = view_rec(app_, label_);
  if (!r) return std::unexpected(r.error());
  const char* uri = webkit_web_view_get_uri(r->second->view);
  // A view that has loaded nothing has no address, which becomes an empty string.
  return std::string(uri ? uri : "");
}

Result<Rect> WebView::bounds() const {
  auto r = view_rec(app_, label_);
  if (!r) return std::unexpected(r.error());
  // A child reports the rectangle it was last given. A content view has none of its own, so it
  // reports the area from GTK's latest layout.
  if (r->second->child) return r->second->bounds;
  GtkAllocation a{};
  gtk_widget_get_allocation(GTK_WIDGET(r->second->view), &a);
  return Rect{static_cast<double>(a.x), static_cast<double>(a.y), static_cast<double>(a.width),
              static_cast<double>(a.height)};
}

Result<> WebView::set_bounds(Rect bounds) {
  auto r = view_rec(app_, label_);
  if (!r) return std::unexpected(r.error());
  auto [impl, view] = *r;
  // A content view is sized by the overlay and does not sit in the fixed container, which
  // gtk_fixed_move requires. All checks precede the first change, so a failed call leaves the old
  // bounds.
  if (!view->child) return err(ErrorCode::NotAChildView);
  WindowRec* win = impl->find_window(view->window);
  if (!win) return err(ErrorCode::NoSuchWindow);
  view->bounds = bounds;
  GtkWidget* w = GTK_WIDGET(view->view);
  gtk_widget_set_size_request(w, px(bounds.width), px(bounds.height));
  gtk_fixed_move(GTK_FIXED(win->fixed), w, px(bounds.x), px(bounds.y));
  return {};
}

Result<> WebView::show() {
  auto r = view_rec(app_, label_);
  if (!r) return std::unexpected(r.error());
  gtk_widget_show(GTK_WIDGET(r->second->view));
  return {};
}

// The view keeps its record and its place in the container, so its label stays in webview_labels.
Result<> WebView::hide() {
  auto r = view_rec(app_, label_);
  if (!r) return std::unexpected(r.error());
  gtk_widget_hide(GTK_WIDGET(r->second->view));
  return {};
}

Result<> WebView::set_focus() {
  auto r = view_rec(app_, label_);
  if (!r) return std::unexpected(r.error());
  gtk_widget_grab_focus(GTK_WIDGET(r->second->view));
  return {};
}

// Success means only that loading was requested; progress is reported through the page-load
// callback.
Result<> WebView::load_url(const std::string& url) {
  auto r = view_rec(app_, label_);
  if (!r) return std::unexpected(r.error());
  webkit_web_view_load_uri(r->second->view, url.c_str());
  return {};
}

// The script runs asynchronously in the page's main world. No callback is passed, so its result
// and exceptions are dropped, and success here means only that it was submitted. The explicit
// length is in bytes.
Result<> WebView::eval(const std::string& script) {
  auto r = view_rec(app_, label_);
  if (!r) return std::unexpected(r.error());
  webkit_web_view_evaluate_javascript(r->second->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

// The view becomes the target's content, even if it was a child before. Moving a child to its own
// window works if that window has no content, and turns the child into it; moving a content view
// to its own window fails with WindowHasContent.
Result<> WebView::move_to_window(const std::string& window_label) {
  auto r = view_rec(app_, label_);
  if (!r) return std::unexpected(r.error());
  auto [impl, view] = *r;
  WindowRec* target = impl->find_window(window_label);
  if (!target) return err(ErrorCode::NoSuchWindow);
  if (!target->content.empty()) return err(ErrorCode::WindowHasContent);
  GtkWidget* w = GTK_WIDGET(view->view);
  if (WindowRec* from = impl->find_window(view->window)) {
    if (from->content == label_) from->content.clear();
    std::erase(from->children, label_);
  }
  // Our own reference keeps the widget (and its web process) alive between the two containers.
  if (GtkWidget* parent = gtk_widget_get_parent(w)) gtk_container_remove(GTK_CONTAINER(parent), w);
  // Clears the fixed size a child view carried, so the overlay can size it freely. The stored
  // bounds are no longer read once child is false.
  gtk_widget_set_size_request(w, -1, -1);
  target->content = label_;
  // The signal handlers need no reconnecting, because they carry the view's label and read its
  // window from this record.
  view->window = window_label;
  view->child = false;
  gtk_container_add(GTK_CONTAINER(target->overlay), w);
  gtk_widget_show(w);
  return {};
}

// Removes the record and destroys the widget at once, without asking the page. Later calls on
// handles with this label give NoSuchWebView unless a new view takes the label.
Result<> WebView::close() {
  auto r = view_rec(app_, label_);
  if (!r) return std::unexpected(r.error());
  r->first->forget_view(label_, true);
  return {};
}

}  // namespace qen::webview
