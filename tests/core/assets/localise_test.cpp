// The localisation step against a loopback HTTPS origin: rounds, rewrites, limits, consent and
// cancellation.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/assets/collection.h"
#include "core/assets/localise.h"
#include "tests/egress/fetcher/fetch_test_env.h"
#include "tests/support/temp_dir.h"

namespace qen::assets {
namespace {

namespace fs = std::filesystem;
using fetcher::testing::eventually;
using fetcher::testing::pki;
using open_report::OpenError;
using test_support::HttpServer;
using test_support::read_file;
using test_support::RecordedRequest;
using test_support::ScriptedResponse;
using test_support::TempDir;
using test_support::write_file;

using ConsentResult = std::expected<std::optional<state_files::StateFileError>, OpenError>;

// What the test's consent exchange answers, and what it was asked.
struct ConsentScript {
  // Must be the same object the step reads through its network. Answers are applied to it in
  // place, which is how an allowed host becomes reachable for the step.
  std::shared_ptr<egress::HostPolicy> policy;
  egress::ConsentAnswer answer = egress::ConsentAnswer::Once;
  std::vector<state_files::StateFileError> store_errors;  // the i-th answer's, when there is one
  // When set, the exchange fails after noting the question and before it changes the policy.
  std::optional<OpenError> error;
  // One inner list per question. The hosts come from a std::set, so they are sorted and without
  // duplicates.
  std::vector<std::vector<std::string>> questions;
};

// A coroutine may outlive the expression that started it, so both parameters are taken by value
// and live in its frame.
runtime::Task<ConsentResult> answer_from_script(std::shared_ptr<ConsentScript> script,
                                                std::set<std::string> hosts) {
  // Noted before the error check, so a question that fails still counts as asked.
  script->questions.emplace_back(hosts.begin(), hosts.end());
  if (script->error) co_return std::unexpected(*script->error);
  for (const auto& h : hosts) egress::apply_consent_answer(*script->policy, h, script->answer);
  // The current question is already in the list, so the first one has size 1 and takes
  // store_errors[0]. Past the end of that list the answer reports no error.
  const std::size_t i = script->questions.size() - 1;
  if (i < script->store_errors.size()) co_return script->store_errors[i];
  co_return std::nullopt;
}

// The lambda is no coroutine itself: it passes its captured pointer by value to one, so the
// running task does not depend on the lambda staying alive.
AssetConsent consent_of(std::shared_ptr<ConsentScript> script) {
  return [script](std::set<std::string> hosts) { return answer_from_script(script, std::move(hosts)); };
}

// Small bodies of the right content type for any path the test did not route: images, fonts and (empty)
// style sheets.
ScriptedResponse answer_any(const RecordedRequest& req) {
  const std::string& t = req.target;
  // Tested on the whole target, query included: "/css/theme.php?v=2" does not end in ".css" and
  // would be answered as an image unless a test routes it.
  if (t.ends_with(".css")) return ScriptedResponse::text(200, "/* empty */", "text/css");
  if (t.find("/font") != std::string::npos) return ScriptedResponse::generated(64, "font/woff2");
  return ScriptedResponse::generated(100, "image/png");
}

// Members are initialised in the order of declaration, and later ones use earlier ones: viewer_
// needs dir_, and network_ needs log_ and policy_. Keep that order when adding or moving a member.
class LocaliseAssets : public ::testing::Test {
 protected:
  runtime::Runtime rt_{4};
  egress::NetLog log_;
  HttpServer server_{HttpServer::Options{true, &pki(), answer_any, false}};
  TempDir dir_{"qen-assets-step"};
  fs::path viewer_ = dir_ / "out";
  // Hosts in the first list are fetched without a question, and the one in the last list is
  // refused without a question. A host in no list, such as ask.example.test, needs consent.
  std::shared_ptr<egress::HostPolicy> policy_ = std::make_shared<egress::HostPolicy>(
      egress::HostPolicy{{"cdn.example.test", "fonts.example.test"}, {}, {}, {"refused.example.test"}});
  // What the step reads: the job's network and its token.
  open_report::JobNetwork network_{
      .fetcher = *fetcher::build_http_client(log_, fetcher::testing::test_client_options()),
      .net_log = log_,
      .host_policy = policy_,
  };
  runtime::CancellationToken cancel_;

  void SetUp() override { fs::create_directories(viewer_); }

  // at("cdn", "/css/a.css") gives the server's origin under the name cdn.example.test, followed by
  // that path. One server thus stands for many hosts, and the policy tells them apart by name.
  std::string at(std::string_view host, std::string_view path) const {
    return server_.origin(std::string(host) + ".example.test") + std::string(path);
  }
  // Creating the parent directories also brings viewer_ back after a test has removed it, so a
  // test can start over with an empty viewer.
  void put(const std::string& rel, const std::string& content) {
    fs::create_directories((viewer_ / rel).parent_path());
    write_file(viewer_ / rel, content);
  }
  std::expected<AssetStepResult, OpenError> localise(std::vector<std::string> files,
                                                     AssetConsent consent = {}) {
    // Blocks the calling thread until the step has ended. A test that wants to act during the step
    // needs a second thread.
    return rt_.block_on(localise_assets(viewer_, std::move(files), network_, cancel_, std::move(consent)));
  }
  // A failed step is recorded as a test failure and gives an empty result, so the caller's later
  // checks still run, against zero counts.
  AssetStepResult localise_ok(std::vector<std::string> files, AssetConsent consent = {}) {
    auto r = localise(std::move(files), std::move(consent));
    if (!r) ADD_FAILURE() << "the step failed: " << r.error();
    return r ? std::move(*r) : AssetStepResult{};
  }
  // Requests per target.
  std::map<std::string, int> request_counts() const {
    std::map<std::string, int> out;
    for (const auto& r : server_.requests()) ++out[r.target];
    return out;
  }
  // The script shares policy_ with network_, so an answer takes effect in the running step.
  std::shared_ptr<ConsentScript> script_answering(egress::ConsentAnswer answer) const {
    auto script = std::make_shared<ConsentScript>();
    script->policy = policy_;
    script->answer = answer;
    return script;
  }
  // The URL must parse, as the result is dereferenced unchecked. The flag is part of the naming:
  // the tests pass false for style sheets and true for images and fonts.
  std::string local_name(const std::string& url, bool resource) const {
    return local_asset_name(*url::parse(url), resource);
  }
};

// Every reference left in a rewritten file is either a local path to a file that exists or a URL that was
// skipped; gives the local paths found.
std::vector<fs::path> check_references(const fs::path& file, ScanKind kind, const AssetStepResult& result) {
  const std::string text = read_file(file);
  std::vector<std::string> written;
  // A style sheet is scanned as a whole; a document is scanned in its style blocks and its
  // style-sheet links, so CSS elsewhere in the HTML is not looked at.
  if (kind == ScanKind::StyleSheet) {
    for (const auto& r : find_css_references(text)) written.push_back(r.text);
  } else {
    for (const auto& b : find_style_blocks(text)) {
      for (const auto& r : find_css_references(text.substr(b.start, b.end - b.start)))
        written.push_back(r.text);
    }
    for (const auto& l : find_stylesheet_links(text)) written.push_back(l.href);
  }
  std::vector<fs::path> local;
  for (const std::string& w : written) {
    if (w.starts_with("https://")) {
      // Skipped URLs are held without a fragment, so "#top" is cut off before the lookup. Without
      // a '#', find gives npos and substr keeps the whole text.
      const std::string bare = w.substr(0, w.find('#'));
      EXPECT_TRUE(result.skipped.contains(bare)) << file << ": " << w << " stayed remote";
      continue;
    }
    if (w.find("assets/") == std::string::npos) continue;  // a relative reference of the viewer itself
    // Resolved from the directory of the file that holds the reference: in pages/report,
    // "../../assets/x.css" normalises to assets/x.css under the viewer. Normalising also makes
    // paths from different files comparable.
    const fs::path target = (file.parent_path() / w.substr(0, w.find('#'))).lexically_normal();
    EXPECT_TRUE(fs::is_regular_file(target)) << file << ": " << w;
    local.push_back(target);
  }
  return local;
}

// Covers, in one viewer, references from two pages, a local style sheet and fetched style sheets,
// including an import cycle and one asset that is too large.
TEST_F(LocaliseAssets, ANestedViewerWithStyleSheetsThatImportEachOtherEndsSelfContained) {
  const std::string a_css = at("cdn", "/css/a.css"), b_css = at("cdn", "/css/b.css"),
                    c_css = at("cdn", "/css/c.css");
  const std::string theme = at("cdn", "/css/theme.php?v=2");
  const std::string bg = at("cdn", "/img/bg.png"), logo = at("fonts", "/img/logo.svg");
  const std::string font = at("cdn", "/fonts/f.woff2"), bare_font = at("fonts", "/f/font");
  const std::string huge = at("cdn", "/big/huge.png");
  // Relative references resolve against the style sheet's own URL: "b.css" becomes /css/b.css and
  // "../fonts/f.woff2" becomes /fonts/f.woff2 on the cdn host.
  server_.route("/css/a.css",
                ScriptedResponse::text(200, "@import \"b.css\"; .a{font:url(../fonts/f.woff2)}", "text/css"));
  // b imports a again: the loop ends because a was fetched already.
  server_.route("/css/b.css", ScriptedResponse::text(
                                  200, "@import url(a.css); .b{background:url(/img/bg.png)}", "text/css"));
  server_.route("/css/c.css", ScriptedResponse::text(200, ".c{background:url(" + huge + ")}", "text/css"));
  server_.route("/css/theme.php?v=2",
                ScriptedResponse::text(200, ".t{src:url(" + bare_font + ")}", "text/css"));
  // Larger than the whole job may fetch, yet the other assets must still arrive: skipping this one
  // must not use up the budget.
  server_.route("/big/huge.png", ScriptedResponse::generated(60 * 1024 * 1024, "image/png"));

  put("index.html", "<html><head><link rel=\"stylesheet\" href=\"" + a_css +
                        "\"><link rel=\"stylesheet\" href=\"local/relative.css\">"
                        "<style>body{background:url(" +
                        bg + "#top)}</style></head></html>");
  // The theme is linked twice, first with an unquoted rel and then with a quoted one. Only the
  // second counts as a style-sheet link, so only its href may change.
  put("pages/report/page.html", "<link rel='stylesheet' href='" + a_css + "'><link rel=stylesheet href=\"" +
                                    theme + "\"><link rel=\"stylesheet\" href=\"" + theme +
                                    "\"><style>@import \"" + c_css + "\";</style>");
  // Not in the list of files given to the step below, but still expected to be rewritten: the step
  // has to find the viewer's own style sheets itself.
  put("css/local.css", "@import url(" + b_css + "); .x{background:url(\"" + logo + "#i\")}");

  const auto result = localise_ok({"index.html", "pages/report/page.html"});

  // Everything but the oversized image was fetched, each once.
  EXPECT_EQ(result.fetched_count, 8u);
  EXPECT_EQ(result.skipped_count, 1u);
  EXPECT_EQ(result.skipped, (std::set<std::string, std::less<>>{huge}));
  // a.css is referenced by both pages and by b.css, so a second request would show up here.
  for (const auto& [target, n] : request_counts()) EXPECT_EQ(n, 1) << target;
  // The eight fetched assets and the huge image, which has to be requested before its size is
  // known.
  EXPECT_EQ(request_counts().size(), 9u);

  // Names follow the URL and how it was referenced.
  EXPECT_EQ(result.fetched.at(theme), local_name(theme, false));
  // The URL's path ends in .php; being referenced as a style sheet gives the copy its .css ending.
  EXPECT_TRUE(result.fetched.at(theme).ends_with(".css"));
  // A URL path without an extension, referenced as a resource, ends in .bin.
  EXPECT_TRUE(result.fetched.at(bare_font).ends_with(".bin"));
  EXPECT_TRUE(fs::is_regular_file(viewer_ / "assets" / result.fetched.at(font)));

  // Every file points at copies that exist, with "../" per level, and keeps its fragments.
  const std::string index = read_file(viewer_ / "index.html");
  EXPECT_NE(index.find("href=\"assets/" + local_name(a_css, false) + "\""), std::string::npos) << index;
  // The reference was unquoted in the source and is written back quoted, with the fragment after
  // the local name.
  EXPECT_NE(index.find("url(\"assets/" + local_name(bg, true) + "#top\")"), std::string::npos) << index;
  EXPECT_NE(index.find("href=\"local/relative.css\""), std::string::npos);
  const std::string page = read_file(viewer_ / "pages/report/page.html");
  EXPECT_NE(page.find("href='../../assets/" + local_name(a_css, false) + "'"), std::string::npos) << page;
  EXPECT_NE(page.find("<link rel=stylesheet href=\"" + theme + "\">"), std::string::npos)
      << "a link whose rel is unquoted is no style-sheet link and stays";
  EXPECT_NE(read_file(viewer_ / "css/local.css").find("url(\"../assets/" + local_name(logo, true) + "#i\")"),
            std::string::npos);
  const std::string a_copy = read_file(viewer_ / "assets" / local_name(a_css, false));
  // The copy lies in assets itself, yet its references go through "../assets/", the same form as
  // in a file one level below the viewer. The string form of @import is written back as url().
  EXPECT_EQ(a_copy, "@import url(\"../assets/" + local_name(b_css, false) + "\"); .a{font:url(\"../assets/" +
                        local_name(font, true) + "\")}");

  // A set, because a.css and b.css are reached from several files and must count once.
  std::set<fs::path> targets;
  const auto collect = [&](const fs::path& f, ScanKind kind) {
    for (auto& t : check_references(f, kind, result)) targets.insert(t);
  };
  collect(viewer_ / "index.html", ScanKind::ViewerDocument);
  collect(viewer_ / "pages/report/page.html", ScanKind::ViewerDocument);
  collect(viewer_ / "css/local.css", ScanKind::StyleSheet);
  for (const auto& e : fs::directory_iterator(viewer_ / "assets")) {
    // Copies of images and fonts lie in the same directory and hold no references.
    if (e.path().extension() == ".css") collect(e.path(), ScanKind::StyleSheet);
  }
  EXPECT_EQ(targets.size(), 8u) << "every fetched asset is referenced locally";

  // Nothing is left half-written.
  for (const auto& e : fs::recursive_directory_iterator(viewer_)) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".qen-"), std::string::npos) << e.path();
  }
  for (const auto& entry : log_.snapshot()) EXPECT_EQ(entry.purpose, egress::NetLogPurpose::Asset);
}

TEST_F(LocaliseAssets, AViewerWithoutExternalReferencesMakesNoRequestAndWritesNothing) {
  put("index.html",
      "<html><style>a{b:url(local.png)}</style><link rel=\"stylesheet\" href=\"x.css\"></html>");
  // Neither a plain http URL nor a data URL counts as an external reference: they are not fetched,
  // and not counted as skipped either.
  put("x.css", "a{b:url(http://plain.example.test/x.png) c:url(data:image/png;base64,AA==)}");
  // An unchanged time shows that the file was not written again, which comparing the content could
  // not show.
  const auto before = fs::last_write_time(viewer_ / "x.css");
  const auto result = localise_ok({"index.html"});
  EXPECT_EQ(result.fetched_count, 0u);
  EXPECT_EQ(result.skipped_count, 0u);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(viewer_ / "assets"));
  EXPECT_EQ(fs::last_write_time(viewer_ / "x.css"), before);
}

TEST_F(LocaliseAssets, SixRoundsAtMostAndTheLastLeavesStyleSheetsAlone) {
  // index -> s1 -> s2 -> s3 -> s4 -> s5 -> s6: s1 is fetched in round 0, s5 in round 4; s5 is scanned in
  // round 5, where its font is still fetched but s6 is not (nor counted).
  for (int i = 1; i <= 5; ++i) {
    // s5 imports s6, which has no route. The server would still answer it with the empty default
    // sheet, so a missing request is the step's doing.
    std::string css = "@import url(s" + std::to_string(i + 1) + ".css);";
    if (i == 5) css += " .f{src:url(/fonts/last.woff2)}";
    server_.route("/chain/s" + std::to_string(i) + ".css", ScriptedResponse::text(200, css, "text/css"));
  }
  put("index.html", "<link rel=\"stylesheet\" href=\"" + at("cdn", "/chain/s1.css") + "\">");
  const auto result = localise_ok({"index.html"});
  // The five style sheets s1 to s5 and the font.
  EXPECT_EQ(result.fetched_count, 6u);
  EXPECT_EQ(result.skipped_count, 0u);
  const auto counts = request_counts();
  EXPECT_EQ(counts.count("/chain/s6.css"), 0u);
  EXPECT_EQ(counts.at("/fonts/last.woff2"), 1);
  const std::string s5 = read_file(viewer_ / "assets" / local_name(at("cdn", "/chain/s5.css"), false));
  EXPECT_NE(s5.find("@import url(s6.css);"), std::string::npos) << s5;
  EXPECT_NE(s5.find("url(\"../assets/" + local_name(at("cdn", "/fonts/last.woff2"), true) + "\")"),
            std::string::npos);
}

TEST_F(LocaliseAssets, The301stUrlIsSkippedAndNoQuestionIsAskedOnceThreeHundredAreHandled) {
  std::string style;
  // With the linked more.css, these 299 images make exactly 300 URLs in the first round. The two
  // in more.css turn up a round later, when the limit is reached.
  for (int i = 0; i < 299; ++i)
    style += ".i" + std::to_string(i) + "{b:url(" + at("cdn", "/img/" + std::to_string(i) + ".png") + ")}";
  server_.route("/css/more.css",
                ScriptedResponse::text(
                    200, "a{b:url(" + at("cdn", "/img/late.png") + ") c:url(" + at("ask", "/x.png") + ")}",
                    "text/css"));
  put("index.html",
      "<link rel=\"stylesheet\" href=\"" + at("cdn", "/css/more.css") + "\"><style>" + style + "</style>");
  auto script = script_answering(egress::ConsentAnswer::Once);
  const auto result = localise_ok({"index.html"}, consent_of(script));
  EXPECT_EQ(result.fetched_count, 300u);
  // late.png is on a trusted host and x.png on one that needs consent; both are skipped for the
  // limit, so asking about the second host would be pointless.
  EXPECT_EQ(result.skipped_count, 2u);
  EXPECT_TRUE(result.skipped.contains(at("cdn", "/img/late.png")));
  EXPECT_TRUE(script->questions.empty());
  EXPECT_EQ(server_.requests().size(), 300u);
}

TEST_F(LocaliseAssets, AnOversizedAssetIsSkippedAloneAndAUsedUpBudgetStopsEverything) {
  // 11 MiB declared: over the per-asset cap, skipped unread. Then six assets of 9 MiB: five fit into the
  // job's 50 MiB, the sixth runs it out; the last small asset is not even requested.
  server_.route("/big/over.png", ScriptedResponse::generated(11 * 1024 * 1024, "image/png"));
  // Order matters: the oversized image comes first and the small one last, around the six large
  // ones, so the result shows what was charged before the budget ran out.
  std::string style =
      "a{b:url(" + at("cdn", "/big/over.png") + ")} b{c:url(" + at("cdn", "/img/small1.png") + ")}";
  // Five times 9 MiB is 45 MiB, and a sixth would make 54. Had the 11 MiB image been charged too,
  // nine4 would already have reached 56 and failed.
  for (int i = 0; i < 6; ++i) {
    const std::string path = "/big/nine" + std::to_string(i) + ".png";
    server_.route(path, ScriptedResponse::generated(9 * 1024 * 1024, "image/png"));
    style += " n" + std::to_string(i) + "{d:url(" + at("cdn", path) + ")}";
  }
  style += " z{e:url(" + at("cdn", "/img/small2.png") + ")}";
  put("index.html", "<style>" + style + "</style>");
  const auto result = localise_ok({"index.html"});
  EXPECT_EQ(result.fetched_count, 6u);  // small1 and nine0 .. nine4
  EXPECT_EQ(result.skipped_count, 3u);
  EXPECT_EQ(result.skipped,
            (std::set<std::string, std::less<>>{at("cdn", "/big/over.png"), at("cdn", "/big/nine5.png"),
                                                at("cdn", "/img/small2.png")}));
  EXPECT_EQ(request_counts().count("/img/small2.png"), 0u);
  EXPECT_FALSE(fs::exists(viewer_ / "assets" / local_name(at("cdn", "/big/over.png"), true)));
  // This download had begun when the budget ran out, so nothing of it may remain under its final
  // name.
  EXPECT_FALSE(fs::exists(viewer_ / "assets" / local_name(at("cdn", "/big/nine5.png"), true)));
  const std::string index = read_file(viewer_ / "index.html");
  EXPECT_NE(index.find("url(" + at("cdn", "/big/over.png") + ")"), std::string::npos)
      << "skipped assets stay remote";
  EXPECT_NE(index.find("url(\"assets/" + local_name(at("cdn", "/big/nine4.png"), true) + "\")"),
            std::string::npos);
}

TEST_F(LocaliseAssets, HostsThatNeedConsentAreAskedOnceAndTheAnswerDecides) {
  struct Case {
    const char* name;
    bool with_consent;
    egress::ConsentAnswer answer;
    bool asked_assets_fetched;
  };
  const std::vector<Case> cases = {
      {"allowed once", true, egress::ConsentAnswer::Once, true},
      {"allowed always", true, egress::ConsentAnswer::Always, true},
      {"refused", true, egress::ConsentAnswer::Cancel, false},
      {"no consent exchange", false, egress::ConsentAnswer::Cancel, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture. Files, policy and the log position are renewed for each, or the
    // copies and answers of the previous case would decide this one.
    fs::remove_all(viewer_);
    *policy_ = egress::HostPolicy{{"cdn.example.test"}, {}, {}, {"refused.example.test"}};
    const auto before = log_.snapshot().size();
    // Six references but five URLs, as ask's 1.png appears twice. With consent four are fetched
    // and the refused host's is skipped; without it only the cdn image arrives and four are
    // skipped.
    put("index.html", "<style>a{b:url(" + at("ask", "/1.png") + ") c:url(" + at("other", "/2.png") +
                          ") d:url(" + at("refused", "/3.png") + ") e:url(" + at("cdn", "/4.png") +
                          ") f:url(" + at("ask", "/5.png") + ") g:url(" + at("ask", "/1.png") + ")}</style>");
    auto script = script_answering(c.answer);
    const auto result = localise_ok({"index.html"}, c.with_consent ? consent_of(script) : AssetConsent{});
    if (c.with_consent) {
      // One question, for the hosts that need consent only: not the trusted one, not the refused one.
      ASSERT_EQ(script->questions.size(), 1u);
      EXPECT_EQ(script->questions[0], (std::vector<std::string>{"ask.example.test", "other.example.test"}));
    }
    EXPECT_EQ(result.fetched_count, c.asked_assets_fetched ? 4u : 1u);
    EXPECT_EQ(result.skipped_count, c.asked_assets_fetched ? 1u : 4u);
    // Each asset that was not admitted leaves one refused entry in the network log, once per URL.
    std::vector<std::string> refused;
    const auto entries = log_.snapshot();
    // The log keeps growing over the cases, so reading starts at the entry count taken before this
    // one.
    for (std::size_t i = before; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].purpose, egress::NetLogPurpose::Asset);
      if (entries[i].decision == egress::NetLogDecision::Refused)
        refused.push_back(egress::to_string(entries[i].host));
    }
    std::vector<std::string> want_refused = {"refused.example.test"};
    // In the order of first reference: 1.png, 2.png, 3.png, 5.png. ask.example.test appears twice
    // for its two URLs, while the repeated 1.png adds no entry.
    if (!c.asked_assets_fetched)
      want_refused = {"ask.example.test", "other.example.test", "refused.example.test", "ask.example.test"};
    EXPECT_EQ(refused, want_refused);
  }
}

TEST_F(LocaliseAssets, ARedirectedStyleSheetResolvesAgainstTheUrlItWasServedFrom) {
  // Both the requested and the final path have a directory of their own, so near.png resolves to
  // /css/near.png from the first and to /css/real/near.png from the second.
  server_.route("/css/moved.css", ScriptedResponse::redirect(302, "/css/real/moved.css"));
  server_.route("/css/real/moved.css", ScriptedResponse::text(200, "a{b:url(near.png)}", "text/css"));
  put("index.html", "<link rel=\"stylesheet\" href=\"" + at("cdn", "/css/moved.css") + "\">");
  const auto result = localise_ok({"index.html"});
  // The style sheet and its image; the redirect itself does not count as an asset.
  EXPECT_EQ(result.fetched_count, 2u);
  EXPECT_TRUE(result.fetched.contains(at("cdn", "/css/real/near.png")));
  EXPECT_EQ(request_counts().count("/css/near.png"), 0u);
}

TEST_F(LocaliseAssets, AStoreErrorRidesAlongAndAConsentErrorEndsTheStep) {
  // Two rounds with a question each, both failing to store: the first error is kept.
  server_.route("/css/later.css",
                ScriptedResponse::text(200, "a{b:url(" + at("ask2", "/2.png") + ")}", "text/css"));
  put("index.html", "<link rel=\"stylesheet\" href=\"" + at("cdn", "/css/later.css") + "\"><style>a{b:url(" +
                        at("ask", "/1.png") + ")}</style>");
  auto script = script_answering(egress::ConsentAnswer::Always);
  // One error for each expected question, in order, so the path in the result tells which of them
  // was kept.
  for (const char* name : {"first.json", "second.json"}) {
    script->store_errors.push_back(
        state_files::StateFileError::make_io(name, std::make_error_code(std::errc::no_space_on_device)));
  }
  const auto stored = localise_ok({"index.html"}, consent_of(script));
  EXPECT_EQ(script->questions,
            (std::vector<std::vector<std::string>>{{"ask.example.test"}, {"ask2.example.test"}}));
  ASSERT_TRUE(stored.store_error);
  EXPECT_EQ(stored.store_error->path, "first.json");
  // later.css and both images: a failed store does not undo the answer, which still holds for the
  // running job.
  EXPECT_EQ(stored.fetched_count, 3u);

  // The first part answered Always for ask.example.test. Without a fresh policy that host would be
  // allowed already, and no question would be left to fail.
  fs::remove_all(viewer_);
  *policy_ = egress::HostPolicy{{"cdn.example.test"}, {}, {}, {}};
  put("index.html", "<style>a{b:url(" + at("ask", "/1.png") + ")}</style>");
  auto failing = script_answering(egress::ConsentAnswer::Once);
  failing->error = OpenError(open_report::open_error::Cancelled{});
  const auto ended = localise({"index.html"}, consent_of(failing));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), OpenError::Kind::Cancelled);
  // A step that ends with an error leaves the document's remote reference as it was.
  EXPECT_NE(read_file(viewer_ / "index.html").find(at("ask", "/1.png")), std::string::npos);
}

TEST_F(LocaliseAssets, CancellingDuringADownloadEndsTheStepAndLeavesNoPartialFile) {
  ScriptedResponse stalled = ScriptedResponse::generated(1 << 20, "image/png");
  // The response stops partway through its body, which keeps the download open until the
  // cancellation arrives.
  stalled.stall_after = 1000;
  server_.route("/img/stalled.png", stalled);
  put("index.html", "<style>a{b:url(" + at("cdn", "/img/stalled.png") + ")}</style>");
  // The step blocks the test's thread, so cancelling needs another. Waiting for the first request
  // makes sure that the download has been asked for, unlike a job cancelled before it starts.
  std::thread canceller([this] {
    eventually([this] { return !server_.requests().empty(); });
    cancel_.cancel();
  });
  const auto r = localise({"index.html"});
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OpenError::Kind::Cancelled);
  // Polled rather than checked once, so that a partial file removed shortly after the step returns
  // does not fail the test.
  EXPECT_TRUE(eventually([this] { return test_support::dir_entries(viewer_ / "assets").empty(); }));
  EXPECT_NE(read_file(viewer_ / "index.html").find("url(" + at("cdn", "/img/stalled.png") + ")"),
            std::string::npos);
}

TEST_F(LocaliseAssets, AnAlreadyCancelledJobDoesNothing) {
  put("index.html", "<style>a{b:url(" + at("cdn", "/img/x.png") + ")}</style>");
  // The token belongs to the fixture, which is built anew for every test, so this does not cancel
  // other tests.
  cancel_.cancel();
  const auto r = localise({"index.html"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OpenError::Kind::Cancelled);
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace qen::assets
