/*
 * Walks an HTML text once from left to right and collects the bodies of scripts that run from the
 * page itself, ending with an error text at the first event handler attribute or unclosed tag.
 * scan_page looks for each "<", skips comments, end tags and declarations, and reads a start tag's
 * attributes into a list. It then jumps over the contents of script, style, textarea and title
 * with find_end_tag, so that text in them is not taken for tags.
 */
#include "ui/context/tools/html_scan.h"

#include <cctype>

namespace qen::app_context::tools {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, so each byte goes through unsigned
  // char first. One byte stays one byte, and find_end_tag relies on that.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The position of the end tag "</name" (any letter case) at or after `from`, or npos.
std::size_t find_end_tag(std::string_view html, std::size_t from, std::string_view name) {
  // Offsets found in the lowered copy hold in `html` as well. `name` itself must come in lower
  // case, as scan_page passes it.
  const std::string lowered = lower(html);
  const std::string needle = "</" + std::string(name);
  for (std::size_t at = lowered.find(needle, from); at != std::string::npos; at = lowered.find(needle, at + 1)) {
    const std::size_t after = at + needle.size();
    // The name has to end here: with "script", "</scripts>" is passed over and the search goes on,
    // while "</script >" matches.
    if (after >= html.size() || is_space(html[after]) || html[after] == '>' || html[after] == '/') return at;
  }
  return std::string_view::npos;
}

// Script types the page runs (or that the policy governs like scripts): none, empty, "module",
// "importmap" and the JavaScript MIME types. Other types are data blocks.
bool executable_type(const std::string& type) {
  static constexpr std::string_view kTypes[] = {"",
                                                "module",
                                                "importmap",
                                                "text/javascript",
                                                "application/javascript",
                                                "application/ecmascript",
                                                "text/ecmascript",
                                                "application/x-javascript",
                                                "text/x-javascript"};
  // The whole trimmed text is compared: " Text/JavaScript " counts as executable,
  // "application/json" does not, and a missing type arrives as the empty string and does.
  std::string t = lower(type);
  while (!t.empty() && is_space(t.front())) t.erase(0, 1);
  while (!t.empty() && is_space(t.back())) t.pop_back();
  for (const auto k : kTypes)
    if (t == k) return true;
  return false;
}

struct Attribute {
  std::string name;
  std::string value;
};

}  // namespace

std::expected<PageScan, std::string> scan_page(std::string_view html) {
  PageScan out;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.substr(i, 4) == "<!--") {
      const auto end = html.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    if (i + 1 >= html.size() || !std::isalpha(static_cast<unsigned char>(html[i + 1]))) {
      // An end tag, a declaration or a stray "<": nothing of ours lies inside.
      const auto end = html.find('>', i + 1);
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    std::size_t p = i + 1;
    while (p < html.size() && (std::isalnum(static_cast<unsigned char>(html[p])) || html[p] == '-')) ++p;
    const std::string tag = lower(html.substr(i + 1, p - i - 1));
    std::vector<Attribute> attributes;
    bool closed = false;
    // Each round reads one attribute and moves p forward: even for a stray "=", where the name is
    // empty, the "=" itself is consumed.
    while (p < html.size()) {
      while (p < html.size() && (is_space(html[p]) || html[p] == '/')) ++p;
      if (p >= html.size()) break;
      if (html[p] == '>') {
        closed = true;
        ++p;
        break;
      }
      const std::size_t name_start = p;
      while (p < html.size() && !is_space(html[p]) && html[p] != '=' && html[p] != '>' && html[p] != '/') ++p;
      Attribute a{lower(html.substr(name_start, p - name_start)), {}};
      while (p < html.size() && is_space(html[p])) ++p;
      if (p < html.size() && html[p] == '=') {
        ++p;
        while (p < html.size() && is_space(html[p])) ++p;
        if (p < html.size() && (html[p] == '"' || html[p] == '\'')) {
          const char quote = html[p];
          const auto end = html.find(quote, p + 1);
          if (end == std::string_view::npos) return std::unexpected("an attribute of <" + tag + "> is never closed");
          a.value = std::string(html.substr(p + 1, end - p - 1));
          p = end + 1;
        } else {
          // An unquoted value keeps its slashes, unlike a name: src=/a/b.js gives "/a/b.js".
          const std::size_t v = p;
          while (p < html.size() && !is_space(html[p]) && html[p] != '>') ++p;
          a.value = std::string(html.substr(v, p - v));
        }
      }
      if (a.name.size() > 2 && a.name.starts_with("on"))
        return std::unexpected("an inline event handler `" + a.name + "` on <" + tag + ">");
      attributes.push_back(std::move(a));
    }
    if (!closed) return std::unexpected("the tag <" + tag + "> is never closed");
    i = p;
    // In these elements "<" does not open a tag. Without the jump, `if (a<b)` in a script would be
    // read as a start tag "b".
    if (tag == "script" || tag == "style" || tag == "textarea" || tag == "title") {
      const auto end = find_end_tag(html, p, tag);
      if (end == std::string_view::npos) return std::unexpected("<" + tag + "> has no end tag");
      if (tag == "script") {
        bool has_src = false;
        std::string type;
        for (const auto& a : attributes) {
          if (a.name == "src") has_src = true;
          if (a.name == "type") type = a.value;
        }
        if (!has_src && executable_type(type)) out.inline_scripts.emplace_back(html.substr(p, end - p));
      }
      // The next search starts at the end tag, which the branch for non-letters then skips.
      i = end;
    }
  }
  return out;
}

}  // namespace qen::app_context::tools
