#pragma once
// How the main page's own URI scheme answers from the embedded asset table: which file a request
// path names (client-side routes get the main page), the content type, and for pages the main-page
// policy with the script hashes added to its script-src.
//
//   MainPageResponse r = serve_main_page(embedded_asset_table(), request.path, context.main_page_policy);
//   // r.status, r.headers (Content-Type, X-Content-Type-Options, Content-Security-Policy for pages), r.body

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/context/asset_table.h"

namespace qen::app_context {

// The scheme and address of the main page. The page is loaded at the root, which the scheme answers
// with "/index.html": the interface's client-side router then starts on its own "/" route.
inline constexpr std::string_view kMainPageScheme = "app";
inline constexpr std::string_view kMainPageUrl = "app://main/";

struct MainPageResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string served_path;  // the table path that answered ("" when none did)
};

// The table paths a request path may name, in the order they are tried: the path itself, with ".html",
// with "/index.html", then "/index.html". The request path is the URL's path, still percent-encoded:
// one trailing "/" is removed, it is percent-decoded (bytes that are not UTF-8 become U+FFFD), an empty
// path stands for "index.html", and its first character is dropped.
std::vector<std::string> candidate_paths(std::string_view request_path);

// Answers one request: the first candidate that is in the table and decompresses. Every response carries
// X-Content-Type-Options "nosniff" and its Content-Type; pages (".html") also carry the policy with
// their hashes. Only a table without a usable "/index.html" answers 404 (empty text body).
MainPageResponse serve_main_page(const AssetTable& table, std::string_view request_path,
                                 std::string_view policy);

// The policy with `hashes` added: its directives split at ";" and trimmed; script-src gets 'self' (unless
// it has it, and created when missing) and then the script hashes; style-src likewise with the style
// hashes. Without hashes of a kind its directive is left as it was. Directives are joined by "; ".
std::string policy_with_hashes(std::string_view policy, std::span<const ScriptHash> hashes);

// The content type sent for a table path, chosen by its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace qen::app_context
