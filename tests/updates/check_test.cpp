// The update service's set-up and the update check against a loopback HTTPS release origin: what the feed
// may offer, every refusal and its line, and the latest offer.

#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "tests/updates/service_env.h"

namespace qen::updates::testing {
namespace {

using egress::NetLogDecision;
using egress::NetLogPurpose;

// Takes the update service from set-up to a feed check against the fixture's local HTTPS server.
// The set-up tests spoil one ingredient at a time and read the line printed on standard error. The
// check tests route a feed, run one check to its end, then compare the result, the printed line
// and, where it matters, the requests and the log. The service also remembers a latest offer
// between checks: a new offer sets it, an answer with nothing new empties it, and a failed request
// leaves it alone. The last test covers version parsing and comparison without a server.
class Setup : public UpdateEnv {};

TEST_F(Setup, UpdatesAreOffWithOneLineWhenAnIngredientIsMissing) {
  struct Case {
    const char* name;
    std::function<void(UpdaterSetup&)> change;
    std::string line;
  };
  // A missing release origin turns updates off silently, so its expected line is empty. Each of
  // the other cases must print its reason.
  const std::vector<Case> cases = {
      {"no release origin", [](UpdaterSetup& s) { s.release_origin.reset(); }, ""},
      {"no updater settings", [](UpdaterSetup& s) { s.facility_settings_json = "{}"; },
       "the updater key is missing or malformed; updates are off\n"},
      {"a pubkey that is a number",
       [](UpdaterSetup& s) { s.facility_settings_json = R"({"updater":{"pubkey":152}})"; },
       "the updater key is missing or malformed; updates are off\n"},
      {"a pubkey of one line",
       [](UpdaterSetup& s) {
         // The value is proper base64, so the refusal comes from the decoded text having one line,
         // not from the encoding.
         s.facility_settings_json =
             R"({"updater":{"pubkey":")" + crypto::encode_base64("RWQ\n") + R"("}})";
       },
       "the updater key is missing or malformed; updates are off\n"},
      {"not run from the installed layout", [](UpdaterSetup& s) { s.layout.reset(); },
       "the program does not run from its installed layout; updates are off\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The set-up is built anew for each case, so one case's change cannot hide or cause the
    // failure of the next.
    UpdaterSetup setup{origin_, fetcher_, roaming_, v(1, 0, 0), facility_settings(), layout_, limits_};
    c.change(setup);
    StderrCapture err;
    EXPECT_FALSE(setup_updater(setup));
    EXPECT_EQ(err.take(), c.line);
  }
  auto s = service();
  // origin_text_ already ends in a slash, which is why the path added to it starts without one.
  EXPECT_EQ(s->feed_url().href(), origin_text_ + "desktop/updates/stable/latest.json");
  EXPECT_EQ(s->pending_dir(), pending_);
  EXPECT_FALSE(fs::exists(pending_));  // nothing is created at set-up
}

TEST_F(Setup, TheInstalledLayoutIsFoundFromTheExecutable) {
  // The directory above the program must be named after the running version. The same path is
  // therefore accepted for 1.0.0 and refused for 1.0.1 below.
  const fs::path exe = layout_.versions() / "1.0.0" / std::string(kProgramName);
  auto found = find_install_layout(exe, v(1, 0, 0));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->root, layout_.root);
  EXPECT_EQ(found->current_program(), layout_.root / "current" / std::string(kProgramName));
  EXPECT_FALSE(find_install_layout(exe, v(1, 0, 1)));                       // another version's directory
  EXPECT_FALSE(find_install_layout(root_ / "build/app" / "x", v(1, 0, 0)));  // the build tree
  // This has to come last: without the `current` link the layout is no longer recognised, and the
  // lookups above would fail too.
  fs::remove(layout_.current());
  EXPECT_FALSE(find_install_layout(exe, v(1, 0, 0)));  // no `current` link
}

class Check : public UpdateEnv {
 protected:
  // block_on returns only when the check has finished, so a test can read the log, the requests
  // and the latest offer straight after it.
  UpdateCheck check(std::shared_ptr<const UpdateService> s) { return rt_.block_on(check_update_feed(s)); }
};

TEST_F(Check, AnOfferIsKeptAsTheLatestOfferAndLogged) {
  const Release r = make_release("1.2.0");
  publish(r);
  auto s = service();
  StderrCapture err;
  EXPECT_EQ(check(s), UpdateCheck{check::Offer{v(1, 2, 0)}});
  EXPECT_EQ(err.take(), "");
  ASSERT_TRUE(s->latest_offer());
  EXPECT_EQ(s->latest_offer()->version, v(1, 2, 0));
  EXPECT_EQ(s->latest_offer()->update.download_url.href(), origin_text_ + "desktop/updates/stable/" + r.package_name);

  const auto requests = https_.requests();
  // A check asks for the feed alone. The package address is kept in the offer but not fetched.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/desktop/updates/stable/latest.json");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  const auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(egress::to_string(entries[0].host), "releases.example.test");
  EXPECT_EQ(entries[0].purpose, NetLogPurpose::Update);
  EXPECT_EQ(entries[0].decision, NetLogDecision::Trusted);
}

TEST_F(Check, RefusedFeedsAreUnreachableWithTheirLine) {
  const Release r = make_release("1.2.0");
  const std::string package_url = origin_text_ + "desktop/updates/stable/" + r.package_name;
  // The server's real port goes into the altered addresses, so each differs from the release
  // origin in one respect: the scheme, the port or the host. A match on the host name alone would
  // let the first two through.
  const std::string port = std::to_string(https_.port());
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::string line;
  };
  // All these cases give the same FeedUnreachable result, and only the printed line tells the
  // causes apart. The two 1.4.0 variants are well-formed semantic versions that the updater will
  // not offer, whereas `1.4` does not parse at all, hence the different wording.
  const std::vector<Case> cases = {
      {"a redirect is not followed",
       [&] { https_.route("/desktop/updates/stable/latest.json", ScriptedResponse::redirect(302, "/elsewhere.json")); },
       "updater Check: HTTP status 302\n"},
      {"a server error",
       [&] { https_.route("/desktop/updates/stable/latest.json", ScriptedResponse::text(500, "no")); },
       "updater Check: HTTP status 500\n"},
      {"a pre-release version", [&] { publish_feed(feed_with(r.feed, "1.4.0-rc.1", "", ""), r); },
       "update feed offers an unusable version: 1.4.0-rc.1\n"},
      {"a version with build metadata", [&] { publish_feed(feed_with(r.feed, "1.4.0+build.7", "", ""), r); },
       "update feed offers an unusable version: 1.4.0+build.7\n"},
      {"not a version at all", [&] { publish_feed(feed_with(r.feed, "1.4", "", ""), r); },
       "updater Check: the update feed's version is not a semantic version: 1.4\n"},
      {"a download over http",
       [&] { publish_feed(feed_with(r.feed, "", "http://releases.example.test:" + port + "/p.zip", ""), r); },
       "update feed points the download off the brindle origin\n"},
      {"a download on another port",
       [&] { publish_feed(feed_with(r.feed, "", "https://releases.example.test:1/p.zip", ""), r); },
       "update feed points the download off the brindle origin\n"},
      {"a download on another host",
       [&] { publish_feed(feed_with(r.feed, "", "https://cdn.example.test:" + port + "/p.zip", ""), r); },
       "update feed points the download off the brindle origin\n"},
      {"no entry for this platform",
       [&] {
         std::string feed = r.feed;
         // 12 is the length of `linux-x86_64`, so only the platform's name is exchanged and the
         // rest of the feed stays as it was.
         feed.replace(feed.find("linux-x86_64"), 12, "windows-x86_64");
         publish_feed(feed, r);
       },
       "updater Check: the update feed has no entry for linux-x86_64\n"},
      {"not JSON", [&] { https_.route("/desktop/updates/stable/latest.json", ScriptedResponse::text(200, "<html>")); },
       "updater Check: the update feed is not a JSON object\n"},
  };
  auto s = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    // The log keeps growing through the loop, so each case compares against the count taken just
    // before its own check.
    const std::size_t logged = log().size();
    StderrCapture err;
    EXPECT_EQ(check(s), UpdateCheck{check::Failed{UpdateFailure::FeedUnreachable}});
    EXPECT_EQ(err.take(), c.line);
    EXPECT_EQ(log().size(), logged + 1);  // the request was made and logged once
  }
  // No redirect target and no package was ever asked for.
  for (const auto& t : targets()) EXPECT_EQ(t, "GET /desktop/updates/stable/latest.json");
}

TEST_F(Check, NothingNewIsNoOfferAndEmptiesTheLatestOffer) {
  const Release r = make_release("1.2.0");
  // With 1.1.0 running, 1.2.0 is newer, 1.1.0 is equal and 1.0.9 is older, so the cases cover both
  // sides of the comparison.
  auto s = service(v(1, 1, 0));
  struct Case {
    const char* name;
    std::function<void()> serve;
  };
  const std::vector<Case> cases = {
      {"204", [&] { publish_nothing(); }},
      {"the running version itself", [&] { publish_feed(feed_with(r.feed, "1.1.0", "", ""), r); }},
      {"an older version", [&] { publish_feed(feed_with(r.feed, "1.0.9", "", ""), r); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts by gaining an offer. Without it the latest offer would be empty anyway, and
    // the last expectation would prove nothing.
    publish(r);
    ASSERT_EQ(check(s), UpdateCheck{check::Offer{v(1, 2, 0)}});
    ASSERT_TRUE(s->latest_offer());
    c.serve();
    StderrCapture err;
    EXPECT_EQ(check(s), UpdateCheck{check::NoOffer{}});
    EXPECT_EQ(err.take(), "");
    EXPECT_FALSE(s->latest_offer());
  }
}

TEST_F(Check, AnAbandonedVersionIsNotOfferedAgainButANewerOneIs) {
  const Release r = make_release("1.2.0");
  fs::create_directories(pending_);
  // The record holds one exact version: 1.2.0 is withheld, while 1.2.1 is offered although the
  // record is still there.
  write_file(pending_ / "abandoned", "1.2.0");
  auto s = service();
  publish(r);
  EXPECT_EQ(check(s), UpdateCheck{check::NoOffer{}});
  EXPECT_FALSE(s->latest_offer());
  publish_feed(feed_with(r.feed, "1.2.1", "", ""), r);
  EXPECT_EQ(check(s), UpdateCheck{check::Offer{v(1, 2, 1)}});
}

TEST_F(Check, AnUnreachableFeedOffersTheStagedVersionAndKeepsTheOldOffer) {
  const Release staged = make_release("1.2.0");
  stage_release(staged);
  // Three versions keep the sources apart: 1.1.0 is running, 1.2.0 is staged on disk and 1.3.0
  // comes from the feed. Whichever number appears below shows where the answer came from.
  auto s = service(v(1, 1, 0));
  const Release newer = make_release("1.3.0");
  publish(newer);
  ASSERT_EQ(check(s), UpdateCheck{check::Offer{v(1, 3, 0)}});
  https_.route("/desktop/updates/stable/latest.json", ScriptedResponse::text(503, "down"));
  StderrCapture err;
  // The failed request still prints its line, but with a staged release to fall back on the result
  // is an offer of that release instead of FeedUnreachable.
  EXPECT_EQ(check(s), UpdateCheck{check::Offer{v(1, 2, 0)}});
  EXPECT_EQ(err.take(), "updater Check: HTTP status 503\n");
  ASSERT_TRUE(s->latest_offer());
  // The fallback does not touch the latest offer, so the two now differ: the check returned 1.2.0
  // while the service still remembers 1.3.0 from the last good answer.
  EXPECT_EQ(s->latest_offer()->version, v(1, 3, 0));
}

TEST(SemanticVersions, TheUpdaterReportsEveryOtherVersion) {
  struct Case {
    std::string text;
    bool parses;
    // Stays at its default for texts that do not parse, where it is not read.
    bool differs_from_1_1_0 = false;
  };
  // The comparison asks whether a version differs, not whether it is newer: 1.0.0 counts as
  // different from 1.1.0, and so do a pre-release and a build of 1.1.0. It cannot by itself keep
  // an older version from being offered. The refused texts cover leading zeros (`01.1.0`, `-01`),
  // empty identifiers (`1.1.0-`, `rc..1`, `1.1.0+`), a missing third number and a `v` prefix.
  const std::vector<Case> cases = {
      {"1.1.0", true, false},      {"1.0.0", true, true},   {"1.1.1", true, true},
      {"1.1.0-rc.1", true, true},  {"1.1.0+b7", true, true}, {"01.1.0", false},
      {"1.1", false},              {"1.1.0-", false},        {"1.1.0-01", false},
      {"1.1.0-rc..1", false},      {"v1.1.0", false},        {"1.1.0+", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_semantic_version(c.text);
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (parsed) {
      EXPECT_EQ(update_version_differs(v(1, 1, 0), *parsed), c.differs_from_1_1_0);
    }
  }
}

}  // namespace
}  // namespace qen::updates::testing
