#pragma once
// File-system paths from the URIs of a file drag (text/uri-list).

#include <string>
#include <vector>

namespace qen::webview {

// The local file paths named by `uris`, in order: "file" URIs whose host is empty, "localhost" or this
// machine's name, percent-decoded. Other URIs (other schemes, other hosts, malformed) are skipped.
std::vector<std::string> file_paths_from_uris(const std::vector<std::string>& uris);

}  // namespace qen::webview
