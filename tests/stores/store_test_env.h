#pragma once
// What the tests of the stores share: a store's state file in a fresh temporary directory of its
// own, and the file helpers.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "state_files/json_state_file.h"
#include "tests/support/temp_dir.h"

namespace qen::stores::testing {

namespace fs = std::filesystem;
using state_files::JsonStateFile;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// `file` (not created) in a temporary directory named after `prefix`, and the store's holder of it.
class StoreFileTest : public ::testing::Test {
 protected:
  StoreFileTest(std::string_view prefix, std::string file) : dir_(prefix), file_(std::move(file)) {}

  fs::path path() const { return dir_ / file_; }

  TempDir dir_;
  std::string file_;
  JsonStateFile store_{dir_ / file_};
};

}  // namespace qen::stores::testing
