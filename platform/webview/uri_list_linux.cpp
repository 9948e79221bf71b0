/*
 * Turns the URIs of a drag into local paths, letting GLib decode each one and leaving out those it
 * rejects or that name another machine.
 */
#include <glib.h>

#include "platform/webview/uri_list.h"

namespace qen::webview {

std::vector<std::string> file_paths_from_uris(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  for (const auto& uri : uris) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    const bool local = !host || host[0] == '\0' || g_ascii_strcasecmp(host, "localhost") == 0 ||
                       g_ascii_strcasecmp(host, g_get_host_name()) == 0;
    if (path && local) out.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return out;
}

}  // namespace qen::webview
