// The manifest endpoint against a loopback HTTPS server standing in for the release origin.

#include <gtest/gtest.h>

#include "core/manifest/endpoint.h"
#include "core/manifest/service.h"
#include "platform/runtime/runtime.h"
#include "tests/core/manifest/manifest_test_env.h"
#include "tests/support/loopback_net.h"

namespace qen::manifest::testing {
namespace {

using namespace std::chrono_literals;
using egress::NetLogDecision;
using egress::NetLogPurpose;
using fetcher::FetchError;
using test_support::HttpServer;
using test_support::parse_url;
using test_support::ScriptedResponse;

// Fetches the signed manifest pair from a local HTTPS server and checks the results, the requests
// the server saw and the entries in the network log. A document is requested first and its
// signature only after that succeeded; redirects are followed by hand within the one origin, up to
// five. Each test scripts routes on the server, runs the fetch to its end on the runtime, then
// compares log and requests, which both accumulate over the test. Several tests therefore note the
// counts before a step and look at the difference.
fetcher::FirstPartyOrigin origin_of(const std::string& text) {
  auto o = fetcher::new_first_party_origin(parse_url(text));
  if (!o) throw std::runtime_error(o.error().text());
  return *o;
}

// Members are initialised in the order they are declared, and the later ones use the earlier: the
// client takes the log, the base address needs the running server, and the first-party fetcher
// needs both address and client. Reordering them would read members not yet constructed.
class Endpoint : public ::testing::Test {
 protected:
  runtime::Runtime rt_{2};
  egress::NetLog log_;
  HttpServer https_{test_support::pki()};
  fetcher::Fetcher http_ = *fetcher::build_http_client(log_, test_support::test_client_options());
  std::string base_ = https_.origin("releases.example.test");
  fetcher::FirstPartyFetcher fp_{origin_of(base_ + "/"), http_};

  // Runs one fetch to completion on the calling thread. Without explicit limits the defaults
  // apply, which the size test relies on.
  std::expected<std::string, FetchError> get(const std::string& path, ManifestFetchLimits limits = {}) {
    return rt_.block_on(fetch_manifest_resource(fp_, path, limits));
  }
  std::expected<ManifestCandidate, FetchError> get_pair(ManifestFetchLimits limits = {}) {
    return rt_.block_on(fetch_signed_manifest(fp_, limits));
  }
  std::vector<egress::NetLogEntry> log() const { return log_.snapshot(); }
  // Method and target of each request in the order the server recorded them, which shows both what
  // was asked and what was not.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : https_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

// The purpose has to be Manifest in every entry. A null byte count is expected where no body was
// read to its end, as for redirects, failures and refusals.
void expect_entry(const egress::NetLogEntry& e, NetLogDecision decision, std::optional<std::uint64_t> bytes,
                  const std::string& host = "releases.example.test") {
  EXPECT_EQ(egress::to_string(e.host), host);
  EXPECT_EQ(e.purpose, NetLogPurpose::Manifest);
  EXPECT_EQ(e.decision, decision);
  EXPECT_EQ(e.bytes, bytes);
}

TEST_F(Endpoint, BothFilesAreFetchedAndLoggedAsManifest) {
  const std::string doc = Doc{}.json();
  // The signature is made over the exact text the server will return, so the fetched pair can be
  // verified further down.
  const std::string sig = minisign_sign(test_keys().current, doc, test_keys().dir.path());
  https_.route("/desktop/manifest/v1.json", ScriptedResponse::text(200, doc, "application/json"));
  https_.route("/desktop/manifest/v1.json.minisig", ScriptedResponse::text(200, sig));
  auto pair = get_pair();
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(pair->bytes, doc);
  EXPECT_EQ(pair->signature, sig);
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /desktop/manifest/v1.json",
                                                 "GET /desktop/manifest/v1.json.minisig"}));
  auto entries = log();
  ASSERT_EQ(entries.size(), 2u);
  // For a completed file the log holds the size of its body, so each entry can be matched to its
  // file.
  expect_entry(entries[0], NetLogDecision::Trusted, doc.size());
  expect_entry(entries[1], NetLogDecision::Trusted, sig.size());

  // The pair is a candidate like any other: signed by the Current key and newer, it wins.
  TempDir dir;
  // The built-in manifest gets sequence 0 so that the default document fetched above counts as
  // newer.
  ManifestService service(test_trust(signed_candidate(test_keys().current,
                                                      [] {
                                                        Doc d;
                                                        d.sequence = 0;
                                                        return d.json();
                                                      }())),
                          manifest_store_new(dir.path()), fp_);
  // A fixed time is passed so that the document's expiry does not depend on the day the test runs.
  auto in_force = refresh_manifest(service, *pair, *json::parse_rfc3339("2026-06-01T00:00:00Z"));
  ASSERT_TRUE(in_force) << in_force.error().debug();
  EXPECT_EQ(in_force->source, CandidateSource::Fetched);
}

TEST_F(Endpoint, RedirectsStayOnTheOriginAndAreCounted) {
  https_.route("/desktop/manifest/v1.json", ScriptedResponse::redirect(302, "/r1"));
  for (int i = 1; i < 5; ++i) {
    // The Location has no leading slash, so it must be resolved against the current address: r2
    // seen from /r1 gives /r2.
    https_.route("/r" + std::to_string(i), ScriptedResponse::redirect(301, "r" + std::to_string(i + 1)));
  }
  https_.route("/r5", ScriptedResponse::text(200, "document"));
  auto five = get("/desktop/manifest/v1.json");
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_EQ(*five, "document");
  auto entries = log();
  // The first redirect plus those of /r1 to /r4 make five, so six requests are logged: five
  // without a byte count and the last with the 8 bytes of "document".
  ASSERT_EQ(entries.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) expect_entry(entries[i], NetLogDecision::Trusted, std::nullopt);
  expect_entry(entries[5], NetLogDecision::Trusted, 8);

  // A sixth redirect fails and the seventh request is never sent.
  https_.route("/r5", ScriptedResponse::redirect(307, "/r6"));
  https_.route("/r6", ScriptedResponse::text(200, "never"));
  const std::size_t before = https_.requests().size();
  auto six = get("/desktop/manifest/v1.json");
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().kind(), FetchError::Kind::TooManyRedirects);
  EXPECT_EQ(six.error().message(), "more than 5 redirects");
  // The requests are the manifest and /r1 to /r5. The answer of /r5 is the sixth redirect, and it
  // fails before /r6 is asked.
  EXPECT_EQ(https_.requests().size() - before, 6u);
}

// Leaving the origin is refused whether the host, the port or the scheme changes, and an IP
// address has its own error. The address and http cases use the port of the running server, so a
// request that was sent by mistake could reach it and show in the final count.
TEST_F(Endpoint, AnOriginThatRedirectsAwayIsRefused) {
  struct Case {
    const char* name;
    std::string location;
    FetchError::Kind kind;
    std::string message;
    std::string refused_host;
  };
  const std::vector<Case> cases = {
      {"another host", https_.origin("elsewhere.example.test") + "/m", FetchError::Kind::OffOrigin,
       "the request left the first-party origin", "elsewhere.example.test"},
      {"another port", "https://releases.example.test:1/m", FetchError::Kind::OffOrigin,
       "the request left the first-party origin", "releases.example.test"},
      {"http on the same host", "http://releases.example.test:" + std::to_string(https_.port()) + "/m",
       FetchError::Kind::Downgrade, "redirect from https to http", "releases.example.test"},
      {"an address", "https://127.0.0.1:" + std::to_string(https_.port()) + "/m", FetchError::Kind::Host,
       "the host is an IP address", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logged = log().size();
    https_.route("/desktop/manifest/v1.json", ScriptedResponse::redirect(302, c.location));
    auto r = get("/desktop/manifest/v1.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    // One trusted entry for the request that was answered, one refused entry for its target.
    auto entries = log();
    // Asserted before the entries are indexed, since a missing one would make the accesses below
    // run past the end.
    ASSERT_EQ(entries.size() - logged, 2u);
    std::vector<egress::NetLogEntry> two(entries.begin() + static_cast<std::ptrdiff_t>(logged),
                                         entries.end());
    // The test does not depend on which of the two entries is logged first; the swap puts the
    // refused one second.
    if (two[0].decision == NetLogDecision::Refused) std::swap(two[0], two[1]);
    expect_entry(two[0], NetLogDecision::Trusted, std::nullopt);
    expect_entry(two[1], NetLogDecision::Refused, std::nullopt, c.refused_host);
  }
  EXPECT_EQ(https_.requests().size(), cases.size());  // no target was ever asked
}

// 304 is in the 3xx range but is not followed as a redirect; it fails with its status like 404 and
// 500. It is scripted with an empty body because HTTP gives a 304 response none.
TEST_F(Endpoint, StatusesOtherThanSuccessAndRedirectFail) {
  for (int status : {304, 404, 500}) {
    SCOPED_TRACE(status);
    const std::size_t logged = log().size();
    https_.route("/desktop/manifest/v1.json", ScriptedResponse::text(status, status == 304 ? "" : "no"));
    auto r = get("/desktop/manifest/v1.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "HTTP status " + std::to_string(status));
    // The request was sent and answered, so it is logged as trusted even though the fetch failed.
    ASSERT_EQ(log().size() - logged, 1u);
    expect_entry(log()[logged], NetLogDecision::Trusted, std::nullopt);
  }
  // A redirect without a usable Location.
  ScriptedResponse bare;
  // A status of 302 with no Location set leaves nothing to follow, which has an error of its own.
  bare.status = 302;
  https_.route("/desktop/manifest/v1.json", bare);
  EXPECT_EQ(get("/desktop/manifest/v1.json").error().message(), "redirect without a usable Location");
}

TEST_F(Endpoint, AnOriginThatAnswersTooMuchIsRefused) {
  // 4 MiB, 4 * 1024 * 1024, the default cap of the fetch limits. The cap is inclusive: a body of
  // exactly this size is returned whole, and one byte more fails.
  constexpr std::uint64_t cap = 4194304;
  https_.route("/exact", ScriptedResponse::generated(cap));
  https_.route("/one-more", ScriptedResponse::generated(cap + 1));
  ScriptedResponse declared = ScriptedResponse::text(200, "small");
  // The header promises cap + 1 bytes, but the server stops after the five of "small". The size
  // error can then come only from the declared length, because waiting for the body would never
  // reach the cap.
  declared.declared_length = cap + 1;
  declared.stall_after = 5;
  https_.route("/declared", declared);
  ScriptedResponse chunked = ScriptedResponse::generated(cap + 1);
  // Chunked framing declares no total length, so the limit has to be enforced by counting the
  // bytes as they arrive.
  chunked.framing = ScriptedResponse::Framing::Chunked;
  https_.route("/chunked", chunked);

  auto exact = get("/exact");
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), cap);
  for (const char* path : {"/one-more", "/declared", "/chunked"}) {
    SCOPED_TRACE(path);
    auto r = get(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the response is too large");
  }
}

TEST_F(Endpoint, OneDeadlineCoversTheWholeFile) {
  // The head arrives, then nothing until the client goes: whether the deadline passes during the
  // connection, the head or the body, the file ends in a timeout with its one log entry.
  ScriptedResponse silent = ScriptedResponse::text(200, "untrusted comment: x\n");
  silent.stall_after = 0;
  https_.route("/desktop/manifest/v1.json.minisig", silent);
  // The limits are given in the order time, size. The cap stays at its usual 4 MiB so that only
  // the 200 ms can end the fetch.
  auto r = get("/desktop/manifest/v1.json.minisig", ManifestFetchLimits{200ms, 4194304});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), FetchError::Kind::Timeout);
  EXPECT_EQ(r.error().message(), "request timed out");
  auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  // The entry is trusted because the address was allowed, and has no byte count because the body
  // never completed.
  expect_entry(entries[0], NetLogDecision::Trusted, std::nullopt);

  // A document that times out is not followed by its signature.
  https_.route("/desktop/manifest/v1.json", silent);
  auto pair = get_pair(ManifestFetchLimits{200ms, 4194304});
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().message(), "request timed out");
  // The request before this fetch was for the signature file, so the document being last shows
  // that no signature request followed it.
  EXPECT_EQ(targets().back(), "GET /desktop/manifest/v1.json");
}

TEST_F(Endpoint, AFailedDocumentIsNotFollowedByItsSignature) {
  https_.route("/desktop/manifest/v1.json", ScriptedResponse::text(404, "gone"));
  // The signature is available on the server, so its absence from the recorded requests means it
  // was not asked for.
  https_.route("/desktop/manifest/v1.json.minisig", ScriptedResponse::text(200, "sig"));
  auto r = get_pair();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "HTTP status 404");
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /desktop/manifest/v1.json"}));
}

TEST_F(Endpoint, TheSignatureBecomesTextTheDocumentStaysBytes) {
  // The explicit length gives three bytes, with 0xff in the middle, which is not valid UTF-8. The
  // document has to come back byte for byte, because the signature covers its raw bytes.
  const std::string doc("{\xff}", 3);
  https_.route("/desktop/manifest/v1.json", ScriptedResponse::text(200, doc));
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xff
  // escape.
  https_.route("/desktop/manifest/v1.json.minisig", ScriptedResponse::text(200,
                                                                           "a\xff"
                                                                           "b\n"));
  auto r = get_pair();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->bytes, doc);
  // In the signature the invalid byte is replaced by U+FFFD, encoded as EF BF BD, instead of
  // failing the fetch.
  EXPECT_EQ(r->signature,
            "a\xEF\xBF\xBD"
            "b\n");
}

// Both refusals happen before any connection is opened. Unlike a redirect that leaves the origin,
// they also leave no log entry.
TEST_F(Endpoint, NoOriginOrAnAddressOffItSendsNothing) {
  fetcher::FirstPartyFetcher none{std::nullopt, http_};
  auto a = rt_.block_on(fetch_signed_manifest(none));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), FetchError::Kind::OffOrigin);
  // An absolute address given in place of a path is not joined to the origin but compared with it,
  // and refused.
  auto b = get("https://elsewhere.example.test/desktop/manifest/v1.json");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), FetchError::Kind::OffOrigin);
  EXPECT_TRUE(log().empty());
  EXPECT_EQ(https_.connection_count(), 0u);
}

}  // namespace
}  // namespace qen::manifest::testing
