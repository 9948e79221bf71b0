// The parser against the table that Node's WHATWG `URL` produced (make_url_table.mjs beside this file).

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "url/url.h"

namespace qen::url {
namespace {

std::string kind_name(HostKind k) {
  switch (k) {
    case HostKind::None: return "none";
    case HostKind::Domain: return "domain";
    case HostKind::Ipv4: return "ipv4";
    case HostKind::Ipv6: return "ipv6";
    case HostKind::Opaque: return "opaque";
  }
  return "?";
}

nlohmann::json load_table() {
  std::ifstream in(QEN_URL_TABLE);
  EXPECT_TRUE(in) << "cannot open " << QEN_URL_TABLE;
  return nlohmann::json::parse(in);
}

// Rows where Node 20's URL (ada) is more lenient than UTS-46 as ICU implements it, which the URL Standard
// follows: an "xn--" label that decodes to ASCII only is an error (UTS-46 since Unicode 15.1), and a
// label with right-to-left characters must start with a strong character (the Bidi rule). Both hosts are
// refused here; the test checks that answer instead of Node's.
const std::set<std::string> kStricterThanNode = {"http://xn--abc-/", "http://1\xD7\x90/"};

TEST(UrlTable, EveryRowMatchesNode) {
  const auto table = load_table();
  ASSERT_TRUE(table.is_array());
  ASSERT_GT(table.size(), 300u);
  for (const auto& row : table) {
    const std::string input = row.at("input");
    SCOPED_TRACE("input: " + nlohmann::json(input).dump() +
                 (row.contains("base") ? " base: " + row.at("base").dump() : std::string()));
    std::expected<Url, UrlError> got;
    if (row.contains("base")) {
      auto base = parse(row.at("base").get<std::string>());
      ASSERT_TRUE(base) << "the base must parse";
      got = parse(input, *base);
    } else {
      got = parse(input);
    }
    if (kStricterThanNode.contains(input) && !row.contains("base")) {
      EXPECT_FALSE(got) << "expected this parser's stricter IDNA answer";
      EXPECT_EQ(got.error(), UrlError::InvalidDomain);
      continue;
    }
    if (row.value("failure", false)) {
      EXPECT_FALSE(got) << "expected failure, got " << (got ? got->href() : "");
      continue;
    }
    if (!got) {
      ADD_FAILURE() << "expected " << row.at("href").get<std::string>() << ", got error "
                    << to_string(got.error());
      continue;
    }
    const Url& u = *got;
    EXPECT_EQ(u.href(), row.at("href").get<std::string>());
    EXPECT_EQ(u.scheme() + ":", row.at("protocol").get<std::string>());
    EXPECT_EQ(u.username(), row.at("username").get<std::string>());
    EXPECT_EQ(u.password(), row.at("password").get<std::string>());
    EXPECT_EQ(u.hostname(), row.at("hostname").get<std::string>());
    EXPECT_EQ(u.port() ? std::to_string(*u.port()) : "", row.at("port").get<std::string>());
    EXPECT_EQ(u.pathname(), row.at("pathname").get<std::string>());
    EXPECT_EQ(u.search(), row.at("search").get<std::string>());
    EXPECT_EQ(u.hash(), row.at("hash").get<std::string>());
    EXPECT_EQ(kind_name(u.host_kind()), row.at("hostKind").get<std::string>());
    // A serialised URL parses back to itself.
    auto again = parse(u.href());
    ASSERT_TRUE(again) << u.href();
    EXPECT_EQ(again->href(), u.href());
  }
}

}  // namespace
}  // namespace qen::url
