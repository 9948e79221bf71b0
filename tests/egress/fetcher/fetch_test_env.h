#pragma once
// What the fetcher tests share: a runtime, the test PKI, loopback servers reachable under names in
// ".example.test", and resolvers that map those names to 127.0.0.1 (one lets loopback through, the other
// keeps the product's address policy).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "egress/fetcher/fetcher.h"
#include "egress/net_log.h"
#include "egress/resolver.h"
#include "platform/runtime/runtime.h"
#include "tests/support/http_server/http_server.h"
#include "url/url.h"

namespace qen::fetcher::testing {

namespace fs = std::filesystem;
using test_support::HttpServer;
using test_support::ScriptedResponse;
using test_support::TestPki;

inline const TestPki& pki() {
  static const TestPki p = TestPki::create();
  return p;
}

// Names under ".example.test" resolve to `address`; everything else fails to resolve.
inline egress::NameLookup test_lookup(egress::IpAddress address = egress::IpAddress::v4(127, 0, 0, 1)) {
  return [address](const std::string& host) -> std::expected<std::vector<egress::IpAddress>, std::error_code> {
    if (host == "example.test" || host.ends_with(".example.test")) return std::vector<egress::IpAddress>{address};
    return std::unexpected(std::make_error_code(std::errc::host_unreachable));
  };
}

// The test resolver: 127.0.0.1 is let through, every other address is judged as the product does.
inline egress::Resolver loopback_resolver(egress::IpAddress address = egress::IpAddress::v4(127, 0, 0, 1)) {
  return egress::Resolver(egress::ResolverConfig{
      .policy = [](const egress::IpAddress& a) -> egress::AddressClass {
        if (a == egress::IpAddress::v4(127, 0, 0, 1) || a == egress::IpAddress::v4(127, 0, 0, 2)) return std::nullopt;
        return egress::classify_ip(a);
      },
      .lookup = test_lookup(address),
  });
}

// The product's address policy over the test lookup: the loopback answer is refused.
inline egress::Resolver product_policy_resolver() {
  return egress::Resolver(egress::ResolverConfig{.policy = {}, .lookup = test_lookup()});
}

inline HttpClientOptions test_client_options(egress::Resolver resolver = loopback_resolver()) {
  HttpClientOptions o;
  o.resolver = std::move(resolver);
  o.ca_file = pki().ca_file();
  return o;
}

inline url::Url parse_url(const std::string& text) {
  auto u = url::parse(text);
  if (!u) throw std::runtime_error("bad test URL: " + text);
  return *u;
}

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qen-fetcher-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Names of the directory's entries, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::path path_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// Waits (briefly) until `pred` holds; for effects that reach another thread a moment later.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Sets environment variables for the life of the object.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace qen::fetcher::testing
