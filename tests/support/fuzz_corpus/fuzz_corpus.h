#pragma once
// Replaying a fuzz target's seed corpus as an ordinary test: every file of the folder goes through the
// same body the libFuzzer target runs, and each must keep the body's invariants.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace qen::test_support {

// Every regular file of `dir` through `body`; a folder without files fails too.
inline void replay_corpus(const std::filesystem::path& dir,
                          const std::function<bool(std::string_view)>& body) {
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  bool any = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    any = true;
    EXPECT_TRUE(body(read_file(entry.path()))) << entry.path();
  }
  EXPECT_TRUE(any) << "empty corpus " << dir;
}

}  // namespace qen::test_support
