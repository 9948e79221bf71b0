// Scanning a hostile viewer document: 20 MB of HTML with 100,000 style-sheet links and a run of "<style"
// with no ">" after it, which a search that starts over at every "<style" would take quadratic time over.
// The scan must stay linear: a few hundred milliseconds, not minutes. Also the same run searched by
// PCRE2's interpreter (the fallback where JIT is not possible) and a CSS text of the same size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/assets/collection.h"
#include "core/assets/html_patterns.h"
#include "core/assets/references.h"

namespace qen::assets {
namespace {

namespace fs = std::filesystem;

const std::string& hostile_document() {
  static const std::string html = [] {
    std::string s = "<html><head>";
    for (int i = 0; i < 100000; ++i) {
      s += "<link rel=\"stylesheet\" href=\"https://cdn.example.test/s/" + std::to_string(i) + ".css\">\n";
    }
    s += "<style>a{b:url(https://cdn.example.test/x.png)}</style>";
    while (s.size() < 20'000'000) s += "<style <style\t<STYLE x=";
    return s;
  }();
  return html;
}

// The document on disk, for the whole read of one viewer file.
const fs::path& hostile_file() {
  static const fs::path path = [] {
    std::string tmpl = (fs::temp_directory_path() / "qen-assets-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    fs::path p = fs::path(tmpl) / "index.html";
    std::ofstream(p, std::ios::binary) << hostile_document();
    return p;
  }();
  return path;
}

void set_bytes(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["MB"] = static_cast<double>(size) / 1e6;
}

void BM_HostileHtmlReadAssetFile(benchmark::State& state) {
  const ScanEntry entry{hostile_file(), ScanKind::ViewerDocument, std::nullopt};
  for (auto _ : state) {
    auto file = read_asset_file(entry);
    if (!file || file->references.size() != 100001) state.SkipWithError("unexpected scan result");
    benchmark::DoNotOptimize(file);
  }
  set_bytes(state, hostile_document().size());
}
BENCHMARK(BM_HostileHtmlReadAssetFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostileHtmlFindReferences(benchmark::State& state) {
  const std::string& html = hostile_document();
  for (auto _ : state) {
    auto refs = find_references(html, ScanKind::ViewerDocument, nullptr);
    if (refs.size() != 100001) state.SkipWithError("unexpected scan result");
    benchmark::DoNotOptimize(refs);
  }
  set_bytes(state, html.size());
}
BENCHMARK(BM_HostileHtmlFindReferences)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostileHtmlStyleBlocksOnly(benchmark::State& state) {
  const std::string& html = hostile_document();
  for (auto _ : state) benchmark::DoNotOptimize(find_style_blocks(html));
  set_bytes(state, html.size());
}
BENCHMARK(BM_HostileHtmlStyleBlocksOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StyleRunInterpreter(benchmark::State& state) {
  const std::string& html = hostile_document();
  for (auto _ : state) {
    PatternSearch search(HtmlPattern::Style, html, MatchEngine::Interpreter);
    std::size_t n = 0;
    for (std::size_t at = 0; search.find(at); at = search.match().end) ++n;
    if (n != 1) state.SkipWithError("unexpected match count");
  }
  set_bytes(state, html.size());
}
BENCHMARK(BM_StyleRunInterpreter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CssReferences20MB(benchmark::State& state) {
  static const std::string css = [] {
    std::string s;
    for (int i = 0; s.size() < 20'000'000; ++i) {
      s += "@import url(\"https://cdn.example.test/" + std::to_string(i) + ".css\");.c" + std::to_string(i) +
           "{background:url(img/" + std::to_string(i) +
           ".png) no-repeat;font:12px/1.5 \"A\",sans-serif}/* x */\n";
    }
    return s;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(find_css_references(css));
  set_bytes(state, css.size());
}
BENCHMARK(BM_CssReferences20MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qen::assets

BENCHMARK_MAIN();
