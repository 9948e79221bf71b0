#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "stores/allowed_hosts_store.h"
#include "tests/stores/store_test_env.h"

namespace qen::stores {
namespace {

using namespace testing;

class AllowedHosts : public StoreFileTest {
 protected:
  AllowedHosts() : StoreFileTest("qen-allowed-hosts-test", "allowed-hosts.json") {}
};

TEST_F(AllowedHosts, AMissingFileLoadsEmptyAndARemoveCreatesAnEmptyArray) {
  EXPECT_TRUE(load_allowed_hosts(store_)->empty());
  EXPECT_FALSE(fs::exists(path()));
  ASSERT_TRUE(remove_allowed_host_locked(store_, "a.example"));
  EXPECT_EQ(read_file(path()), "[]");
}

TEST_F(AllowedHosts, TheFileIsRewrittenSortedAndDistinctAtEveryChange) {
  write_file(path(), R"(["b.example", "a.example", "b.example"])");
  EXPECT_EQ(*load_allowed_hosts(store_), (std::set<std::string>{"a.example", "b.example"}));
  ASSERT_TRUE(add_allowed_host_locked(store_, "c.example"));
  EXPECT_EQ(read_file(path()), "[\n  \"a.example\",\n  \"b.example\",\n  \"c.example\"\n]");

  // Adding a host twice and removing one that is not there change nothing but are still written.
  ASSERT_TRUE(add_allowed_host_locked(store_, "c.example"));
  write_file(path(), R"(["c.example","a.example"])");
  ASSERT_TRUE(remove_allowed_host_locked(store_, "zzz.example"));
  EXPECT_EQ(read_file(path()), "[\n  \"a.example\",\n  \"c.example\"\n]");
  ASSERT_TRUE(remove_allowed_host_locked(store_, "a.example"));
  EXPECT_EQ(read_file(path()), "[\n  \"c.example\"\n]");
}

TEST_F(AllowedHosts, HostsAreComparedAsExactText) {
  ASSERT_TRUE(add_allowed_host_locked(store_, "Example.org"));
  ASSERT_TRUE(add_allowed_host_locked(store_, "example.org"));
  EXPECT_EQ(*load_allowed_hosts(store_), (std::set<std::string>{"Example.org", "example.org"}));
  ASSERT_TRUE(remove_allowed_host_locked(store_, "EXAMPLE.ORG"));
  EXPECT_EQ(load_allowed_hosts(store_)->size(), 2u);
}

TEST_F(AllowedHosts, AnInvalidFileIsCorruptForEveryOperationStaysUntouchedAndIsReportedOnStderr) {
  const char* contents[] = {R"({"hosts": []})", R"(["a.example", 1])", R"(["a.example", null])", "", "5"};
  for (const char* content : contents) {
    write_file(path(), content);
    ::testing::internal::CaptureStderr();
    auto loaded = load_allowed_hosts(store_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(loaded) << content;
    EXPECT_TRUE(loaded.error().is_corrupt()) << content;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    EXPECT_NE(err.find(path().string() + " is not valid"), std::string::npos) << err;

    ::testing::internal::CaptureStderr();
    auto added = add_allowed_host_locked(store_, "b.example");
    auto removed = remove_allowed_host_locked(store_, "a.example");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // their callers report these
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().is_corrupt());
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().is_corrupt());
    EXPECT_EQ(read_file(path()), content);
    EXPECT_EQ(test_support::dir_entries(dir_.path()), std::vector<std::string>{"allowed-hosts.json"});
  }
}

TEST_F(AllowedHosts, AnUnreadableFileIsAnIoErrorAndIsReportedOnStderr) {
  fs::create_directory(path());  // reading a directory fails
  ::testing::internal::CaptureStderr();
  auto loaded = load_allowed_hosts(store_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().is_io());
  EXPECT_NE(err.find("could not read or write " + path().string()), std::string::npos) << err;
  EXPECT_FALSE(add_allowed_host_locked(store_, "a.example"));
}

TEST_F(AllowedHosts, ConcurrentAddsAndRemovesLoseNoChange) {
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  // Every thread adds its hosts and removes a host that another thread's seed put there.
  std::set<std::string> seeded;
  for (int t = 0; t < kThreads; ++t) seeded.insert("seed-" + std::to_string(t) + ".example");
  for (const auto& h : seeded) ASSERT_TRUE(add_allowed_host_locked(store_, h));

  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i)
        if (!add_allowed_host_locked(store_, "t" + std::to_string(t) + "-" + std::to_string(i) + ".example"))
          ++failures;
      if (!remove_allowed_host_locked(store_, "seed-" + std::to_string((t + 1) % kThreads) + ".example"))
        ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  const auto hosts = *load_allowed_hosts(store_);
  EXPECT_EQ(hosts.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& h : seeded) EXPECT_FALSE(hosts.contains(h)) << h;
}

}  // namespace
}  // namespace qen::stores
