// The layer's own commands, answered on the event-loop thread once the permission check has passed:
// event subscriptions, the package version, the window theme and the page's pop-up menus.

#include <cmath>

#include "contracts/json/writer.h"
#include "platform/webview/app_linux.h"

namespace qen::webview {

namespace {

// Takes over a string GLib allocated: the text is copied before the original is freed, and null
// gives an empty text.
std::string to_string_owned(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// The property `name` of `object` as a text, or none when it is missing or not a string.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  // The property getter hands over a reference even for a missing property, which arrives as
  // undefined, so it is released on both paths.
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (jsc_value_is_string(v)) out = to_string_owned(jsc_value_to_string(v));
  g_object_unref(v);
  return out;
}

// Like string_property but for numbers, without conversion: a page that sends "3" as a text gets
// none, not 3.
std::optional<double> number_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<double> out;
  if (jsc_value_is_number(v)) out = jsc_value_to_double(v);
  g_object_unref(v);
  return out;
}

// A menu resource id as the page sends it back: a positive whole number.
std::optional<std::uint64_t> resource_id(JSCValue* args) {
  const auto n = number_property(args, "rid");
  // The tests come before the cast because converting NaN or an out-of-range double to an integer
  // is undefined. The upper bound is 2^53 - 1, up to which doubles hold each whole number exactly.
  // So 3 passes, while 0, 2.5 and infinity give none.
  if (!n || !std::isfinite(*n) || *n < 1 || *n > 9007199254740991.0 || std::floor(*n) != *n) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

// Serves both subscribing and unsubscribing, which share the event name check. Listeners are kept
// in the view's own record, so a page can only remove subscriptions of its own view.
void serve_listen(AppImpl* app, ViewRec& rec, bool listen, JSCValue* args, Reply reply) {
  const auto name = string_property(args, "event");
  if (!name) {
    reply.reject_text("invalid arguments: the event name is missing");
    return;
  }
  if (listen) {
    const auto handler = number_property(args, "handler");
    if (!handler) {
      reply.reject_text("invalid arguments: the handler is missing");
      return;
    }
    // The counter belongs to the application, so two views never share a listener id. The answer
    // is the bare number as JSON, 1 for the first subscription.
    const std::uint64_t id = app->next_listener++;
    rec.listeners.push_back(Listener{id, *name, *handler});
    reply.resolve(std::to_string(id));
    return;
  }
  if (const auto event_id = number_property(args, "eventId")) {
    const auto id = static_cast<std::uint64_t>(*event_id);
    // Id and event name must both match, so an id sent with the wrong event name removes nothing.
    std::erase_if(rec.listeners, [&](const Listener& l) { return l.id == id && l.event == *name; });
  }
  // Unsubscribing succeeds even when nothing was removed, so doing it twice is no error for the
  // page.
  reply.resolve("null");
}

// Switches the toolkit-wide dark preference, so it affects the whole application and not just the
// calling window. A null or missing theme returns to the setting found before the first change.
void serve_set_theme(AppImpl* app, JSCValue* args, Reply reply) {
  JSCValue* theme = jsc_value_object_get_property(args, "theme");
  std::optional<bool> dark;
  bool valid = true;
  if (jsc_value_is_string(theme)) {
    const std::string t = to_string_owned(jsc_value_to_string(theme));
    if (t == "dark") {
      dark = true;
    } else if (t == "light") {
      dark = false;
    } else {
      valid = false;
    }
  } else if (!jsc_value_is_null(theme) && !jsc_value_is_undefined(theme)) {
    valid = false;
  }
  g_object_unref(theme);
  if (!valid) {
    reply.reject_text("invalid arguments: the theme is not \"light\", \"dark\" or null");
    return;
  }
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) {
    reply.reject_text("the toolkit has no settings");
    return;
  }
  // Read only once, before the first write below; a later read would return the application's own
  // choice instead of the system's.
  if (!app->system_prefers_dark) {
    gboolean current = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
    app->system_prefers_dark = current != FALSE;
  }
  // With a dark system, "light" writes FALSE here, and a following null falls back to the
  // remembered value and writes TRUE.
  const bool want = dark.value_or(*app->system_prefers_dark);
  g_object_set(settings, "gtk-application-prefer-dark-theme", want ? TRUE : FALSE, nullptr);
  reply.resolve("null");
}

// Only records the items under a new id; the widgets are built at each popup. One malformed item
// rejects the whole list, while an empty list is accepted.
void serve_menu_new(AppImpl* app, ViewRec& rec, JSCValue* args, Reply reply) {
  JSCValue* items = jsc_value_object_get_property(args, "items");
  std::vector<MenuItemSpec> specs;
  bool valid = jsc_value_is_array(items);
  if (valid) {
    const auto length = number_property(items, "length").value_or(0);
    for (guint i = 0; valid && i < static_cast<guint>(length); ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(items, i);
      const auto id = jsc_value_is_object(item) ? string_property(item, "id") : std::nullopt;
      const auto text = jsc_value_is_object(item) ? string_property(item, "text") : std::nullopt;
      // Both texts are copies by now, so the item can be released before they are checked.
      g_object_unref(item);
      if (!id || !text) {
        valid = false;
      } else {
        specs.push_back(MenuItemSpec{*id, *text});
      }
    }
  }
  g_object_unref(items);
  if (!valid) {
    reply.reject_text("invalid arguments: the items are not a list of {id, text}");
    return;
  }
  // Numbers run across the application but the menu is stored with the calling view, so another
  // view sending this rid finds no menu. The first one answers {"rid":1}.
  const std::uint64_t rid = app->next_menu++;
  rec.menus[rid] = std::move(specs);
  reply.resolve("{\"rid\":" + std::to_string(rid) + "}");
}

// One open menu: the call it answers and the item chosen so far. Owned by the menu widget (its data),
// so it goes with the menu whatever ends it.
struct OpenMenu {
  Reply reply;
  std::optional<std::string> chosen;
};

constexpr const char* kOpenMenuKey = "qen-open-menu";
constexpr const char* kItemIdKey = "qen-item-id";

// Answers the popup call with {"id":"copy"} if the item "copy" was chosen, or {"id":null} for a
// dismissal. The null fallback relies on a failed append leaving the text as it was.
void answer_menu(OpenMenu& open) {
  std::string json = "{\"id\":";
  if (!open.chosen || !json::append_string_literal(json, *open.chosen)) json += "null";
  json += "}";
  open.reply.resolve(std::move(json));
}

// After the menu closed: an activated item has run its handler by now (the menu deactivates first).
gboolean finish_menu(gpointer data) {
  auto* menu = static_cast<GtkWidget*>(data);
  // The answer must go out before the menu is destroyed, since the record holding the reply is
  // deleted along with the menu.
  if (auto* open = static_cast<OpenMenu*>(g_object_get_data(G_OBJECT(menu), kOpenMenuKey))) answer_menu(*open);
  gtk_widget_destroy(menu);
  // Gives back the reference the deactivate handler took to keep the menu alive until this idle
  // callback.
  g_object_unref(menu);
  return G_SOURCE_REMOVE;
}

// Shows a stored menu and returns without waiting for a choice. The reply moves into OpenMenu and
// is answered from finish_menu, or below if the menu did not appear.
void serve_menu_popup(ViewRec& rec, JSCValue* args, Reply reply) {
  const auto rid = resource_id(args);
  // A malformed rid and an unknown one both end up as end(), and so get the same refusal.
  const auto found = rid ? rec.menus.find(*rid) : rec.menus.end();
  if (found == rec.menus.end()) {
    reply.reject_text("the menu does not exist");
    return;
  }
  GtkWidget* menu = gtk_menu_new();
  // From here on the reply can only be reached through this record. The activate handlers hold the
  // bare pointer, which stays valid because the menu owns both the record and the items.
  auto* open = new OpenMenu{std::move(reply), std::nullopt};
  g_object_set_data_full(G_OBJECT(menu), kOpenMenuKey, open, [](gpointer d) { delete static_cast<OpenMenu*>(d); });
  for (const auto& spec : found->second) {
    GtkWidget* item = gtk_menu_item_new_with_label(spec.text.c_str());
    // The item keeps its own copy of the id, so a choice does not depend on the view's menu table
    // still holding the entry.
    g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(spec.id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer data) {
                       auto* o = static_cast<OpenMenu*>(data);
                       o->chosen = static_cast<const char*>(g_object_get_data(G_OBJECT(self), kItemIdKey));
                     }),
                     open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
  }
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* self, gpointer) {
                     g_idle_add(finish_menu, g_object_ref(self));
                   }),
                   nullptr);
  GtkWidget* view = GTK_WIDGET(rec.view);
  gtk_menu_attach_to_widget(GTK_MENU(menu), view, nullptr);
  // The call came from the page, not from an input event, so the menu is given one: a press where the
  // pointer is now, on the seat's pointer, which the menu grabs.
  if (GdkWindow* window = gtk_widget_get_window(view)) {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
    double x = 0, y = 0;
    if (pointer) gdk_window_get_device_position_double(window, pointer, &x, &y, nullptr);
    GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
    // gdk_event_free releases the event's window, so the event needs a reference of its own.
    press->button.window = GDK_WINDOW(g_object_ref(window));
    press->button.send_event = TRUE;
    press->button.time = GDK_CURRENT_TIME;
    press->button.x = x;
    press->button.y = y;
    press->button.button = GDK_BUTTON_SECONDARY;
    if (pointer) gdk_event_set_device(press, pointer);
    gtk_menu_popup_at_pointer(GTK_MENU(menu), press);
    gdk_event_free(press);
  }
  // This check also catches a view without a GdkWindow, for which no popup was attempted.
  if (!gtk_widget_get_visible(menu)) {
    // It could not be shown (no pointer, no grab): it closes unanswered as a dismissal.
    answer_menu(*open);
    // Destroying comes after the answer because it can delete the record open points to.
    gtk_widget_destroy(menu);
  }
}

}  // namespace

// Keep this list in step with serve_framework_command, whose last branch takes whatever it does
// not recognise for a menu popup.
bool is_framework_command(std::string_view command) {
  return command == kListenCommand || command == kUnlistenCommand || command == kAppVersionCommand ||
         command == kSetThemeCommand || command == kMenuNewCommand || command == kMenuPopupCommand;
}

void serve_framework_command(AppImpl* app, const std::string& label, const std::string& command, JSCValue* args,
                             Reply reply) {
  ViewRec* rec = app->find_view(label);
  if (!rec) {
    reply.reject_text("the web view is closing");
    return;
  }
  // Answered before the argument check, since this command reads no arguments.
  if (command == kAppVersionCommand) {
    std::string json;
    if (!json::append_string_literal(json, app->config.version)) json = "\"\"";
    reply.resolve(std::move(json));
    return;
  }
  // The handlers below read properties straight from args, so anything but an object has to be
  // turned away first.
  if (!jsc_value_is_object(args)) {
    reply.reject_text("invalid arguments");
    return;
  }
  if (command == kListenCommand || command == kUnlistenCommand) {
    serve_listen(app, *rec, command == kListenCommand, args, std::move(reply));
  } else if (command == kSetThemeCommand) {
    serve_set_theme(app, args, std::move(reply));
  } else if (command == kMenuNewCommand) {
    serve_menu_new(app, *rec, args, std::move(reply));
  } else {
    serve_menu_popup(*rec, args, std::move(reply));
  }
}

}  // namespace qen::webview
