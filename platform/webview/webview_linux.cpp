// Web views over WebKitGTK: building them, page loads, navigation and new-window decisions, the IPC
// bridge with its permission check and replies, events to a page, and automation.

#include <iostream>

#include "contracts/json/writer.h"
#include "platform/webview/app_linux.h"
#include "platform/webview/bridge_script.h"

namespace qen::webview {

namespace {

// Builds WebKitGTK web views, keeps their records in a map by label, and carries traffic between
// pages and the application. make_view creates a view and connects signal handlers that know it by
// label only; forget_view undoes this. A page's message reaches on_script_message, which checks it
// and hands it, with a Reply, to a command; the answer returns through answer and finish_reply on
// the event-loop thread. Handlers look the record up when a signal arrives, since application
// callbacks may close the view. deliver_event sends data the other way, to listeners that a new
// document clears.
std::unexpected<Error> err(ErrorCode code) { return std::unexpected(Error{code, {}}); }

// Takes over the GLib string and frees it after copying, so the caller must not use or free the
// pointer again. Null gives an empty string.
std::string to_string_owned(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Replies

// One pending command call. The WebKit objects are touched (and released) on the event-loop thread only;
// a slot that dies elsewhere after the loop ended leaks them, which only happens at process exit.
struct ReplySlot {
  std::weak_ptr<AppImpl> app;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  // Set by the first answer, from whichever thread it comes; later ones see true and do nothing.
  // This lets the Reply destructor send its fallback without knowing whether the command has
  // answered.
  std::atomic<bool> answered{false};

  // Drops the references taken in on_script_message. The pointers are nulled so that a second
  // call, or finish_reply on a released slot, does nothing.
  void release() {
    if (reply) webkit_script_message_reply_unref(reply);
    if (context) g_object_unref(context);
    reply = nullptr;
    context = nullptr;
  }
};

namespace {

enum class AnswerKind { Ok, Err, ErrText };

// On the event-loop thread: sends {ok: value} or {err: value}.
void finish_reply(ReplySlot& slot, AnswerKind kind, const std::string& text) {
  if (!slot.reply || !slot.context) return;
  JSCValue* value = nullptr;
  // Plain text becomes a JavaScript string, while Ok and Err texts are parsed as JSON. So
  // reject_text("5") sends {err: "5"} and resolve("5") sends {ok: 5}; resolve("{") does not parse
  // and sends {err: "the command's answer is not JSON"}.
  if (kind == AnswerKind::ErrText) {
    value = jsc_value_new_string(slot.context, text.c_str());
  } else {
    value = jsc_value_new_from_json(slot.context, text.c_str());
    if (!value || jsc_context_get_exception(slot.context)) {
      // The exception is pending on the page's own context, so it is cleared before more values
      // are made there.
      jsc_context_clear_exception(slot.context);
      if (value) g_object_unref(value);
      value = jsc_value_new_string(slot.context, "the command's answer is not JSON");
      kind = AnswerKind::Err;
    }
  }
  JSCValue* envelope = jsc_value_new_object(slot.context, nullptr, nullptr);
  jsc_value_object_set_property(envelope, kind == AnswerKind::Ok ? "ok" : "err", value);
  webkit_script_message_reply_return_value(slot.reply, envelope);
  g_object_unref(envelope);
  g_object_unref(value);
  slot.release();
}

// The exchange lets one caller through. On the event-loop thread the reply goes out at once; from
// elsewhere it is posted, and the closure holds the slot until it runs. With the application gone
// nothing is sent and the slot keeps its references.
void answer(const std::shared_ptr<ReplySlot>& slot, AnswerKind kind, std::string text) {
  if (!slot || slot->answered.exchange(true)) return;
  auto impl = slot->app.lock();
  if (!impl) return;
  if (impl->on_ui() && !impl->ended.load()) {
    finish_reply(*slot, kind, text);
    return;
  }
  post_to_ui(impl, [slot, kind, text = std::move(text)] { finish_reply(*slot, kind, text); });
}

}  // namespace

// The move empties the source's slot_, so destroying the moved-from Reply answers nothing.
Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&& o) noexcept {
  if (this != &o) {
    // The call held so far is about to lose this Reply, so it is answered before the slot is
    // replaced. If it was answered earlier, this does nothing.
    answer(slot_, AnswerKind::ErrText, "the command ended without an answer");
    slot_ = std::move(o.slot_);
  }
  return *this;
}
// A command that returns early and drops its Reply still rejects the call, so the page's promise
// does not stay pending.
Reply::~Reply() { answer(slot_, AnswerKind::ErrText, "the command ended without an answer"); }
void Reply::resolve(std::string json) { answer(slot_, AnswerKind::Ok, std::move(json)); }
void Reply::reject(std::string json) { answer(slot_, AnswerKind::Err, std::move(json)); }
void Reply::reject_text(std::string_view text) { answer(slot_, AnswerKind::ErrText, std::string(text)); }

// ---------------------------------------------------------------------------------------------------
// Events to a page

void AppImpl::deliver_event(const std::string& label, std::string_view event,
                            const std::string& payload_json) {
  ViewRec* rec = find_view(label);
  if (!rec) return;
  for (const auto& l : rec->listeners) {
    if (l.event != event) continue;
    std::string message = "{\"event\":";
    if (!json::append_string_literal(message, event)) return;  // not UTF-8: no page could name it
    // The payload is inserted unquoted, so it must already be JSON text. Event "saved" with id 3
    // and payload {"n":1} gives {"event":"saved","id":3,"payload":{"n":1}}.
    message += ",\"id\":" + std::to_string(l.id) + ",\"payload\":" + payload_json + "}";
    // The message travels as a string argument and is parsed by the page: nothing of it is run as code.
    GVariantDict args;
    // New GVariants are floating: the dictionary takes over both values and the call below takes
    // over the dictionary, so nothing is unreferenced here.
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "h", g_variant_new_double(l.handler));
    g_variant_dict_insert_value(&args, "m", g_variant_new_string(message.c_str()));
    webkit_web_view_call_async_javascript_function(
        rec->view, "if (window.__qen_ipc) window.__qen_ipc.deliver(h, m);", -1, g_variant_dict_end(&args),
        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

// ---------------------------------------------------------------------------------------------------
// Signal handlers

namespace {

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* link = static_cast<Link*>(data);
  AppImpl* app = link->app;
  // Copied because the page-load callback may close the view, and link is released with its signal
  // handler.
  const std::string label = link->label;
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document: the old page's subscriptions and menus went with it.
    if (ViewRec* rec = app->find_view(label)) {
      rec->listeners.clear();
      rec->menus.clear();
    }
    return;
  }
  // Redirects are not reported. WebKit also ends a failed load with the finished event, so
  // LoadStage::Finished does not mean the page loaded successfully.
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  if (!app->on_page_load) return;
  const char* uri = webkit_web_view_get_uri(view);
  PageLoad load{event == WEBKIT_LOAD_STARTED ? LoadStage::Started : LoadStage::Finished, uri ? uri : ""};
  WebView handle = Access::webview(app->shared_from_this(), label);
  app->on_page_load(handle, load);
}

std::string action_uri(WebKitNavigationAction* action) {
  if (!action) return {};
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

void tell_new_window(AppImpl* app, const std::string& label, const std::string& uri) {
  ViewRec* rec = app->find_view(label);
  if (!rec || !rec->on_new_window) return;
  // A copy is called because the handler may close the view, which would destroy the record and
  // the stored function during its own call.
  auto handler = rec->on_new_window;
  WebView handle = Access::webview(app->shared_from_this(), label);
  handler(handle, uri);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* link = static_cast<Link*>(data);
  AppImpl* app = link->app;
  const std::string label = link->label;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    const std::string uri = action_uri(
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
    // The request is refused before the application hears of it, so the decision is settled
    // whatever the handler then does to the view.
    webkit_policy_decision_ignore(decision);
    tell_new_window(app, label, uri);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  ViewRec* rec = app->find_view(label);
  // FALSE leaves the decision to WebKit, so a view without a handler navigates as usual. TRUE
  // below means the decision was made here.
  if (!rec || !rec->on_navigation) return FALSE;
  const std::string uri = action_uri(
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
  auto handler = rec->on_navigation;
  WebView handle = Access::webview(app->shared_from_this(), label);
  if (handler(handle, uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// window.open does not pass through decide-policy: it asks for a new view here. None is ever made.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* link = static_cast<Link*>(data);
  tell_new_window(link->app, link->label, action_uri(action));
  return nullptr;
}

// Runs when GTK destroys the widget from outside, for instance along with its window. It passes
// false because the destruction is already under way, and copies the label because forget_view
// disconnects the handler that owns link.
void on_view_destroy(GtkWidget*, gpointer data) {
  auto* link = static_cast<Link*>(data);
  AppImpl* app = link->app;
  const std::string label = link->label;
  app->forget_view(label, false);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* wreply,
                           gpointer data) {
  auto* link = static_cast<Link*>(data);
  AppImpl* app = link->app;
  const std::string label = link->label;

  auto slot = std::make_shared<ReplySlot>();
  slot->app = app->weak_from_this();
  // The command may answer long after this handler has returned, so the slot takes its own
  // references to the reply and the context.
  slot->reply = webkit_script_message_reply_ref(wreply);
  slot->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  // Made before the first check, so each early return below can refuse through it.
  Reply reply = Access::reply(slot);

  ViewRec* rec = app->find_view(label);
  if (!rec || app->exiting) {
    reply.reject_text("the web view is closing");
    return TRUE;
  }
  if (!jsc_value_is_object(message)) {
    reply.reject_text("the call names no command");
    return TRUE;
  }
  // A missing property comes back as an undefined value, not a null pointer, so cmd can be tested
  // and unreferenced either way. The same holds for args.
  JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
  const bool named = jsc_value_is_string(cmd);
  const std::string command = named ? to_string_owned(jsc_value_to_string(cmd)) : "";
  g_object_unref(cmd);
  if (!named) {
    reply.reject_text("the call names no command");
    return TRUE;
  }

  const bool framework = is_framework_command(command);
  // A framework command need not be in this map, so found may be the end iterator and is
  // dereferenced only after the framework branch has returned.
  const auto found = app->commands.find(command);
  if (!framework && found == app->commands.end()) {
    reply.reject_text(unknown_command_refusal(command));
    return TRUE;
  }

  const char* uri = webkit_web_view_get_uri(rec->view);
  const std::string page_url = uri ? uri : "";
  const CallSite site{rec->label, rec->window, page_url, app->is_app_scheme(page_url)};
  // Framework and registered commands pass the same check. It follows the lookup, so an unknown
  // name gets its own refusal instead of a permission one.
  if (!app->permissions.permits(command, site)) {
    reply.reject_text(acl_refusal(command));
    return TRUE;
  }

  JSCValue* args = jsc_value_object_get_property(message, "args");
  if (framework) {
    serve_framework_command(app, label, command, args, std::move(reply));
    g_object_unref(args);
    return TRUE;
  }
  std::string args_json = "{}";
  // Absent args become {}, while an explicit null stays the JSON text null.
  if (!jsc_value_is_undefined(args)) args_json = to_string_owned(jsc_value_to_json(args, 0));
  g_object_unref(args);
  // Everything needed from rec is copied before the command runs, since the command may close this
  // view and invalidate the pointer.
  Invocation call{command, std::move(args_json), rec->label, rec->window, page_url};
  App handle = Access::app(app->shared_from_this());
  // A C++ exception must not unwind through the GLib frames that called this handler. Logging is
  // enough here, because a Reply destroyed unanswered rejects the call by itself.
  try {
    found->second(handle, std::move(call), std::move(reply));
  } catch (const std::exception& e) {
    std::cerr << "command " << command << " failed: " << e.what() << "\n";
  }
  return TRUE;
}

// Hands the automation session an existing view, the first record marked as target, instead of
// making one. The session gets null when no view is marked.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  for (auto& [label, rec] : app->views)
    if (rec.automation_target) return rec.view;
  return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, static_cast<AppImpl*>(data)->config.identifier.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

}  // namespace

// The signal carries a plain pointer to impl, so impl must outlive the connection. Only views
// built with automation_target while config.automation is set can be driven.
void enable_automation(AppImpl& impl) {
  webkit_web_context_set_automation_allowed(impl.context, TRUE);
  g_signal_connect(impl.context, "automation-started", G_CALLBACK(on_automation_started), &impl);
}

// Handlers get the label rather than the address of rec, because make_view later moves rec into
// the map. The ids go into two lists since they belong to two objects, and forget_view must
// disconnect each from its own.
void AppImpl::connect_view_signals(ViewRec& rec) {
  AppImpl* app = this;
  auto& v = rec.view_handlers;
  v.push_back(connect_link(rec.view, "load-changed", G_CALLBACK(on_load_changed), app, rec.label));
  v.push_back(connect_link(rec.view, "decide-policy", G_CALLBACK(on_decide_policy), app, rec.label));
  v.push_back(connect_link(rec.view, "create", G_CALLBACK(on_create), app, rec.label));
  v.push_back(connect_link(rec.view, "destroy", G_CALLBACK(on_view_destroy), app, rec.label));
  const std::string signal = "script-message-with-reply-received::" + std::string(kMessageHandlerName);
  rec.manager_handlers.push_back(
      connect_link(rec.content_manager, signal.c_str(), G_CALLBACK(on_script_message), app, rec.label));
  connect_drop_signals(rec);
}

// ---------------------------------------------------------------------------------------------------
// Building and forgetting web views

Result<ViewRec*> AppImpl::make_view(WebViewOptions o, const std::string& window_label, bool child) {
  if (views.contains(o.label)) return err(ErrorCode::LabelInUse);
  ViewRec rec;
  rec.label = o.label;
  rec.window = window_label;
  rec.child = child;
  rec.on_navigation = std::move(o.on_navigation);
  rec.on_new_window = std::move(o.on_new_window);
  rec.file_drops = o.file_drops;
  rec.automation_target = o.automation_target && config.automation;

  rec.content_manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(
      rec.content_manager, std::string(kMessageHandlerName).c_str(), nullptr);
  // The bridge is added ahead of the init scripts and runs in the top frame only, whereas init
  // scripts run in subframes too. Both start before the document's own scripts.
  if (o.ipc_bridge) {
    const std::string bridge(bridge_script());
    WebKitUserScript* bridge_script_obj =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(rec.content_manager, bridge_script_obj);
    webkit_user_script_unref(bridge_script_obj);
  }
  for (const auto& s : o.init_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(rec.content_manager, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, o.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  if (o.user_agent) webkit_settings_set_user_agent(settings, o.user_agent->c_str());

  // The context, content manager and automation flag can be set only during construction, hence
  // g_object_new with properties.
  rec.view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", rec.content_manager, "settings",
      settings, "is-controlled-by-automation", rec.automation_target ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  // Turns the floating reference into one the record owns. It keeps the widget alive while it has
  // no container and is dropped in forget_view.
  g_object_ref_sink(rec.view);
  connect_view_signals(rec);
  const std::string url = o.url;
  auto [it, inserted] = views.emplace(o.label, std::move(rec));
  // Loading starts once the record is in the map; otherwise the load and navigation handlers would
  // find no view under this label.
  if (!url.empty()) webkit_web_view_load_uri(it->second.view, url.c_str());
  return &it->second;
}

// Pass true to destroy the widget as well. The label is still read after the record is erased, so
// it must not refer to a string inside that record.
void AppImpl::forget_view(const std::string& label, bool destroy_widget) {
  auto it = views.find(label);
  if (it == views.end()) return;
  ViewRec rec = std::move(it->second);
  // The record leaves the map first, so anything re-entering with this label finds nothing and
  // cannot release the view twice.
  views.erase(it);
  if (WindowRec* w = find_window(rec.window)) {
    if (w->content == label) w->content.clear();
    std::erase(w->children, label);
  }
  // Disconnecting comes before the destroy call, so on_view_destroy does not run for a removal
  // started here. The record's references keep both objects valid until the end.
  for (const auto id : rec.view_handlers) g_signal_handler_disconnect(rec.view, id);
  for (const auto id : rec.manager_handlers) g_signal_handler_disconnect(rec.content_manager, id);
  if (destroy_widget) gtk_widget_destroy(GTK_WIDGET(rec.view));
  g_object_unref(rec.view);
  g_object_unref(rec.content_manager);
}

}  // namespace qen::webview
