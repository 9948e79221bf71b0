/*
 * Answers requests for the interface's files from the embedded table. A request path becomes an
 * ordered list of table paths; the first one that yields bytes supplies the body, and its own
 * path, not the requested one, decides the content type and whether a policy is sent. For pages
 * the policy text is split into directives, extended with hashes and joined again. No state is
 * kept between requests.
 */
#include "ui/context/main_page.h"

#include <algorithm>
#include <cctype>

#include "contracts/json/utf8.h"

namespace qen::app_context {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present: "%41" becomes "A", while "%zz" and a final "%4" pass through
    // unchanged. Decoding happens once, so "%2541" gives "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  const std::string_view tail = s.substr(s.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    // tolower is undefined for negative values other than EOF, so a char with its high bit set has
    // to pass through unsigned char first.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<Directive> split_policy(std::string_view policy) {
  std::vector<Directive> out;
  while (!policy.empty()) {
    const auto semi = policy.find(';');
    const std::string_view part = trim_ascii(policy.substr(0, semi));
    policy = semi == std::string_view::npos ? std::string_view() : policy.substr(semi + 1);
    if (part.empty()) continue;
    Directive d;
    std::string_view rest = part;
    bool first = true;
    while (!rest.empty()) {
      // rest is already trimmed here, so it starts with a word and each turn consumes at least one
      // character.
      std::size_t end = 0;
      while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
      std::string word(rest.substr(0, end));
      rest = trim_ascii(rest.substr(end));
      if (first) {
        d.name = std::move(word);
        first = false;
      } else {
        d.sources.push_back(std::move(word));
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

void add_sources(std::vector<Directive>& directives, std::string_view name, std::span<const ScriptHash> hashes,
                 HashKind kind) {
  std::vector<std::string> add;
  for (const auto& h : hashes)
    if (h.kind == kind) add.emplace_back(h.source);
  // In a content security policy a hash makes browsers ignore 'unsafe-inline', so a directive with
  // no hash of its kind must stay untouched for its inline allowance to keep working.
  if (add.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(), [&](const Directive& d) { return d.name == name; });
  // A directive of its own replaces the default-src fallback, so a new one also needs the 'self'
  // added below to keep the page's own files loadable.
  if (it == directives.end()) {
    directives.push_back(Directive{std::string(name), {}});
    it = directives.end() - 1;
  }
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
    it->sources.emplace_back("'self'");
  it->sources.insert(it->sources.end(), add.begin(), add.end());
}

}  // namespace

std::vector<std::string> candidate_paths(std::string_view request_path) {
  std::string_view p = request_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // The slash is removed before decoding, so an encoded "%2F" at the end stays part of the name.
  std::string path = json::utf8_lossy(percent_decode(p));
  if (path.empty()) {
    path = "index.html";
  } else {
    path.erase(0, 1);
  }
  // "/settings/" is "settings" by now and yields "/settings", "/settings.html",
  // "/settings/index.html" and "/index.html".
  return {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},           {".woff2", "font/woff2"},
      {".woff", "font/woff"},                  {".ttf", "font/ttf"},
      {".otf", "font/otf"},                    {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                 {".gif", "image/gif"},
      {".webp", "image/webp"},                 {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},   {".webmanifest", "application/manifest+json"},
  };
  for (const auto& t : kTypes)
    if (ends_with_ascii_ci(path, t.ext)) return t.type;
  return "application/octet-stream";
}

std::string policy_with_hashes(std::string_view policy, std::span<const ScriptHash> hashes) {
  std::vector<Directive> directives = split_policy(policy);
  add_sources(directives, "script-src", hashes, HashKind::Script);
  add_sources(directives, "style-src", hashes, HashKind::Style);
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

MainPageResponse serve_main_page(const AssetTable& table, std::string_view request_path, std::string_view policy) {
  MainPageResponse r;
  for (auto& candidate : candidate_paths(request_path)) {
    auto bytes = asset_lookup(table, candidate);
    // A path missing from the table and a stream that fails to decompress look alike here; both
    // move on to the next candidate.
    if (!bytes) continue;
    r.body = std::move(*bytes);
    r.served_path = std::move(candidate);
    break;
  }
  if (r.served_path.empty()) {
    r.status = 404;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
    return r;
  }
  r.headers = {{"Content-Type", std::string(content_type_for(r.served_path))},
               {"X-Content-Type-Options", "nosniff"}};
  if (r.served_path.ends_with(".html") && !policy.empty()) {
    // The hashes belong to the page served: a client-side route such as "/reports/7" that falls
    // back to "/index.html" needs the hash of that page's inline script, or the browser would
    // refuse to run it.
    const auto hashes = page_script_hashes(table, r.served_path);
    r.headers.emplace_back("Content-Security-Policy", policy_with_hashes(policy, hashes));
  }
  return r;
}

}  // namespace qen::app_context
