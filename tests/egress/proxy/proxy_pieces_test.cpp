// The proxy's pure pieces: fixed answers, the credential, head parsing, ports, the forwarded head and the
// byte accounting of a permit.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "egress/proxy/credential.h"
#include "egress/proxy/forward_head.h"
#include "egress/proxy/proxy_state.h"
#include "egress/proxy/proxy_status.h"
#include "egress/proxy/request_head.h"

namespace qen::proxy {
namespace {

TEST(ProxyStatusAnswers, AreTheFixedTextsByteForByte) {
  const std::string tail = "Content-Length: 0\r\nConnection: close\r\n\r\n";
  struct Case {
    ProxyStatus status;
    std::string text;
  };
  const Case cases[] = {
      {ProxyStatus::BadRequest, "HTTP/1.1 400 Bad Request\r\n" + tail},
      {ProxyStatus::ProxyAuthenticationRequired,
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"qen\"\r\n" + tail},
      {ProxyStatus::Forbidden, "HTTP/1.1 403 Forbidden\r\n" + tail},
      {ProxyStatus::MethodNotAllowed, "HTTP/1.1 405 Method Not Allowed\r\n" + tail},
      {ProxyStatus::RequestTimeout, "HTTP/1.1 408 Request Timeout\r\n" + tail},
      {ProxyStatus::HeaderFieldsTooLarge, "HTTP/1.1 431 Request Header Fields Too Large\r\n" + tail},
      {ProxyStatus::BadGateway, "HTTP/1.1 502 Bad Gateway\r\n" + tail},
      {ProxyStatus::ServiceUnavailable, "HTTP/1.1 503 Service Unavailable\r\n" + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_status_response(c.status), c.text);
}

TEST(ProxyCredentialTest, FreshPasswordIsSixtyFourLowercaseHexDigitsAndHeaderIsItsBasicForm) {
  const auto a = new_proxy_credential();
  const auto b = new_proxy_credential();
  ASSERT_EQ(a.password.size(), 64u);
  for (char c : a.password) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  EXPECT_NE(a.password, b.password);
  // Known Base64 of a fixed text.
  EXPECT_EQ(credential_from_password("secret").header, "Basic cWVuOnNlY3JldA==");
  EXPECT_EQ(a.header.substr(0, 6), "Basic ");
  EXPECT_EQ(a.header.size(), 6u + 92u);  // Base64 of 68 bytes
}

TEST(ProxyCredentialTest, MatchesOnlyTheExactHeader) {
  const auto cred = credential_from_password("secret");
  EXPECT_TRUE(credential_matches(cred, std::string_view("Basic cWVuOnNlY3JldA==")));
  EXPECT_FALSE(credential_matches(cred, std::nullopt));
  EXPECT_FALSE(credential_matches(cred, std::string_view("")));
  EXPECT_FALSE(credential_matches(cred, std::string_view("basic cWVuOnNlY3JldA==")));  // scheme word's case
  EXPECT_FALSE(credential_matches(cred, std::string_view("Basic  cWVuOnNlY3JldA=")));  // same length, differs
  EXPECT_FALSE(credential_matches(cred, std::string_view("Basic cWVuOnNlY3JldA")));
  EXPECT_FALSE(credential_matches(cred, std::string_view("Basic cWVuOnNlY3JldA==x")));
}

TEST(RequestHeadParse, CompleteHeadCarriesFieldsInOrderAndLeftover) {
  auto r = parse_request_head(
      "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\nproxy-authorization: Basic x\r\nX-A: 1\r\n\r\n\x16\x03\x01");
  auto* head = std::get_if<RequestHead>(&r);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->method, "CONNECT");
  EXPECT_EQ(head->target, "a.test:443");
  EXPECT_EQ(head->minor_version, 1u);
  ASSERT_EQ(head->headers.size(), 3u);
  EXPECT_EQ(head->headers[1].first, "proxy-authorization");
  EXPECT_EQ(head->leftover, "\x16\x03\x01");
  EXPECT_EQ(head_header(*head, "Proxy-Authorization"), std::optional<std::string_view>("Basic x"));
  EXPECT_EQ(head_header(*head, "x-b"), std::nullopt);
}

TEST(RequestHeadParse, FirstOfRepeatedHeadersIsFound) {
  auto r = parse_request_head("GET http://a.test/ HTTP/1.0\r\nX-A: one\r\nx-a: two\r\n\r\n");
  auto* head = std::get_if<RequestHead>(&r);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->minor_version, 0u);
  EXPECT_EQ(head_header(*head, "X-a"), std::optional<std::string_view>("one"));
}

std::string head_with_headers(int n) {
  std::string s = "GET http://a.test/ HTTP/1.1\r\n";
  for (int i = 0; i < n; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
  return s + "\r\n";
}

TEST(RequestHeadParse, OutcomesTable) {
  struct Case {
    const char* name;
    std::string input;
    int expect;  // -1 incomplete, 0 complete, else the status code
  };
  const Case cases[] = {
      {"empty", "", -1},
      {"partial line", "GET http://a.test/ HT", -1},
      {"no blank line", "GET http://a.test/ HTTP/1.1\r\nHost: a\r\n", -1},
      {"64 headers", head_with_headers(64), 0},
      {"65 headers", head_with_headers(65), 431},
      {"70 headers", head_with_headers(70), 431},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400},
      {"missing target", "GET  HTTP/1.1\r\n\r\n", 400},
      {"bad version", "GET http://a.test/ HTTP/2.0\r\n\r\n", 400},
      {"space in name", "GET http://a.test/ HTTP/1.1\r\nBad Name: v\r\n\r\n", 400},
      {"value not utf-8", "GET http://a.test/ HTTP/1.1\r\nX-A: \xff\xfe\r\n\r\n", 400},
      {"value utf-8", "GET http://a.test/ HTTP/1.1\r\nX-A: caf\xc3\xa9\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    auto r = parse_request_head(c.input);
    int got = std::holds_alternative<HeadIncomplete>(r) ? -1
              : std::holds_alternative<RequestHead>(r) ? 0
                                                       : proxy_status_code(std::get<ProxyStatus>(r));
    EXPECT_EQ(got, c.expect) << c.name;
  }
}

TEST(ParsePort, Table) {
  struct Case {
    std::string_view authority;
    bool ok;
    std::string_view host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"a.test:443", true, "a.test", 443},
      {"a.test:0", true, "a.test", 0},
      {"a.test:65535", true, "a.test", 65535},
      {"[2001:db8::1]:443", true, "[2001:db8::1]", 443},
      {"a.test:65536", false, {}, 0},
      {"a.test:0443", false, {}, 0},
      {"a.test:", false, {}, 0},
      {"a.test", false, {}, 0},
      {"a.test:+443", false, {}, 0},
      {"a.test:44a", false, {}, 0},
      {"[2001:db8::1]", false, {}, 0},
      {"a.test:999999", false, {}, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_port(c.authority);
    EXPECT_EQ(r.has_value(), c.ok) << c.authority;
    if (r && c.ok) {
      EXPECT_EQ(r->first, c.host) << c.authority;
      EXPECT_EQ(r->second, c.port) << c.authority;
    }
  }
}

RequestHead head_of(std::string_view text) { return std::get<RequestHead>(parse_request_head(text)); }

TEST(ForwardCheck, MethodBodyAndScheme) {
  EXPECT_EQ(check_forward_request(head_of("GET http://a/ HTTP/1.1\r\n\r\n"), "http"), std::nullopt);
  EXPECT_EQ(check_forward_request(head_of("HEAD http://a/ HTTP/1.1\r\n\r\n"), "http"), std::nullopt);
  EXPECT_EQ(check_forward_request(head_of("POST http://a/ HTTP/1.1\r\n\r\n"), "http"), ProxyStatus::MethodNotAllowed);
  EXPECT_EQ(check_forward_request(head_of("get http://a/ HTTP/1.1\r\n\r\n"), "http"), ProxyStatus::MethodNotAllowed);
  EXPECT_EQ(check_forward_request(head_of("GET http://a/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), "http"),
            ProxyStatus::BadRequest);
  EXPECT_EQ(check_forward_request(head_of("GET http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"), "http"),
            ProxyStatus::BadRequest);
  EXPECT_EQ(check_forward_request(head_of("GET https://a/ HTTP/1.1\r\n\r\n"), "https"), ProxyStatus::BadRequest);
}

TEST(ForwardHead, DropsHopByHopAndConnectionListedHeadersAndEndsWithConnectionClose) {
  const auto head = head_of(
      "GET http://a.test/x?y HTTP/1.1\r\n"
      "Host: evil.test\r\n"
      "Proxy-Authorization: Basic abc\r\n"
      "Connection: keep-alive, X-Custom\r\n"
      "Keep-Alive: timeout=5\r\n"
      "X-Custom: secret\r\n"
      "Accept: */*\r\n"
      "Proxy-Connection: keep-alive\r\n"
      "TE: trailers\r\n"
      "Upgrade: h2c\r\n"
      "Trailer: X\r\n"
      "User-Agent: test\r\n"
      "\r\n");
  EXPECT_EQ(forward_http_request(head, "/x?y", "a.test"),
            "GET /x?y HTTP/1.1\r\nHost: a.test\r\nAccept: */*\r\nUser-Agent: test\r\nConnection: close\r\n\r\n");
}

TEST(ForwardHead, ConnectionItemsAreTrimmedAndLowercased) {
  const auto head = head_of("GET http://a/ HTTP/1.1\r\nConnection: close\r\nConnection:  X-One ,x-TWO\r\n\r\n");
  const auto names = hop_by_hop_names(head);
  EXPECT_TRUE(names.contains("x-one"));
  EXPECT_TRUE(names.contains("x-two"));
  EXPECT_TRUE(names.contains("close"));
  EXPECT_TRUE(is_connection_header("CoNnEcTiOn"));
  EXPECT_FALSE(is_connection_header("proxy-connection"));
}

TEST(PermitAccounting, BudgetExceededSetsTheFlagAndCapStopsOneConnection) {
  ProxyUsage usage(std::optional<std::uint64_t>(100), 60, std::nullopt);
  egress::NetLog log;
  auto a = try_acquire_connection(usage, egress::Admission(log, "a.test", egress::NetLogDecision::Allowed,
                                                           egress::NetLogPurpose::Taxonomy));
  auto b = try_acquire_connection(usage, egress::Admission(log, "b.test", egress::NetLogDecision::Allowed,
                                                           egress::NetLogPurpose::Taxonomy));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->account_bytes(60), Accounting::Continue);  // at the cap is still allowed
  EXPECT_EQ(a->account_bytes(1), Accounting::Stop);       // past the cap
  EXPECT_FALSE(usage.budget_exceeded.load());
  EXPECT_EQ(b->account_bytes(39), Accounting::Continue);  // 100 relayed: budget reached, not exceeded
  EXPECT_FALSE(usage.budget_exceeded.load());
  EXPECT_EQ(b->account_bytes(1), Accounting::Stop);
  EXPECT_TRUE(usage.budget_exceeded.load());
  EXPECT_EQ(usage.relayed(), 101u);
  // No slot once exceeded; the refused slot's admission is published with no bytes.
  EXPECT_EQ(try_acquire_connection(usage, egress::Admission(log, "c.test", egress::NetLogDecision::Allowed,
                                                            egress::NetLogPurpose::Taxonomy)),
            nullptr);
  const auto entries = log.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].host, egress::NetLogHost(std::string("c.test")));
  EXPECT_EQ(entries[0].bytes, std::nullopt);
}

TEST(PermitAccounting, ConnectionLimitAndSaturation) {
  ProxyUsage usage(std::nullopt, UINT64_MAX, std::optional<std::uint32_t>(1));
  egress::NetLog log;
  auto a = try_acquire_connection(usage, egress::Admission(log, "a.test", egress::NetLogDecision::Allowed,
                                                           egress::NetLogPurpose::Taxonomy));
  ASSERT_TRUE(a);
  EXPECT_EQ(try_acquire_connection(usage, egress::Admission(log, "b.test", egress::NetLogDecision::Allowed,
                                                            egress::NetLogPurpose::Taxonomy)),
            nullptr);
  EXPECT_EQ(a->account_bytes(UINT64_MAX - 1), Accounting::Continue);
  EXPECT_EQ(a->account_bytes(10), Accounting::Continue);  // saturates, cap is the maximum
  EXPECT_EQ(usage.relayed(), UINT64_MAX);
  a->relay_add_bytes(5);
  a->mark_refused();
  a.reset();
  const auto entries = log.snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].bytes, std::optional<std::uint64_t>(5));
  EXPECT_EQ(entries[1].decision, egress::NetLogDecision::Refused);
}

}  // namespace
}  // namespace qen::proxy
