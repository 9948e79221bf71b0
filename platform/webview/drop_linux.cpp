// Files dragged onto a web view from outside. WebKit is its own drop target; for drags that do not start
// in the web view itself these handlers run first and keep WebKit out: a view that accepts file drops
// gets the paths as page events, any other view refuses the drop (so a dropped file never replaces the
// page). Drags inside the page are left to WebKit.
//
// GTK sends drag-leave right before drag-drop, so a leave is only reported from an idle callback when no
// drop followed it.

#include "contracts/json/utf8.h"
#include "contracts/json/writer.h"
#include "platform/webview/app_linux.h"
#include "platform/webview/uri_list.h"

namespace qen::webview {

namespace {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uri_list(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  return false;
}

// Drags that start in this very web view (a link or an image of the page) are WebKit's own.
bool from_outside(GtkWidget* widget, GdkDragContext* context) {
  return gtk_drag_get_source_widget(context) != widget;
}

// Paths that are not UTF-8 cannot travel in JSON and are left out.
std::string paths_payload(const std::vector<std::string>& paths) {
  std::string out = "{\"paths\":[";
  bool first = true;
  for (const auto& p : paths) {
    if (!json::is_valid_utf8(p)) continue;
    if (!first) out += ',';
    first = false;
    (void)json::append_string_literal(out, p);
  }
  out += "]}";
  return out;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  if (!from_outside(widget, context)) return FALSE;
  auto* link = static_cast<Link*>(data);
  ViewRec* rec = link->app->find_view(link->label);
  if (!rec || !rec->file_drops || !offers_uri_list(context)) {
    gdk_drag_status(context, GdkDragAction(0), time);
    return TRUE;
  }
  rec->drop.leave_pending = false;
  if (rec->drop.context != context) {
    rec->drop = DropState{context, false, false, false};
    gtk_drag_get_data(widget, context, uri_list_atom(), time);  // the paths for the enter event
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean report_leave(gpointer data) {
  auto* link = static_cast<Link*>(data);
  ViewRec* rec = link->app->find_view(link->label);
  if (rec && rec->drop.leave_pending && !rec->drop.dropping) {
    const bool entered = rec->drop.entered;
    rec->drop = DropState{};
    if (entered) link->app->deliver_event(link->label, kDragLeaveEvent, paths_payload({}));
  }
  delete link;
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  if (!from_outside(widget, context)) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  auto* link = static_cast<Link*>(data);
  ViewRec* rec = link->app->find_view(link->label);
  if (!rec || rec->drop.context != context) return;
  rec->drop.leave_pending = true;
  g_idle_add(report_leave, new Link{link->app, link->label});
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  if (!from_outside(widget, context)) return FALSE;
  auto* link = static_cast<Link*>(data);
  ViewRec* rec = link->app->find_view(link->label);
  if (!rec || !rec->file_drops || !offers_uri_list(context)) {
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  if (rec->drop.context != context) rec->drop = DropState{context, false, false, false};
  rec->drop.dropping = true;
  rec->drop.leave_pending = false;
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* link = static_cast<Link*>(data);
  ViewRec* rec = link->app->find_view(link->label);
  if (!rec || rec->drop.context != context) return;  // WebKit asked for this data itself
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
    g_strfreev(list);
  }
  const auto paths = file_paths_from_uris(uris);
  const std::string label = link->label;
  AppImpl* app = link->app;
  if (rec->drop.dropping) {
    rec->drop = DropState{};
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    app->deliver_event(label, kDragDropEvent, paths_payload(paths));
  } else if (!rec->drop.entered) {
    rec->drop.entered = true;
    app->deliver_event(label, kDragEnterEvent, paths_payload(paths));
  }
}

}  // namespace

void AppImpl::connect_drop_signals(ViewRec& rec) {
  auto& v = rec.view_handlers;
  v.push_back(connect_link(rec.view, "drag-motion", G_CALLBACK(on_drag_motion), this, rec.label));
  v.push_back(connect_link(rec.view, "drag-leave", G_CALLBACK(on_drag_leave), this, rec.label));
  v.push_back(connect_link(rec.view, "drag-drop", G_CALLBACK(on_drag_drop), this, rec.label));
  v.push_back(
      connect_link(rec.view, "drag-data-received", G_CALLBACK(on_drag_data_received), this, rec.label));
}

}  // namespace qen::webview
