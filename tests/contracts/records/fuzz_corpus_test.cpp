// Replays the seed corpora of the fuzz targets through the same bodies the fuzzers run.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "contracts/records/desktop_event.h"
#include "contracts/records/fuzz/fuzz_entries.h"
#include "contracts/records/manifest.h"
#include "tests/support/fuzz_corpus/fuzz_corpus.h"

namespace qen::contracts::fuzz {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;

// The directory comes from a macro that the build has to define, or this does not compile.
const fs::path kCorpus = QEN_FUZZ_CORPUS_DIR;

// The name is both the corpus folder under kCorpus and the label of the target; the body receives
// each seed's bytes.
void replay(const std::string& name, const std::function<bool(std::string_view)>& body) {
  test_support::replay_corpus(kCorpus / name, body);
}

TEST(FuzzCorpus, SidecarLine) { replay("sidecar_line", sidecar_line); }
TEST(FuzzCorpus, UiRequest) { replay("ui_request", ui_request); }
TEST(FuzzCorpus, Manifest) { replay("manifest", manifest); }
TEST(FuzzCorpus, DesktopEvent) { replay("desktop_event", desktop_event); }

// Replay also runs over seeds that are refused. These named ones must be accepted, so a format
// change that invalidates them fails here and calls for new seed files.
TEST(FuzzCorpus, SeedsReachTheSuccessPaths) {
  EXPECT_TRUE(deserialize_manifest(read_file(kCorpus / "manifest" / "full.json")));
  EXPECT_TRUE(deserialize_manifest(read_file(kCorpus / "manifest" / "minimal.json")));
  EXPECT_TRUE(read_desktop_event(read_file(kCorpus / "desktop_event" / "full")));
  EXPECT_TRUE(read_desktop_event(read_file(kCorpus / "desktop_event" / "minimal")));
}

}  // namespace
}  // namespace qen::contracts::fuzz
