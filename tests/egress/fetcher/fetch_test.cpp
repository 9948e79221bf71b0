// Guarded GETs and first-party requests against loopback servers: the address policy, proxies,
// redirects, statuses, consent and the network log.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "egress/fetcher/fetcher.h"
#include "platform/runtime/cancellation.h"
#include "tests/egress/fetcher/fetch_test_env.h"

namespace qen::fetcher::testing {
namespace {

using namespace std::chrono_literals;
using egress::NetLogDecision;
using egress::NetLogPurpose;

// What a finished GET gives a test: the final URL and the body, or the error.
struct Got {
  std::string final_url;
  std::string body;
};

// Runs one GET to its end on one clock: fetch_with_clock follows redirects and yields the final
// response, then read_body_bounded drains it. An error from either step comes back unchanged. The
// arguments are taken by value so that they live in the coroutine frame across each co_await.
runtime::Task<std::expected<Got, FetchError>> get_body(Fetcher f, AdmitPolicy policy, url::Url url,
                                                       NetLogPurpose purpose = NetLogPurpose::Taxonomy) {
  auto clock = FetchClock::per_wait(5s);
  auto r = co_await fetch_with_clock(f, std::move(policy), std::move(url), clock, purpose);
  if (!r) co_return std::unexpected(r.error());
  std::string final_url = r->final_url.href();
  // The admission travels with the response, so the log entry can still receive its byte count
  // once the body has been read. The cap is 1 << 20, or 1,048,576 bytes, far above the bodies
  // these tests serve.
  auto body = co_await read_body_bounded(std::move(r->response), std::move(r->admission), BodyLimit::capped(1 << 20), clock);
  if (!body) co_return std::unexpected(body.error());
  co_return Got{final_url, *body};
}

class FetchTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse. fetcher_ is built with log_, so log_
  // must stay declared before it.
  runtime::Runtime rt_{4};
  egress::NetLog log_;
  HttpServer http_;
  HttpServer https_{pki()};
  Fetcher fetcher_ = *build_http_client(log_, test_client_options());

  // The host only changes the name in the URL. Whatever name is passed, the port is that of the
  // same loopback server, so requests for two hosts are counted together.
  std::string http(const std::string& path, const std::string& host = "files.example.test") {
    return http_.origin(host) + path;
  }
  std::string https(const std::string& path, const std::string& host = "files.example.test") {
    return https_.origin(host) + path;
  }
  // Blocks the test thread until the GET is done. The default policy admits any host, so a test
  // passes its own policy only when consent matters.
  std::expected<Got, FetchError> get(const std::string& url, AdmitPolicy policy = AdmitPolicy::any_host()) {
    return rt_.block_on(get_body(fetcher_, std::move(policy), parse_url(url)));
  }
};

TEST_F(FetchTest, ALoopbackAnswerIsRefusedUnderTheProductPolicy) {
  https_.route("/pkg.zip", ScriptedResponse::generated(100));
  // A second client on the fixture's log_. Only the resolver differs from fetcher_, so the refusal
  // can come from nothing but the address policy.
  Fetcher product = *build_http_client(log_, test_client_options(product_policy_resolver()));
  auto r = rt_.block_on(get_body(product, AdmitPolicy::any_host(), parse_url(https("/pkg.zip"))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), FetchError::Kind::Resolve);
  EXPECT_EQ(r.error().message(), "host resolves to refused address 127.0.0.1 (loopback)");
  auto entries = log_.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].decision, NetLogDecision::Refused);
  EXPECT_EQ(egress::to_string(entries[0].host), "files.example.test");
  // No body was read, so the byte count stays unset rather than zero.
  EXPECT_FALSE(entries[0].bytes);
  EXPECT_EQ(https_.connection_count(), 0u);
}

// The fixture has already built fetcher_ when these variables are set, so the test covers a client
// that would read them at request time. All three name one server, and a single connection count
// therefore covers them all.
TEST_F(FetchTest, ProxiesNamedInTheEnvironmentSeeNothing) {
  HttpServer proxy;
  ScopedEnv env;
  env.set("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  env.set("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  env.set("ALL_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  http_.route("/a", ScriptedResponse::text(200, "plain"));
  https_.route("/b", ScriptedResponse::text(200, "secure"));
  EXPECT_EQ(get(http("/a"))->body, "plain");
  EXPECT_EQ(get(https("/b"))->body, "secure");
  EXPECT_EQ(proxy.connection_count(), 0u);
}

TEST_F(FetchTest, FiveRedirectsPassTheSixthFails) {
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  for (int n = 1; n <= 6; ++n) {
    // The index n % 5 cycles through the five redirect statuses: n = 1 gives 302, n = 4 gives 308
    // and n = 5 wraps round to 301. The chain from /hop/5 thus uses each status once.
    const int status = std::array{301, 302, 303, 307, 308}[n % 5];
    https_.route("/hop/" + std::to_string(n), ScriptedResponse::redirect(status, "/hop/" + std::to_string(n - 1)));
  }
  https_.route("/hop/0", ScriptedResponse::text(200, "arrived"));

  auto five = get(https("/hop/5"));
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_EQ(five->body, "arrived");
  EXPECT_EQ(five->final_url, https("/hop/0"));
  auto entries = log_.snapshot();
  ASSERT_EQ(entries.size(), 6u) << "one entry per hop";
  // A redirect hop leaves an entry without a byte count; only the last hop has a body that is
  // read. "arrived" is 7 bytes.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(entries[i].bytes);
  EXPECT_EQ(entries[5].bytes, 7u);

  auto six = get(https("/hop/6"));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().message(), "more than 5 redirects");
  // The first run made 6 requests, /hop/5 down to /hop/0. The second also makes 6, /hop/6 down to
  // /hop/1: the sixth redirect is received, but its target /hop/0 is not requested.
  EXPECT_EQ(https_.requests().size(), 6u + 6u);
}

TEST_F(FetchTest, HttpsToHttpIsRefusedEvenOnTheSameHost) {
  https_.route("/down", ScriptedResponse::redirect(302, http("/plain")));
  http_.route("/plain", ScriptedResponse::text(200, "plain"));
  auto r = get(https("/down"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "redirect from https to http");
  // The downgrade is caught from the Location alone, before anything is sent to the plain server,
  // although that server has a working route.
  EXPECT_EQ(http_.connection_count(), 0u);
  auto entries = log_.snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].decision, NetLogDecision::Refused) << "the refused target is logged at once";
  EXPECT_EQ(entries[1].decision, NetLogDecision::Trusted) << "then the hop itself";
}

TEST_F(FetchTest, HttpToHttpsAndRelativeLocationsAreFollowed) {
  http_.route("/up", ScriptedResponse::redirect(301, https("/rel/start")));
  // Resolved against /rel/start, ".." leaves the /rel/ directory, which gives /end?x=1. The base
  // must be the current hop's URL, not the http URL the test asked for.
  https_.route("/rel/start", ScriptedResponse::redirect(307, "../end?x=1"));
  https_.route("/end?x=1", ScriptedResponse::text(200, "done"));
  auto r = get(http("/up"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->final_url, https("/end?x=1"));
}

// The redirect step lets this target through and the admission of the next hop turns it down. The
// entries therefore come in hop order, unlike the https to http case, where the refused target is
// logged first.
TEST_F(FetchTest, ARedirectToAnotherSchemeIsRefusedByTheNextAdmission) {
  https_.route("/ftp", ScriptedResponse::redirect(302, "ftp://files.example.test/pkg.zip"));
  auto r = get(https("/ftp"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "only http and https are allowed");
  auto entries = log_.snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].decision, NetLogDecision::Trusted);
  EXPECT_EQ(entries[1].decision, NetLogDecision::Refused);
  // A URL refused for its scheme is logged under this fixed word, even though the Location names a
  // real host.
  EXPECT_EQ(egress::to_string(entries[1].host), "invalid");
}

TEST_F(FetchTest, RedirectsWithoutAUsableLocationFail) {
  // Only the status is set, so the response carries no Location at all. The other two routes have
  // one, but with bytes outside printable ASCII: two above 0x7f, and the control byte 0x7f.
  ScriptedResponse no_location;
  no_location.status = 302;
  https_.route("/none", no_location);
  https_.route("/bytes", ScriptedResponse::redirect(302, "/caf\xc3\xa9"));
  https_.route("/ctl", ScriptedResponse::redirect(303, "/a\x7f"));
  for (const char* path : {"/none", "/bytes", "/ctl"}) {
    auto r = get(https(path));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), "redirect without a usable Location") << path;
  }
}

TEST_F(FetchTest, OtherStatusesFail) {
  for (int status : {404, 304, 300, 500, 400}) {
    ScriptedResponse resp = ScriptedResponse::text(status, "");
    // The Location is there to tempt the client. 300 and 304 are in the 3xx range, yet they must
    // fail as plain statuses and not be followed.
    resp.headers.emplace_back("Location", "/elsewhere");
    https_.route("/s" + std::to_string(status), resp);
    auto r = get(https("/s" + std::to_string(status)));
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().message(), "HTTP status " + std::to_string(status));
  }
  // Success is not limited to 200: a 204 with an empty body passes too.
  https_.route("/nocontent", ScriptedResponse::text(204, ""));
  EXPECT_TRUE(get(https("/nocontent")));
}

TEST_F(FetchTest, ARedirectToAHostThatNeedsConsentStopsThere) {
  egress::HostPolicy policy;
  policy.trusted = {"files.example.test"};
  https_.route("/away", ScriptedResponse::redirect(302, https("/x", "cdn.example.test")));
  auto r = get(https("/away"), AdmitPolicy::job_hosts(policy));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cdn.example.test needs consent");
  // Both names lead to this one server, so a request to the second host would have raised this
  // count.
  EXPECT_EQ(https_.requests().size(), 1u);
  // Stopping for consent adds no entry of its own; the log holds just the first hop. Under
  // job_hosts that hop is logged as Allowed, where the any_host tests see Trusted.
  ASSERT_EQ(log_.snapshot().size(), 1u);
  EXPECT_EQ(log_.snapshot()[0].decision, NetLogDecision::Allowed);

  // A one-time permission is enough for the same redirect to go through. The policy is passed
  // again so that the new GET is judged with the added host.
  policy.allowed_once.insert("cdn.example.test");
  https_.route("/x", ScriptedResponse::text(200, "cdn"));
  auto again = get(https("/away"), AdmitPolicy::job_hosts(policy));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->body, "cdn");
}

TEST_F(FetchTest, TheHeadWaitEndsAtTheClock) {
  ScriptedResponse slow = ScriptedResponse::text(200, "late");
  slow.head_delay = 5s;
  https_.route("/slow", slow);
  const auto start = std::chrono::steady_clock::now();
  // Called directly because get_body fixes a 5s wait, as long as the server's own delay. With a
  // 200ms deadline against a 5s head, the 3s bound below shows that the clock ended the wait and
  // not the server.
  auto r = rt_.block_on(fetch_with_clock(fetcher_, AdmitPolicy::any_host(), parse_url(https("/slow")),
                                         FetchClock::deadline(FetchClockBase::now() + 200ms), NetLogPurpose::Asset));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "request timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(log_.snapshot().size(), 1u);
}

TEST_F(FetchTest, FirstPartyPostThroughFetchWithDeadline) {
  https_.route("/desktop/events", ScriptedResponse::text(201, "{\"ok\":true}", "application/json"));
  const url::Url origin = parse_url(https("/"));
  // The order matters: admit the URL, send under that admission, then give the admission away to
  // the body reader. The lambda captures nothing and takes all it needs as parameters, which are
  // kept in the coroutine frame.
  auto task = [](Fetcher f, url::Url origin, std::string target) -> runtime::Task<std::expected<std::string, FetchError>> {
    auto url = parse_url(target);
    auto admitted = admit_url(f, url, AdmitPolicy::same_origin(origin), NetLogPurpose::CrashReport);
    if (!admitted) co_return std::unexpected(admitted.error());
    egress::Admission admission = std::move(*admitted);
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers.add("Content-Type", "application/json");
    req.body = "{\"schemaVersion\":1}";
    auto clock = FetchClock::deadline(FetchClockBase::now() + 10s);
    // The admission is lent here, not moved, because the body reader still needs it to complete
    // the same log entry.
    auto resp = co_await fetch_with_deadline(f, std::move(req), clock, admission);
    if (!resp) co_return std::unexpected(resp.error());
    if (resp->status() != 201) co_return std::unexpected(FetchError::status(resp->status()));
    co_return co_await read_body_bounded(std::move(*resp), std::move(admission), BodyLimit::capped(4194304), clock);
  };
  auto r = rt_.block_on(task(fetcher_, origin, https("/desktop/events")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "{\"ok\":true}");
  auto reqs = https_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "{\"schemaVersion\":1}");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  auto entries = log_.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].purpose, NetLogPurpose::CrashReport);
  EXPECT_EQ(entries[0].decision, NetLogDecision::Trusted);
  // The reply {"ok":true} is 11 bytes long. The count is of the response, not of the posted body.
  EXPECT_EQ(entries[0].bytes, 11u);
}

TEST_F(FetchTest, FetchWithDeadlineMarksARefusedAddressRefused) {
  Fetcher product = *build_http_client(log_, test_client_options(product_policy_resolver()));
  auto task = [](Fetcher f, url::Url url) -> runtime::Task<std::string> {
    // The entry starts out as Trusted because the caller made the admission itself. The failed
    // address check must change that same entry to Refused, not add a second one, which the size
    // of 1 below confirms.
    egress::Admission admission(f.net_log(), "files.example.test", NetLogDecision::Trusted, NetLogPurpose::Manifest);
    HttpRequest req;
    req.url = url;
    auto r = co_await fetch_with_deadline(f, std::move(req), FetchClock::per_wait(5s), admission);
    co_return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(rt_.block_on(task(product, parse_url(https("/desktop/manifest/v1.json")))),
            "host resolves to refused address 127.0.0.1 (loopback)");
  auto entries = log_.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].decision, NetLogDecision::Refused);
  EXPECT_EQ(entries[0].purpose, NetLogPurpose::Manifest);
}

// What a fetch gave its caller: an answer, or the unwinding of a cancellation.
runtime::Task<void> fetch_and_note(Fetcher f, url::Url url, std::shared_ptr<std::string> outcome) {
  try {
    auto r = co_await fetch_with_clock(f, AdmitPolicy::any_host(), std::move(url), FetchClock::per_wait(30s),
                                       NetLogPurpose::Asset);
    *outcome = r ? "fetched" : "error " + r.error().message();
  } catch (const boost::system::system_error& e) {
    *outcome =
        e.code() == boost::asio::error::operation_aborted ? "cancelled" : "exception " + e.code().message();
    // Rethrown so that the cancellation goes on unwinding. Swallowing it would make a cancelled
    // fetch look like a task that ended normally.
    throw;
  }
}

TEST_F(FetchTest, AFetchCancelledDuringItsNameLookupUnwindsAndLeavesItsEntry) {
  // The lookup holds until the test lets it go, so the cancellation reaches the fetch while it waits for
  // the name (on the blocking pool).
  struct Gate {
    // The mutex guards both flags, and the one condition variable serves both directions: the
    // lookup reports that it was entered, and the test reports that the gate is open.
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
  };
  // Shared ownership, because the lookup may still be blocked on the gate after the fetch has
  // unwound.
  auto gate = std::make_shared<Gate>();
  egress::Resolver held(egress::ResolverConfig{
      .policy = [](const egress::IpAddress&) -> egress::AddressClass { return std::nullopt; },
      .lookup = [gate](const std::string&) -> std::expected<std::vector<egress::IpAddress>, std::error_code> {
        std::unique_lock l(gate->m);
        gate->entered = true;
        gate->cv.notify_all();
        // The wait releases the mutex, so the canceller can take it and see entered. The 30s limit
        // keeps a failing test from blocking a pool thread for good.
        gate->cv.wait_for(l, 30s, [&] { return gate->open; });
        return std::vector<egress::IpAddress>{egress::IpAddress::v4(127, 0, 0, 1)};
      }});
  Fetcher f = *build_http_client(log_, test_client_options(held));
  runtime::CancellationToken token;
  std::thread canceller([gate, token] {
    std::unique_lock l(gate->m);
    // Waiting for entered places the cancellation inside the lookup. If the lookup never starts,
    // the token is still cancelled after 20s, so block_on can return.
    gate->cv.wait_for(l, 20s, [&] { return gate->entered; });
    token.cancel();
  });
  auto outcome = std::make_shared<std::string>("not run");
  auto r = rt_.block_on(runtime::race_cancel(token, fetch_and_note(f, parse_url(https("/x")), outcome)));
  canceller.join();
  {
    std::lock_guard l(gate->m);
    // Opened only after block_on has returned, so the fetch had to unwind without the lookup's
    // answer. Opening it then frees the waiting thread before its 30s limit.
    gate->open = true;
  }
  gate->cv.notify_all();
  EXPECT_EQ(r, std::unexpected(runtime::Cancelled{}));
  EXPECT_EQ(*outcome, "cancelled");  // never "error DNS lookup failed"
  const auto entries = log_.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  // A cancellation is no refusal, so the entry keeps the decision it was admitted with.
  EXPECT_EQ(entries[0].decision, NetLogDecision::Trusted);
  EXPECT_TRUE(https_.requests().empty());
}

}  // namespace
}  // namespace qen::fetcher::testing
