/*
 * Feeds one mixed list of URIs to file_paths_from_uris and compares the result with the local
 * paths it should give, in input order.
 */
#include "platform/webview/uri_list.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace qen::webview {
namespace {

TEST(DroppedUris, OnlyLocalFilesBecomePaths) {
  const std::string me = std::string("file://") + g_get_host_name() + "/srv/mine.zip";
  const std::vector<std::string> uris = {
      "file:///home/u/Report%20One.xbri",  // escaped space
      "file://localhost/tmp/a.zip",
      me,
      "file://otherhost.example/tmp/b.zip",  // another machine's file
      "https://example.test/c.xbri",
      "file:///tmp/%E2%82%AC.html",  // UTF-8 escapes
      "not a uri",
      "file:///tmp/bad%2",
  };
  // Eight URIs go in and four paths come out; what fails, as the cut-off %2 does, leaves no empty
  // entry behind.
  const std::vector<std::string> expected = {"/home/u/Report One.xbri", "/tmp/a.zip", "/srv/mine.zip",
                                             "/tmp/\xe2\x82\xac.html"};
  EXPECT_EQ(file_paths_from_uris(uris), expected);
  EXPECT_TRUE(file_paths_from_uris({}).empty());
}

}  // namespace
}  // namespace qen::webview
