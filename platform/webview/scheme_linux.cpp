// Custom URI schemes: WebKit asks on the event-loop thread; the request is served on the blocking pool
// and the response is handed back to the event-loop thread, which finishes the request.

#include <libsoup/soup.h>

#include <exception>
#include <iostream>

#include "platform/runtime/runtime.h"
#include "platform/webview/app_linux.h"

namespace qen::webview {

namespace {

// One per registered scheme, because WebKit hands the callback a single pointer. `app` is not
// owned here and must outlive the registration.
struct SchemeLink {
  AppImpl* app;
  std::string scheme;
};

// Copies what the handler needs into plain strings, so that the handler works without WebKit
// objects. When the URL cannot be split, host, path and query stay empty while url and method are
// kept.
SchemeRequest describe(AppImpl& app, WebKitURISchemeRequest* request) {
  SchemeRequest out;
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    if (const ViewRec* rec = app.find_view_by_widget(view)) out.webview_label = rec->label;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  out.url = uri ? uri : "";
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  out.method = method ? method : "GET";
  gchar* host = nullptr;
  gchar* path = nullptr;
  gchar* query = nullptr;
  if (g_uri_split(out.url.c_str(), G_URI_FLAGS_ENCODED, nullptr, nullptr, &host, nullptr, &path, &query,
                  nullptr, nullptr)) {
    out.host = host ? host : "";
    out.path = path ? path : "";
    out.query = query ? query : "";
  }
  g_free(host);
  g_free(path);
  g_free(query);
  return out;
}

// On the event-loop thread.
void finish(WebKitURISchemeRequest* request, const SchemeResponse& r) {
  // g_bytes_new copies the body, so the stream does not depend on `r` after this function returns.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Appending instead of replacing keeps repeated names, such as two Set-Cookie headers.
  for (const auto& [name, value] : r.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0)
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* link = static_cast<SchemeLink*>(data);
  AppImpl* app = link->app;
  const auto found = app->schemes.find(link->scheme);
  if (found == app->schemes.end()) return;
  // Read here, before the job is posted, since WebKit objects belong to the event-loop thread.
  SchemeRequest described = describe(*app, request);
  // Keeps the request alive past this callback; the unref after `finish` gives it back.
  g_object_ref(request);
  auto impl = app->shared_from_this();
  // Copied so that the pool's job does not reach into the scheme table from another thread.
  auto handler = found->second;
  boost::asio::post(runtime::blocking_pool(), [impl, handler, described = std::move(described), request] {
    SchemeResponse response;
    try {
      response = handler(Access::app(impl), described);
    } catch (const std::exception& e) {
      std::cerr << "scheme handler failed: " << e.what() << "\n";
      // A failing handler still gets the page an answer: status 500 with an empty body.
      response = SchemeResponse{500, {{"Content-Type", "text/plain; charset=utf-8"}}, {}};
    }
    // Once the loop has ended the request is left unfinished with its reference: the process is ending.
    post_to_ui(impl, [request, response = std::move(response)] {
      finish(request, response);
      g_object_unref(request);
    });
  });
}

}  // namespace

void register_schemes(AppImpl& impl) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
  for (const auto& [name, handler] : impl.schemes) {
    // The context calls the lambda to delete the link when it drops the registration.
    webkit_web_context_register_uri_scheme(impl.context, name.c_str(), on_scheme_request,
                                           new SchemeLink{&impl, name},
                                           [](gpointer data) { delete static_cast<SchemeLink*>(data); });
    // Without this, an HTTPS page loading from the scheme would run into mixed-content blocking.
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
}

}  // namespace qen::webview
