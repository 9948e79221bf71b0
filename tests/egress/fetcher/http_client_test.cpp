// The HTTP client against real loopback servers: pinning, proxies, redirects, decoding, TLS, POST and
// cancellation.

#include <gtest/gtest.h>

#include "egress/fetcher/http_client.h"
#include "tests/egress/fetcher/fetch_test_env.h"

namespace qen::fetcher::testing {
namespace {

using namespace std::chrono_literals;

// Drives the HTTP client end to end against loopback servers, mostly once per protocol: plain
// HTTP, HTTPS and HTTP/2. A test scripts a route, sends a request and collects the answer into
// this struct, then compares it with what the server recorded. The server's request and connection
// counts prove the negative cases, such as a refused address that must never be dialled. Tests
// that need to stop partway, or to read at their own pace, use small coroutines of their own
// instead of the shared collector.
struct Reply {
  std::uint16_t status = 0;
  HttpHeaders headers;
  std::string body;
  std::string version;
};

// Sends the request and joins the chunks into one body. next_chunk has three outcomes: an error,
// which discards what was collected, an empty optional, which marks the end, or more bytes. There
// is no size limit, so use it only with bodies the test itself scripts.
runtime::Task<std::expected<Reply, HttpError>> fetch_all(std::shared_ptr<HttpClient> client, HttpRequest req) {
  auto sent = co_await client->send(std::move(req));
  if (!sent) co_return std::unexpected(sent.error());
  Reply r{sent->status(), sent->headers(), {}, std::string(sent->http_version())};
  for (;;) {
    auto chunk = co_await sent->next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) break;
    r.body += **chunk;
  }
  co_return r;
}

// Sets just the URL and leaves the method at its default, which the server sees as GET. Tests
// change the returned request for anything else.
HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = parse_url(url);
  return r;
}

enum class Mode { Http, Https, Http2 };

std::unique_ptr<HttpServer> server_for(Mode m) {
  switch (m) {
    case Mode::Http: return std::make_unique<HttpServer>();
    case Mode::Https: return std::make_unique<HttpServer>(pki());
    // The second argument is what turns HTTP/2 on; the certificates are the same as for the HTTPS
    // server.
    case Mode::Http2: return std::make_unique<HttpServer>(pki(), true);
  }
  return nullptr;
}

// The name becomes part of the test's name, so it must be unique within a suite and made of
// letters, digits or underscores.
std::string mode_name(const ::testing::TestParamInfo<Mode>& info) {
  return info.param == Mode::Http ? "http" : info.param == Mode::Https ? "https" : "h2";
}

class HttpClientTest : public ::testing::TestWithParam<Mode> {
 protected:
  std::unique_ptr<HttpServer> server_ = server_for(GetParam());
  std::string origin() const { return server_->origin("files.example.test"); }
  std::string expected_version() const { return GetParam() == Mode::Http2 ? "2" : "1.1"; }
  // Each call makes a new client. A test that wants two requests to go through the same client has
  // to keep the result in a variable.
  std::shared_ptr<HttpClient> client(egress::Resolver resolver = loopback_resolver()) {
    return *HttpClient::create(test_client_options(std::move(resolver)));
  }
  // Declared after server_, so it is destroyed first, while the server still exists.
  runtime::Runtime rt_{4};
};

INSTANTIATE_TEST_SUITE_P(Protocols, HttpClientTest, ::testing::Values(Mode::Http, Mode::Https, Mode::Http2), mode_name);

// Connection-level behaviour (one request per connection): HTTP/1.1 only.
class HttpClientConnectionTest : public HttpClientTest {};
// HTTP/2 is left out because it carries many streams on one connection. Giving up a request there
// need not close the connection, which is what these tests wait for.
INSTANTIATE_TEST_SUITE_P(Protocols, HttpClientConnectionTest, ::testing::Values(Mode::Http, Mode::Https), mode_name);

TEST_P(HttpClientTest, GetsHeadAndBodyThroughThePinnedName) {
  server_->route("/a.css", ScriptedResponse::text(200, "body{}", "text/css"));
  auto r = rt_.block_on(fetch_all(client(), get(origin() + "/a.css")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "body{}");
  EXPECT_EQ(r->headers.find("content-type"), "text/css");
  EXPECT_EQ(r->version, expected_version());
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].version, expected_version());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/a.css");
  // The port appears in the header because the server does not listen on the scheme's default
  // port.
  EXPECT_EQ(reqs[0].header("Host"), "files.example.test:" + std::to_string(server_->port()));
  EXPECT_EQ(reqs[0].header("User-Agent"), "Dorla Report-viewer/0.1.12");
  EXPECT_FALSE(reqs[0].header("Accept-Encoding")) << "no content coding may be asked for";
}

// The dot stays in the URL's host, so the pinned address must still be found for that spelling.
TEST_P(HttpClientTest, AHostWithATrailingDotIsPinnedToo) {
  server_->route("/dot", ScriptedResponse::text(200, "dot"));
  auto r = rt_.block_on(fetch_all(client(), get(server_->origin("files.example.test.") + "/dot")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "dot");
}

TEST_P(HttpClientTest, BodiesAreTheBytesOnTheWireNotDecoded) {
  // The explicit length is needed: the data holds a zero byte, at which a plain C string would
  // end. Four leading bytes and the 7 of "garbage" make 11.
  ScriptedResponse resp = ScriptedResponse::text(200, std::string("\x1f\x8b\x08\x00garbage", 11), "text/css");
  resp.headers.emplace_back("Content-Encoding", "gzip");
  server_->route("/gz", resp);
  auto r = rt_.block_on(fetch_all(client(), get(origin() + "/gz")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, std::string("\x1f\x8b\x08\x00garbage", 11));
}

TEST_P(HttpClientTest, ChunkedAndCloseDelimitedBodiesArrive) {
  ScriptedResponse chunked = ScriptedResponse::generated(300000);
  // At 7000 bytes a chunk, 300000 bytes make 42 full chunks and a last one of 6000, so the end
  // does not fall on a full chunk.
  chunked.framing = ScriptedResponse::Framing::Chunked;
  chunked.chunk_size = 7000;
  server_->route("/chunked", chunked);
  ScriptedResponse closing = ScriptedResponse::text(200, "until the end");
  closing.framing = ScriptedResponse::Framing::CloseDelimited;
  server_->route("/close", closing);
  auto c = client();
  auto r = rt_.block_on(fetch_all(c, get(origin() + "/chunked")));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->body.size(), 300000u);
  // Samples the body instead of checking each byte. As 4999 does not divide the chunk size, the
  // samples fall at shifting offsets within the chunks.
  for (std::size_t i = 0; i < r->body.size(); i += 4999) {
    ASSERT_EQ(static_cast<std::uint8_t>(r->body[i]), test_support::generated_byte(i));
  }
  auto r2 = rt_.block_on(fetch_all(c, get(origin() + "/close")));
  ASSERT_TRUE(r2) << r2.error().message;
  EXPECT_EQ(r2->body, "until the end");
}

// Following is left to the layer above, which has to admit every hop before it is requested. If
// the client followed by itself, the target would be reached without that check.
TEST_P(HttpClientTest, RedirectsAreReturnedNotFollowed) {
  server_->route("/from", ScriptedResponse::redirect(302, "/to"));
  server_->route("/to", ScriptedResponse::text(200, "target"));
  auto r = rt_.block_on(fetch_all(client(), get(origin() + "/from")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.find("Location"), "/to");
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_P(HttpClientTest, TheProductAddressPolicyRefusesLoopbackBeforeAnyConnection) {
  server_->route("/x", ScriptedResponse::text(200, "x"));
  auto r = rt_.block_on(fetch_all(client(product_policy_resolver()), get(origin() + "/x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::Resolve);
  // For a resolve failure the cause is carried in pin, which holds the wording that names the
  // refused address.
  ASSERT_TRUE(r.error().pin);
  EXPECT_EQ(r.error().pin->message(), "host resolves to refused address 127.0.0.1 (loopback)");
  EXPECT_EQ(server_->connection_count(), 0u);
}

TEST_P(HttpClientTest, OnlyTheApprovedAddressIsDialled) {
  // The resolver approves 127.0.0.2, where nothing listens; the server on 127.0.0.1 must see nothing,
  // so curl never looked the name up by itself.
  server_->route("/x", ScriptedResponse::text(200, "x"));
  auto r = rt_.block_on(fetch_all(client(loopback_resolver(egress::IpAddress::v4(127, 0, 0, 2))), get(origin() + "/x")));
  ASSERT_FALSE(r);
  // Connect and not Resolve: the address passed the policy, and the failure came only when it was
  // dialled.
  EXPECT_EQ(r.error().kind, HttpError::Kind::Connect) << r.error().message;
  EXPECT_EQ(server_->connection_count(), 0u);
}

TEST_P(HttpClientTest, EnvironmentProxiesAreIgnored) {
  HttpServer proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv env;
  // Both spellings are set, as programs differ in which one they read.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    env.set(name, proxy_url);
  }
  // Overridden because an inherited exemption could cover the test host, and the test would then
  // pass even if proxies were honoured.
  env.set("NO_PROXY", "");
  env.set("no_proxy", "");
  server_->route("/x", ScriptedResponse::text(200, "direct"));
  auto r = rt_.block_on(fetch_all(client(), get(origin() + "/x")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "direct");
  EXPECT_EQ(proxy.connection_count(), 0u);
}

TEST_P(HttpClientTest, PostSendsBodyAndHeadersWithoutExpect) {
  server_->route("/desktop/events", ScriptedResponse::text(202, ""));
  HttpRequest req = get(origin() + "/desktop/events");
  req.method = "POST";
  req.headers.add("Content-Type", "application/json");
  // The size is deliberate. libcurl may add "Expect: 100-continue" to larger HTTP/1.1 posts, so a
  // tiny body would not show that the header is suppressed.
  req.body = std::string(5000, 'j');
  auto r = rt_.block_on(fetch_all(client(), std::move(req)));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 202);
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, std::string(5000, 'j'));
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].header("Expect"));
}

TEST_P(HttpClientConnectionTest, CancellingTheHeadWaitStopsTheTransfer) {
  ScriptedResponse slow = ScriptedResponse::text(200, "late");
  slow.head_delay = 10s;
  server_->route("/slow", slow);
  runtime::CancellationToken token;
  std::thread canceller([&] {
    // Waits until the server has the request, so the cancellation falls in the wait for the head
    // and not in the connection setup. The token is cancelled even if that wait gives up.
    eventually([&] { return server_->requests().size() == 1; });
    token.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = rt_.block_on(runtime::race_cancel(token, fetch_all(client(), get(origin() + "/slow"))));
  canceller.join();
  EXPECT_FALSE(r);
  // The head is held back for 10s, so ending in under 5s means the transfer did not wait for it.
  // The connection closes a little later on its own, hence the polling below.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }));
}

TEST_P(HttpClientConnectionTest, DroppingAResponseMidBodyClosesItsConnection) {
  ScriptedResponse stall = ScriptedResponse::generated(1 << 20);
  stall.stall_after = 1000;
  server_->route("/stall", stall);
  auto c = client();
  // The response is destroyed when this coroutine ends, with most of the body unsent. The client
  // in c lives on, so the closing must come from dropping the response and not from destroying the
  // client.
  auto first = rt_.block_on([](std::shared_ptr<HttpClient> c, HttpRequest req) -> runtime::Task<std::size_t> {
    auto sent = co_await c->send(std::move(req));
    if (!sent) co_return 0;
    auto chunk = co_await sent->next_chunk();
    co_return chunk && *chunk ? (*chunk)->size() : 0;
  }(c, get(origin() + "/stall")));
  EXPECT_GT(first, 0u);
  EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }));
}

TEST_P(HttpClientTest, ALargeBodyArrivesWholeThroughASlowReader) {
  constexpr std::uint64_t size = 24u << 20;
  server_->route("/big", ScriptedResponse::generated(size));
  auto r = rt_.block_on([](std::shared_ptr<HttpClient> c, HttpRequest req) -> runtime::Task<std::expected<std::uint64_t, HttpError>> {
    auto sent = co_await c->send(std::move(req));
    if (!sent) co_return std::unexpected(sent.error());
    std::uint64_t total = 0;
    std::size_t largest = 0;
    for (int i = 0;; ++i) {
      // Four pauses of 50ms give the sender about 200ms in which to run ahead of the reader. After
      // that the body is read at full speed, so the transfer must also resume correctly.
      if (i < 4) co_await runtime::sleep_for(50ms);  // let the window fill so the transfer pauses
      auto chunk = co_await sent->next_chunk();
      if (!chunk) co_return std::unexpected(chunk.error());
      if (!*chunk) break;
      for (std::size_t k = 0; k < (*chunk)->size(); k += 65521) {
        // The expected byte depends on the position in the whole body, total + k, so lost,
        // repeated or reordered data shows up and not just damaged bytes.
        if (static_cast<std::uint8_t>((**chunk)[k]) != test_support::generated_byte(total + k)) {
          co_return std::unexpected(HttpError{HttpError::Kind::Protocol, "wrong byte", {}, 0});
        }
      }
      total += (*chunk)->size();
      largest = std::max(largest, (*chunk)->size());
    }
    // The reader never gets more than the window (plus one receive buffer) at once.
    if (largest > 6u << 20) co_return std::unexpected(HttpError{HttpError::Kind::Protocol, "unbounded buffer", {}, 0});
    co_return total;
  }(client(), get(origin() + "/big")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, size);
}

TEST(HttpClientHttp2, AnAbandonedStreamLeavesTheConnectionUsable) {
  runtime::Runtime rt(2);
  HttpServer server(pki(), true);
  ScriptedResponse stall = ScriptedResponse::generated(1 << 20);
  stall.stall_after = 1000;
  server.route("/stall", stall);
  server.route("/next", ScriptedResponse::text(200, "next"));
  auto client = *HttpClient::create(test_client_options());
  const std::string origin = server.origin("files.example.test");
  auto first = rt.block_on([](std::shared_ptr<HttpClient> c, HttpRequest req) -> runtime::Task<std::string> {
    auto sent = co_await c->send(std::move(req));
    if (!sent) co_return sent.error().message;
    // Reading one chunk makes sure that the stream is in the middle of its body when it is
    // dropped.
    auto chunk = co_await sent->next_chunk();
    co_return std::string(sent->http_version());
  }(client, get(origin + "/stall")));
  // If sending failed, the coroutine returned the error text instead, and this comparison prints
  // it.
  EXPECT_EQ(first, "2");
  // The same client is used on purpose: what the dropped stream left behind must not block or
  // corrupt the next request.
  auto next = rt.block_on(fetch_all(client, get(origin + "/next")));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->body, "next");
  EXPECT_EQ(next->version, "2");
}

TEST(HttpClientTls, AnUntrustedCertificateFails) {
  runtime::Runtime rt(2);
  HttpServer server(pki());
  server.route("/x", ScriptedResponse::text(200, "x"));
  // Filled in by hand so that the other CA takes the place of the usual test CA. The resolver
  // still lets loopback through, which leaves the certificate as the reason to fail.
  HttpClientOptions opts;
  opts.resolver = loopback_resolver();
  TestPki other = TestPki::create();
  opts.ca_file = other.ca_file();  // a CA that did not sign the server's certificate
  auto client = *HttpClient::create(opts);
  auto r = rt.block_on(fetch_all(client, get(server.origin("files.example.test") + "/x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::Tls) << r.error().message;
}

TEST(HttpClientTls, TheCertificateMustNameTheHost) {
  runtime::Runtime rt(2);
  HttpServer server(pki());
  server.route("/x", ScriptedResponse::text(200, "x"));
  HttpClientOptions opts = test_client_options(egress::Resolver(egress::ResolverConfig{
      .policy = [](const egress::IpAddress&) -> egress::AddressClass { return std::nullopt; },
      .lookup = [](const std::string&) -> std::expected<std::vector<egress::IpAddress>, std::error_code> {
        return std::vector<egress::IpAddress>{egress::IpAddress::v4(127, 0, 0, 1)};
      },
  }));
  auto client = *HttpClient::create(opts);
  auto r = rt.block_on(fetch_all(client, get("https://other.invalid-name.test:" + std::to_string(server.port()) + "/x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::Tls) << r.error().message;
}

}  // namespace
}  // namespace qen::fetcher::testing
