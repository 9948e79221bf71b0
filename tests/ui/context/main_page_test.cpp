// The main page's scheme answers from the table: which file a request path gets, its content type,
// and the policy with the script hashes that pages carry.

#include <gtest/gtest.h>

#include <map>

#include "tests/ui/context/fixture_table.h"
#include "ui/context/app_context.h"
#include "ui/context/main_page.h"

namespace qen::app_context {
namespace {

// Asks serve_main_page() for paths from the shared fixture table and compares the status, the file
// served, its body and its headers. headers_of() turns the response's header list into a map for
// lookup by name; a repeated name would keep only its last value. The two steps behind an answer,
// candidate_paths() for the choice of file and policy_with_hashes() for the policy text, are also
// tested directly, where odd input is easier to see.
std::map<std::string, std::string> headers_of(const MainPageResponse& r) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : r.headers) out[k] = v;
  return out;
}

TEST(MainPage, RequestPathsNameTheirFilesAndEverythingElseGetsTheMainPage) {
  struct Case {
    const char* request;
    const char* served;
  };
  // A path with no file of its own gets /index.html with status 200, not an error, so an address
  // such as /settings still loads the interface. Escapes are decoded before the lookup (`%2E` and
  // `%2e` both give a dot) and a trailing slash is ignored. Letter case counts, so
  // /_APP/version.json misses the file and falls back, as do a doubled leading slash and a broken
  // escape.
  const std::vector<Case> cases = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},
      {"/settings", "/index.html"},
      {"/network", "/index.html"},
      {"/fonts/", "/index.html"},
      {"/_app/version.json", "/_app/version.json"},
      {"/_app/version%2Ejson", "/_app/version.json"},
      {"/_app/version%2ejson/", "/_app/version.json"},
      {"/_app/immutable/entry/start.js", "/_app/immutable/entry/start.js"},
      {"/_APP/version.json", "/index.html"},
      {"/%ff%fe", "/index.html"},
      {"/%", "/index.html"},
      {"/../index.html", "/index.html"},
      {"//_app/version.json", "/index.html"},
  };
  const auto& t = fixture_asset_table();
  for (const auto& c : cases) {
    const auto r = serve_main_page(t, c.request, kMainPagePolicy);
    EXPECT_EQ(r.status, 200) << c.request;
    EXPECT_EQ(r.served_path, c.served) << c.request;
    // Comparing the body as well catches an answer that names the right file but carries another
    // one's bytes. The dereference needs every expected path to exist in the fixture table.
    EXPECT_EQ(r.body, *asset_lookup(t, c.served)) << c.request;
  }
  // `%2F` decodes to a slash and the trailing slash goes, leaving /a/b. The candidates then run
  // from the most exact to the most general: the path itself, the path with .html, its index page,
  // and the main page last.
  EXPECT_EQ(candidate_paths("/a%2Fb/"),
            (std::vector<std::string>{"/a/b", "/a/b.html", "/a/b/index.html", "/index.html"}));
  // The byte ff alone is not valid UTF-8, so it becomes the replacement character U+FFFD, which is
  // ef bf bd in UTF-8.
  EXPECT_EQ(candidate_paths("/%ff")[0], "/\xef\xbf\xbd");
}

TEST(MainPage, PagesCarryThePolicyWithTheirHashesAndOtherFilesNone) {
  const auto& t = fixture_asset_table();
  const auto page = headers_of(serve_main_page(t, "/settings", kMainPagePolicy));
  EXPECT_EQ(page.at("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.at("X-Content-Type-Options"), "nosniff");
  // The expected text takes its hashes from the fixture table in table order, so a changed fixture
  // page needs no edit here. /settings is answered with /index.html and must therefore carry that
  // page's hashes. The comparison covers the whole header, so the order of the directives counts
  // too.
  std::string expected_script_src = "script-src 'self'";
  for (const auto& h : page_script_hashes(t, "/index.html")) expected_script_src += " " + std::string(h.source);
  EXPECT_EQ(page.at("Content-Security-Policy"),
            "default-src 'self'; " + expected_script_src +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
                "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; "
                "connect-src 'self'");

  struct Case {
    const char* path;
    const char* type;
  };
  for (const auto& c : std::vector<Case>{{"/_app/immutable/assets/app.css", "text/css; charset=utf-8"},
                                         {"/_app/immutable/chunks/texts.js", "text/javascript; charset=utf-8"},
                                         {"/_app/version.json", "application/json"},
                                         {"/fonts/fixture-sans-latin-400-normal.woff2", "font/woff2"}}) {
    const auto h = headers_of(serve_main_page(t, c.path, kMainPagePolicy));
    EXPECT_EQ(h.at("Content-Type"), c.type) << c.path;
    EXPECT_EQ(h.at("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(h.contains("Content-Security-Policy")) << c.path;
  }
}

TEST(MainPage, HashesJoinTheirDirectives) {
  const ScriptHash script{HashKind::Script, "'sha256-s'"};
  const ScriptHash style{HashKind::Style, "'sha256-t'"};
  struct Case {
    const char* policy;
    std::vector<ScriptHash> hashes;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"default-src 'self'; script-src 'self'", {script}, "default-src 'self'; script-src 'self' 'sha256-s'"},
      {"default-src 'none'", {script}, "default-src 'none'; script-src 'self' 'sha256-s'"},
      {"script-src https://x ; style-src  'unsafe-inline'", {script, style},
       "script-src https://x 'self' 'sha256-s'; style-src 'unsafe-inline' 'self' 'sha256-t'"},
      {"script-src 'self';;  img-src data: ", {}, "script-src 'self'; img-src data:"},
  };
  for (const auto& c : cases) EXPECT_EQ(policy_with_hashes(c.policy, c.hashes), c.expected) << c.policy;
}

TEST(MainPage, ATableWithoutAMainPageAnswers404) {
  // With no rows in the table even the last candidate, /index.html, is not found, which is the one
  // case here that does not answer 200.
  const AssetTable empty{};
  const auto r = serve_main_page(empty, "/", kMainPagePolicy);
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(headers_of(r).at("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace qen::app_context
