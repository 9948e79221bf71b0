// Build-time generator of the embedded asset table: turns a built web interface folder into a C++
// source with every file as one brotli stream (quality 11, 22-bit window) in a perfect-hash map, the
// policy hashes of every script file and of each page's one inline script, and the page map.
//
//   asset_table_gen <interface dir> <out.cpp> <function name>
//
// The generated source defines `const AssetTable& <function name>()` in namespace qen::app_context.
// A page with a second inline script or an inline event handler fails the build: the main page's policy
// would not run it as built.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "ui/context/tools/html_scan.h"
#include "ui/context/tools/phf_build.h"

namespace {

namespace fs = std::filesystem;
using qen::app_context::tools::build_phf;
using qen::app_context::tools::PhfLayout;
using qen::app_context::tools::scan_page;

struct File {
  std::string path;  // "/_app/version.json"
  std::string bytes;
  std::string compressed;
};

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "asset_table_gen: " << what << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    fail("brotli could not compress a file");
  out.resize(size);
  return out;
}

// "'sha256-" + standard Base64 (padded) of the digest + "'".
std::string sha256_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// A C++ string literal of arbitrary bytes, in lines of at most about 100 characters.
void write_literal(std::ostream& out, std::string_view bytes) {
  if (bytes.empty()) {
    out << "\"\"";
    return;
  }
  std::size_t column = 0;
  out << '"';
  for (const unsigned char c : bytes) {
    if (column >= 96) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      ++column;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      column += 4;
    }
  }
  out << '"';
}

std::string cpp_literal(std::string_view s) {
  std::ostringstream o;
  write_literal(o, s);
  return o.str();
}

bool is_script(const std::string& path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: asset_table_gen <interface dir> <out.cpp> <function name>");
  const fs::path root = argv[1];
  const fs::path out_path = argv[2];
  const std::string function = argv[3];

  std::error_code ec;
  if (!fs::is_directory(root, ec)) fail("the interface folder " + root.string() + " does not exist");
  std::vector<File> files;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink()) fail("the interface folder holds a symbolic link: " + it->path().string());
    if (!it->is_regular_file()) continue;
    std::string rel = fs::relative(it->path(), root).generic_string();
    files.push_back(File{"/" + rel, read_file(it->path()), {}});
  }
  if (ec) fail("cannot list " + root.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  if (std::none_of(files.begin(), files.end(), [](const File& f) { return f.path == "/index.html"; }))
    fail("the interface has no /index.html");

  std::vector<std::string> script_hashes;
  struct Page {
    std::string path;
    std::vector<std::string> hashes;
  };
  std::vector<Page> pages;
  for (auto& f : files) {
    f.compressed = compress(f.bytes);
    if (is_script(f.path)) script_hashes.push_back(sha256_source(f.bytes));
    if (f.path.ends_with(".html")) {
      auto scan = scan_page(f.bytes);
      if (!scan) fail(f.path + ": " + scan.error());
      if (scan->inline_scripts.size() > 1)
        fail(f.path + ": a page has a second inline script (only one is hashed into the policy)");
      Page page{f.path, {}};
      for (const auto& s : scan->inline_scripts) page.hashes.push_back(sha256_source(s));
      pages.push_back(std::move(page));
    }
  }

  std::vector<std::string> file_keys, page_keys;
  for (const auto& f : files) file_keys.push_back(f.path);
  for (const auto& p : pages) page_keys.push_back(p.path);
  auto file_map = build_phf(file_keys);
  if (!file_map) fail("the file map: " + file_map.error());
  auto page_map = build_phf(page_keys);
  if (!page_map) fail("the page map: " + page_map.error());

  std::ostringstream o;
  o << "// Generated by asset_table_gen from the built interface; do not edit.\n"
       "#include \"ui/context/asset_table.h\"\n\n"
       "namespace qen::app_context {\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    o << "// " << cpp_literal(files[i].path) << ": " << files[i].bytes.size() << " bytes, " << files[i].compressed.size()
      << " compressed\n";
    o << "constexpr char kFile" << i << "[] =\n    ";
    write_literal(o, files[i].compressed);
    o << ";\n";
  }
  auto disps = [&](const char* name, const PhfLayout& l) {
    o << "\nconstexpr Displacement " << name << "[] = {";
    for (const auto& d : l.displacements) o << "{" << d.d1 << "u, " << d.d2 << "u}, ";
    o << "};\n";
  };
  disps("kFileDisplacements", *file_map);
  o << "\nconstexpr AssetEntry kFileRows[] = {\n";
  for (const std::size_t k : file_map->order)
    o << "    {" << cpp_literal(files[k].path) << ", {kFile" << k << ", sizeof kFile" << k << " - 1}},\n";
  o << "};\n\nconstexpr ScriptHash kScriptHashes[] = {\n";
  for (const auto& h : script_hashes) o << "    {HashKind::Script, " << cpp_literal(h) << "},\n";
  o << "    {HashKind::Script, \"\"},  // keeps the array from being empty; not listed\n};\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    o << "\nconstexpr ScriptHash kPageHashes" << i << "[] = {";
    for (const auto& h : pages[i].hashes) o << "{HashKind::Script, " << cpp_literal(h) << "}, ";
    o << "{HashKind::Script, \"\"}};\n";
  }
  disps("kPageDisplacements", *page_map);
  o << "\nconstexpr PageEntry kPageRows[] = {\n";
  for (const std::size_t k : page_map->order)
    o << "    {" << cpp_literal(pages[k].path) << ", {kPageHashes" << k << ", " << pages[k].hashes.size() << "}},\n";
  o << "};\n\n}  // namespace\n\n";
  o << "const AssetTable& " << function << "() {\n"
    << "  static const AssetTable table{\n"
    << "      {" << file_map->key << "ull, kFileDisplacements, kFileRows},\n"
    << "      std::span<const ScriptHash>(kScriptHashes, " << script_hashes.size() << "),\n"
    << "      {" << page_map->key << "ull, kPageDisplacements, kPageRows}};\n"
    << "  return table;\n}\n\n}  // namespace qen::app_context\n";

  // Written beside the target and renamed over it, so that an interrupted build leaves no half file.
  const fs::path tmp = out_path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << o.str();
    if (!out) fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, out_path, ec);
  if (ec) fail("cannot write " + out_path.string() + ": " + ec.message());
  std::cout << "asset table: " << files.size() << " files, " << script_hashes.size() << " script hashes, "
            << pages.size() << " pages\n";
  return 0;
}
