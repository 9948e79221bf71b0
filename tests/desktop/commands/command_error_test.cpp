// The store commands' error: its texts are those of what it carries, and its mapping to the UI's error
// object.

#include <gtest/gtest.h>

#include "contracts/core/patterns.h"
#include "desktop/commands/command_error.h"

namespace qen::desktop {
namespace {

using contracts::ErrorCode;

// Builds a state file I/O error from an errno number. The generic category is the one whose values
// are errno numbers, so ENOSPC or EDQUOT keeps its meaning when the mapping looks at the code. The
// path is fixed, which is why each expected text built from this helper names /d/settings.json.
state_files::StateFileError io(int e) {
  return state_files::StateFileError::make_io("/d/settings.json", std::error_code(e, std::generic_category()));
}

TEST(CommandErrors, MapToTheirCodesWithEmptyParams) {
  struct Case {
    CommandError error;
    ErrorCode code;
    std::string text;
  };
  // The result is dereferenced without a check, so this literal has to satisfy the set id pattern.
  // It comes back as "set nl-kvk" in the texts of the download and zip rows.
  const auto set = *contracts::check_set_id_pattern("nl-kvk");
  // Rows sharing a text differ only in errno: ENOSPC and EDQUOT give DiskFull where EACCES gives
  // InternalError, so the cause shows in the code and not in the message.
  const std::vector<Case> cases = {
      {CommandError::store(io(ENOSPC)), ErrorCode::DiskFull, "could not read or write /d/settings.json"},
      {CommandError::store(io(EDQUOT)), ErrorCode::DiskFull, "could not read or write /d/settings.json"},
      {CommandError::store(io(EACCES)), ErrorCode::InternalError, "could not read or write /d/settings.json"},
      {CommandError::store(state_files::StateFileError::make_corrupt("/d/recent.json", json::ReadError{"x", {}})),
       ErrorCode::InternalError, "/d/recent.json is not valid"},
      {CommandError::viewer_cache(viewer_cache::ViewerCacheError::io(std::error_code(EDQUOT, std::generic_category()))),
       ErrorCode::DiskFull, "could not read or write the viewer cache"},
      {CommandError::viewer_cache(viewer_cache::ViewerCacheError::io(std::error_code(EIO, std::generic_category()))),
       ErrorCode::InternalError, "could not read or write the viewer cache"},
      // A full disk while writing an entry's metadata file stays an internal error.
      {CommandError::viewer_cache(viewer_cache::ViewerCacheError::state(io(ENOSPC))), ErrorCode::InternalError,
       "could not read or write /d/settings.json"},
      {CommandError::taxonomy(taxonomy::TaxonomyStoreError::disk_full()), ErrorCode::DiskFull, "the disk is full"},
      {CommandError::taxonomy(taxonomy::TaxonomyStoreError::download(set, "h.example", fetcher::FetchError::status(503))),
       ErrorCode::TaxonomyDownloadFailed, "could not download a zip of set nl-kvk from h.example"},
      {CommandError::taxonomy(taxonomy::TaxonomyStoreError::invalid_zip(set)), ErrorCode::TaxonomyDownloadFailed,
       "set nl-kvk has a zip with an invalid url or sha256"},
      {CommandError::taxonomy(taxonomy::TaxonomyStoreError::io(std::error_code(EIO, std::generic_category()))),
       ErrorCode::InternalError, "could not read or write the taxonomy store"},
      {CommandError::no_such_set(), ErrorCode::InternalError, "the manifest in force has no such set"},
      {CommandError::not_a_host(), ErrorCode::InternalError, "not a host name"},
      {CommandError::busy(), ErrorCode::JobsRunning, "a report is being opened"},
  };
  for (const auto& c : cases) {
    // The same assertions run for each row, so this trace is what tells a failing row from the
    // others. The text is added to the name to narrow it down further.
    SCOPED_TRACE(std::string(c.error.debug_name()) + ": " + c.text);
    const auto info = command_error_to_error_info(c.error);
    EXPECT_EQ(info.code, c.code);
    // The download row carries a set and a host, yet its params must be empty as well: those
    // details appear in text() alone, and the UI's object gets nothing but the code.
    EXPECT_EQ(info.params, contracts::ErrorInfoParams{});
    EXPECT_FALSE(info.report_id);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

}  // namespace
}  // namespace qen::desktop
