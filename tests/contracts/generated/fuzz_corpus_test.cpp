// Replays the seed corpora of the fuzz targets through the same bodies the fuzzers run.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "contracts/generated/desktop_event.h"
#include "contracts/generated/fuzz/fuzz_entries.h"
#include "contracts/generated/manifest.h"

namespace qen::contracts::fuzz {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = QEN_FUZZ_CORPUS_DIR;

// Binary mode keeps every byte as stored, line ends included. A file that can't be opened reads as
// empty text, not as a failure.
std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A failed ASSERT leaves just this function, which is enough because each caller does nothing
// after it. EXPECT inside the loop lets the remaining seeds run and names the one that failed.
void replay(const std::string& name, const std::function<bool(std::string_view)>& body) {
  const fs::path dir = kCorpus / name;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  // Without this flag an empty directory would pass, since the loop would never call the body.
  bool any = false;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    any = true;
    EXPECT_TRUE(body(contents(entry.path()))) << entry.path();
  }
  EXPECT_TRUE(any) << "empty corpus " << dir;
}

TEST(FuzzCorpus, SidecarLine) { replay("sidecar_line", sidecar_line); }
TEST(FuzzCorpus, UiRequest) { replay("ui_request", ui_request); }
TEST(FuzzCorpus, Manifest) { replay("manifest", manifest); }
TEST(FuzzCorpus, DesktopEvent) { replay("desktop_event", desktop_event); }

// Calls the two readers directly and requires a value, so a format change that makes one of these
// named seeds unreadable shows up here.
TEST(FuzzCorpus, SeedsReachTheSuccessPaths) {
  EXPECT_TRUE(deserialize_manifest(contents(kCorpus / "manifest" / "full.json")));
  EXPECT_TRUE(deserialize_manifest(contents(kCorpus / "manifest" / "minimal.json")));
  EXPECT_TRUE(read_desktop_event(contents(kCorpus / "desktop_event" / "full")));
  EXPECT_TRUE(read_desktop_event(contents(kCorpus / "desktop_event" / "minimal")));
}

}  // namespace
}  // namespace qen::contracts::fuzz
