// The fetchers' synchronous rules: error texts, content types, pins, clocks, redirect targets, origins,
// the admission of URLs and the accounting of body limits.

#include <gtest/gtest.h>

#include "egress/fetcher/fetcher.h"
#include "tests/egress/fetcher/fetch_test_env.h"

namespace qen::fetcher::testing {
namespace {

using namespace std::chrono_literals;
using egress::NetLogDecision;
using egress::NetLogPurpose;

// A fetch reads the job's host policy by reference until it ends, so a temporary policy (gone before the
// lazily started task first runs) must not compile.
template <class Policy>
concept AdmitsJobHostsFrom = requires(Policy&& p) {
  AdmitPolicy::job_hosts(std::forward<Policy>(p));
};
template <class Policy>
concept FetchesMissingResourcesUnder = requires(Fetcher f, Policy&& p, FetchBudget& b, url::Url u) {
  fetch_missing_resource(f, std::forward<Policy>(p), b, u, std::filesystem::path(), true,
                         NetLogPurpose::Asset);
};
static_assert(AdmitsJobHostsFrom<const egress::HostPolicy&>);
static_assert(AdmitsJobHostsFrom<egress::HostPolicy&>);
static_assert(!AdmitsJobHostsFrom<egress::HostPolicy>);
static_assert(!AdmitsJobHostsFrom<const egress::HostPolicy>);
static_assert(FetchesMissingResourcesUnder<const egress::HostPolicy&>);
static_assert(!FetchesMissingResourcesUnder<egress::HostPolicy>);

TEST(FetchErrorText, EveryVariantHasItsFixedText) {
  const egress::DnsError refused = egress::DnsError::refused(egress::IpAddress::v4(10, 0, 0, 7), egress::RefusedRange::Private);
  HttpError transport{HttpError::Kind::Connect, "Failed to connect", {}, 7};
  struct Case {
    FetchError error;
    std::string text;
    std::string debug;
  } cases[] = {
      {FetchError::host(egress::HostError::Localhost), "the host is localhost", "Host(Localhost)"},
      {FetchError::needs_consent("a.example.test"), "a.example.test needs consent", "NeedsConsent(\"a.example.test\")"},
      {FetchError::denied("a.example.test"), "a.example.test was refused in this job", "Denied(\"a.example.test\")"},
      {FetchError::resolve(refused), "host resolves to refused address 10.0.0.7 (private)", "Resolve(Refused)"},
      {FetchError::too_many_redirects(), "more than 5 redirects", "TooManyRedirects"},
      {FetchError::bad_redirect(), "redirect without a usable Location", "BadRedirect"},
      {FetchError::downgrade(), "redirect from https to http", "Downgrade"},
      {FetchError::off_origin(), "the request left the first-party origin", "OffOrigin"},
      {FetchError::status(404), "HTTP status 404", "Status(404)"},
      {FetchError::budget(BudgetKind::Files), "too many files for one job", "Budget(Files)"},
      {FetchError::budget(BudgetKind::RequestBytes), "too many bytes for one request", "Budget(RequestBytes)"},
      {FetchError::budget(BudgetKind::JobBytes), "too many bytes for one job", "Budget(JobBytes)"},
      {FetchError::content_mismatch(), "the content differs from its pinned size or sha256", "ContentMismatch"},
      {FetchError::content_type(), "the content type is not accepted", "ContentType"},
      {FetchError::too_large(), "the response is too large", "TooLarge"},
      {FetchError::timeout(), "request timed out", "Timeout"},
      {FetchError::transport(transport), "connection failed", "Transport(Failed to connect)"},
      {FetchError::destination(), "the destination directory does not exist", "Destination"},
      {FetchError::io(std::make_error_code(std::errc::no_space_on_device)), "could not write the download",
       "Io(No space left on device)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(FetchError::transport(transport).source(), "Failed to connect");
  EXPECT_EQ(FetchError::resolve(refused).source(), std::nullopt);
  EXPECT_TRUE(FetchError::resolve(egress::DnsError::lookup(std::make_error_code(std::errc::timed_out))).source());
}

TEST(ContentTypes, OnlyStylesImagesAndFontsPassTheCheck) {
  struct Case {
    std::optional<std::string> value;
    bool accepted;
  } cases[] = {
      {"text/css", true},
      {"TEXT/CSS; charset=utf-8", true},
      {"  text/css  ;x", true},
      {"image/png", true},
      {"image/svg+xml", true},
      {"font/", true},
      {"font/woff2", true},
      {"application/font-woff", true},
      {"application/vnd.ms-fontobject", true},
      {"application/x-font-truetype", true},
      {"application/octet-stream", false},
      {"text/html", false},
      {"text/css2", false},
      {"", false},
      {";text/css", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_type_matches(true, c.value), c.accepted) << c.value.value_or("<none>");
    EXPECT_TRUE(content_type_matches(false, c.value));
  }
}

TEST(ContentPins, ExactlySixtyFourHexDigits) {
  const std::string hex = "00112233445566778899aabbccddeeffFFEEDDCCBBAA99887766554433221100";
  auto pin = parse_sha256_hex(hex, 42);
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->size, 42u);
  EXPECT_EQ(pin->sha256[0], 0x00);
  EXPECT_EQ(pin->sha256[1], 0x11);
  EXPECT_EQ(pin->sha256[16], 0xff);
  EXPECT_EQ(pin->sha256[31], 0x00);
  EXPECT_FALSE(parse_sha256_hex(hex.substr(1), 42));
  EXPECT_FALSE(parse_sha256_hex(hex + "0", 42));
  EXPECT_FALSE(parse_sha256_hex("g" + hex.substr(1), 42));
  EXPECT_FALSE(parse_sha256_hex(" " + hex.substr(1), 42));
}

TEST(FetchClocks, EachFormBoundsAWait) {
  const auto t0 = FetchClockBase::now();
  EXPECT_EQ(FetchClock::deadline(t0 + 5s).bound(t0 + 1s), t0 + 5s);
  EXPECT_EQ(FetchClock::per_wait(2s).bound(t0 + 1s), t0 + 3s);
  const auto within = FetchClock::per_wait_within(2s, t0 + 10s);
  EXPECT_EQ(within.bound(t0), t0 + 2s);
  EXPECT_EQ(within.bound(t0 + 9s), t0 + 10s);
  EXPECT_EQ(FetchClock::per_wait_within(2s, t0 + 2s + 1ns).bound(t0), t0 + 2s);
  EXPECT_EQ(FetchClock::per_wait_within_total(60s, 300s, t0).bound(t0 + 299s), t0 + 300s);
  EXPECT_EQ(FetchClock::from_rule(WaitRule::total(30s), t0).bound(t0 + 20s), t0 + 30s);
  EXPECT_EQ(FetchClock::from_rule(WaitRule::per_wait(30s), t0).bound(t0 + 20s), t0 + 50s);
}

TEST(RedirectTargets, LocationMustBeVisibleAsciiAndParse) {
  const url::Url current = parse_url("https://files.example.test/a/b?q");
  auto target = [&](std::optional<std::string> location) {
    HttpHeaders h;
    h.add("Content-Type", "text/plain");
    if (location) h.add("Location", *location);
    return header_value_str(h, current);
  };
  EXPECT_EQ(target("c")->href(), "https://files.example.test/a/c");
  EXPECT_EQ(target("/root")->href(), "https://files.example.test/root");
  EXPECT_EQ(target("//other.example.test/x")->href(), "https://other.example.test/x");
  EXPECT_EQ(target("http://files.example.test/")->href(), "http://files.example.test/");
  EXPECT_EQ(target("x\ty")->href(), "https://files.example.test/a/xy");  // tab allowed, then removed by the parser
  for (std::optional<std::string> bad : {std::optional<std::string>{}, std::optional<std::string>("/caf\xc3\xa9"),
                                         std::optional<std::string>("/a\x01"), std::optional<std::string>("http://[::1")}) {
    auto t = target(bad);
    ASSERT_FALSE(t) << bad.value_or("<none>");
    EXPECT_EQ(t.error().message(), "redirect without a usable Location");
  }
  HttpHeaders two;
  two.add("location", "/first");
  two.add("Location", "/second");
  EXPECT_EQ(header_value_str(two, current)->pathname(), "/first");
}

TEST(RedirectTargets, OnlyHttpsToHttpIsADowngrade) {
  EXPECT_TRUE(is_downgrade(parse_url("https://a.example.test/"), parse_url("http://a.example.test/")));
  EXPECT_FALSE(is_downgrade(parse_url("http://a.example.test/"), parse_url("https://a.example.test/")));
  EXPECT_FALSE(is_downgrade(parse_url("https://a.example.test/"), parse_url("https://b.example.test/")));
  EXPECT_FALSE(is_downgrade(parse_url("http://a.example.test/"), parse_url("http://b.example.test/")));
}

TEST(Origins, SchemeHostAndEffectivePortMustAgree) {
  const url::Url base = parse_url("https://First.Example.Test./desktop/");
  EXPECT_TRUE(same_origin(parse_url("https://first.example.test:443/x"), base));
  EXPECT_TRUE(same_origin(parse_url("https://first.example.test/desktop/manifest/v1.json"), base));
  EXPECT_FALSE(same_origin(parse_url("http://first.example.test/"), base));
  EXPECT_FALSE(same_origin(parse_url("https://first.example.test:8443/"), base));
  EXPECT_FALSE(same_origin(parse_url("https://other.example.test/"), base));
  EXPECT_FALSE(same_origin(parse_url("https://127.0.0.1/"), parse_url("https://127.0.0.1/")));
}

TEST(TransportErrors, ResolverErrorsAreKeptTimeoutsAndTheRestMapped) {
  HttpError host{HttpError::Kind::Resolve, "", egress::PinError{egress::HostError::Malformed}, 0};
  EXPECT_EQ(map_transport_error(host).kind(), FetchError::Kind::Host);
  EXPECT_EQ(map_transport_error(host).message(), "the host name is malformed");
  HttpError dns{HttpError::Kind::Resolve, "", egress::PinError{egress::DnsError::timeout()}, 0};
  EXPECT_EQ(map_transport_error(dns).message(), "DNS lookup timed out");
  HttpError lookup{HttpError::Kind::Resolve, "", egress::PinError{egress::DnsError::lookup(std::make_error_code(std::errc::io_error))}, 0};
  EXPECT_EQ(map_transport_error(lookup).kind(), FetchError::Kind::Resolve);
  EXPECT_TRUE(map_transport_error(lookup).source());
  EXPECT_EQ(map_transport_error(HttpError{HttpError::Kind::Timeout, "t", {}, 28}).kind(), FetchError::Kind::Timeout);
  auto other = map_transport_error(HttpError{HttpError::Kind::Tls, "certificate", {}, 60});
  EXPECT_EQ(other.kind(), FetchError::Kind::Transport);
  EXPECT_EQ(other.source(), "certificate");
}

// --- admission ----------------------------------------------------------------------------------------

class Admissions : public ::testing::Test {
 protected:
  egress::NetLog log_;
  Fetcher fetcher_ = *build_http_client(log_, test_client_options());
  egress::HostPolicy policy_ = [] {
    egress::HostPolicy p;
    p.trusted = {"a.example.test"};
    p.always_allowed = {"b.example.test"};
    p.allowed_once = {"c.example.test"};
    p.refused = {"d.example.test", "a2.example.test"};
    p.trusted.insert("a2.example.test");
    return p;
  }();
};

TEST_F(Admissions, UrlsWithoutAnAcceptableHostAreRefusedAndLogged) {
  struct Case {
    std::string url;
    std::string text;
    std::string logged_host;
  } cases[] = {
      {"ftp://files.example.test/x", "only http and https are allowed", "invalid"},
      {"http://127.0.0.1/x", "the host is an IP address", "127.0.0.1"},
      {"http://0x7f.1/x", "the host is an IP address", "127.0.0.1"},
      {"https://[::1]/", "the host is an IP address", "::1"},
      {"http://LOCALHOST./", "the host is localhost", "invalid"},
      {"http://api.localhost/", "the host is localhost", "invalid"},
      {"http://.../", "the URL has no host", "invalid"},
  };
  for (const auto& c : cases) {
    for (const auto& policy : {AdmitPolicy::any_host(), AdmitPolicy::job_hosts(policy_)}) {
      const auto before = log_.snapshot().size();
      auto a = admit_url(fetcher_, parse_url(c.url), policy, NetLogPurpose::Asset);
      ASSERT_FALSE(a) << c.url;
      EXPECT_EQ(a.error().kind(), FetchError::Kind::Host);
      EXPECT_EQ(a.error().message(), c.text) << c.url;
      auto entries = log_.snapshot();
      ASSERT_EQ(entries.size(), before + 1) << c.url;
      EXPECT_EQ(egress::to_string(entries.back().host), c.logged_host);
      EXPECT_EQ(entries.back().decision, NetLogDecision::Refused);
      EXPECT_EQ(entries.back().purpose, NetLogPurpose::Asset);
      EXPECT_FALSE(entries.back().bytes);
    }
  }
}

TEST_F(Admissions, TheJobPolicyDecides) {
  for (const char* host : {"a.example.test", "b.example.test", "c.example.test"}) {
    {
      auto a = admit_url(fetcher_, parse_url(std::string("https://") + host + "/x"), AdmitPolicy::job_hosts(policy_),
                         NetLogPurpose::Taxonomy);
      ASSERT_TRUE(a) << host;
      EXPECT_EQ(a->decision(), NetLogDecision::Allowed);
      EXPECT_EQ(a->host(), host);
      EXPECT_TRUE(log_.snapshot().empty()) << "published only when released";
    }
    auto entries = log_.snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].decision, NetLogDecision::Allowed);
    EXPECT_EQ(egress::to_string(entries[0].host), host);
    log_ = egress::NetLog();
    fetcher_ = Fetcher(fetcher_.client_handle(), log_);
  }

  auto consent = admit_url(fetcher_, parse_url("https://E.example.test./x"), AdmitPolicy::job_hosts(policy_),
                           NetLogPurpose::Taxonomy);
  ASSERT_FALSE(consent);
  EXPECT_EQ(consent.error().message(), "e.example.test needs consent");
  EXPECT_TRUE(log_.snapshot().empty()) << "a consent question is not logged";

  for (const char* host : {"d.example.test", "a2.example.test"}) {
    auto denied = admit_url(fetcher_, parse_url(std::string("https://") + host + "/x"), AdmitPolicy::job_hosts(policy_),
                            NetLogPurpose::Taxonomy);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), std::string(host) + " was refused in this job");
  }
  auto entries = log_.snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(egress::to_string(entries[0].host), "d.example.test");
  EXPECT_EQ(entries[0].decision, NetLogDecision::Refused);
}

TEST_F(Admissions, AnyHostIsTrustedAndSameOriginOnlyItsOrigin) {
  {
    auto a = admit_url(fetcher_, parse_url("https://anything.example.test/"), AdmitPolicy::any_host(), NetLogPurpose::Taxonomy);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->decision(), NetLogDecision::Trusted);
  }
  const auto first_party = AdmitPolicy::same_origin(parse_url("https://first.example.test/"));
  {
    auto a = admit_url(fetcher_, parse_url("https://first.example.test/desktop/manifest/v1.json"), first_party,
                       NetLogPurpose::Manifest);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->decision(), NetLogDecision::Trusted);
  }
  for (const char* off : {"http://first.example.test/", "https://first.example.test:444/", "https://cdn.example.test/"}) {
    auto a = admit_url(fetcher_, parse_url(off), first_party, NetLogPurpose::Manifest);
    ASSERT_FALSE(a) << off;
    EXPECT_EQ(a.error().message(), "the request left the first-party origin");
  }
  auto entries = log_.snapshot();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[1].purpose, NetLogPurpose::Manifest);
  EXPECT_EQ(entries[1].decision, NetLogDecision::Trusted);
  for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(entries[i].decision, NetLogDecision::Refused);
  EXPECT_EQ(egress::to_string(entries[4].host), "cdn.example.test");
}

// --- body accounting ----------------------------------------------------------------------------------

TEST(BodyAccounting, BudgetedCountsRequestAndJobBytesSaturating) {
  FetchBudget budget = FetchBudget::assets();  // 50 MiB per job, 10 MiB per asset
  budget.job_bytes = 52428800 - 10;
  BodyLimit limit = BodyLimit::budgeted(budget.request_byte_cap, budget);
  EXPECT_TRUE(body_hasher_update(limit, std::string(10, 'x'), 10));
  EXPECT_EQ(budget.job_bytes, 52428800u);
  auto over = body_hasher_update(limit, "y", 11);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "too many bytes for one job");

  FetchBudget open;  // no job limit
  open.request_byte_cap = 5;
  open.job_bytes = UINT64_MAX - 1;
  BodyLimit l2 = BodyLimit::budgeted(5, open);
  EXPECT_TRUE(body_hasher_update(l2, "abcde", 5));
  EXPECT_EQ(open.job_bytes, UINT64_MAX);
  EXPECT_EQ(body_hasher_update(l2, "f", 6).error().message(), "too many bytes for one request");
  EXPECT_TRUE(body_hasher_finish(l2, 6));
}

TEST(BodyAccounting, PinnedChecksSizeAndDigest) {
  const std::string body = "hello pinned world";
  auto pin = *parse_sha256_hex("c9ea4aac1b9e3b9b5aa4d7e4bd70ad2e5ffc6d4f9c81db32ac33cd7baf8a8e0f", body.size());
  // The digest above is not the body's: a right-sized body with another digest fails at the end only.
  BodyLimit wrong = body_hasher_new(pin);
  EXPECT_TRUE(body_hasher_update(wrong, body, body.size()));
  EXPECT_EQ(body_hasher_finish(wrong, body.size()).error().kind(), FetchError::Kind::ContentMismatch);

  auto right_pin = *parse_sha256_hex(test_support::generated_sha256_hex(1000), 1000);
  std::string generated(1000, '\0');
  for (std::size_t i = 0; i < generated.size(); ++i) generated[i] = static_cast<char>(test_support::generated_byte(i));
  BodyLimit right = body_hasher_new(right_pin);
  EXPECT_TRUE(body_hasher_update(right, generated.substr(0, 400), 400));
  EXPECT_TRUE(body_hasher_update(right, generated.substr(400), 1000));
  EXPECT_TRUE(body_hasher_finish(right, 1000));

  BodyLimit longer = body_hasher_new(right_pin);
  EXPECT_TRUE(body_hasher_update(longer, generated, 1000));
  EXPECT_EQ(body_hasher_update(longer, "x", 1001).error().kind(), FetchError::Kind::ContentMismatch);
  BodyLimit shorter = body_hasher_new(right_pin);
  EXPECT_TRUE(body_hasher_update(shorter, generated.substr(0, 999), 999));
  EXPECT_EQ(body_hasher_finish(shorter, 999).error().kind(), FetchError::Kind::ContentMismatch);
}

TEST(BodyAccounting, DeclaredLengthsAreCheckedPerKind) {
  FetchBudget budget = FetchBudget::discovery();
  EXPECT_TRUE(BodyLimit::capped(100).check_declared(100));
  EXPECT_EQ(BodyLimit::capped(100).check_declared(101).error().message(), "the response is too large");
  EXPECT_TRUE(BodyLimit::budgeted(100, budget).check_declared(100));
  EXPECT_EQ(BodyLimit::budgeted(100, budget).check_declared(101).error().message(), "too many bytes for one request");
  ContentPin pin{{}, 100};
  EXPECT_TRUE(BodyLimit::pinned(pin).check_declared(100));
  EXPECT_EQ(BodyLimit::pinned(pin).check_declared(99).error().kind(), FetchError::Kind::ContentMismatch);
}

TEST(Destinations, TheParentMustBeAnExistingDirectory) {
  TempDir dir;
  auto ok = split_parent_and_name(dir.path() / "file.zip");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->parent, dir.path());
  EXPECT_EQ(split_parent_and_name("file.zip").error().message(), "the destination directory does not exist");
  EXPECT_FALSE(split_parent_and_name(dir.path() / "missing" / "file.zip"));
  write_file(dir.path() / "plain", "x");
  EXPECT_FALSE(split_parent_and_name(dir.path() / "plain" / "file.zip"));
}

}  // namespace
}  // namespace qen::fetcher::testing
