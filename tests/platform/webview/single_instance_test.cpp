/*
 * Tests how a later start of an application hands its arguments to the running one, from the
 * message bytes up to real sockets. The message tests need no file system; the others share a
 * fixture that points the XDG variables at a temporary directory. Claiming tests first take the
 * instance and keep the result alive, since it holds the lock and the listener, then claim again
 * or connect by hand. serve_one plays the running application's side.
 */
#include "platform/webview/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qen::webview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------------
// The handover message

TEST(Handover, RoundTripsArgumentsAndDirectoryByteForByte) {
  // The third case holds an empty argument, bytes that are not UTF-8 and an embedded NUL. Its
  // length of 15 is given because a plain literal would end at the NUL.
  const std::vector<Handover> cases = {
      {{}, ""},
      {{"/usr/bin/qen"}, "/home/u"},
      {{"/usr/bin/qen", "report one.xbri", "", std::string("nul\0and\nnewline", 15), "\xff\xfe not utf-8"},
       "/tmp/dir with spaces"},
  };
  for (const auto& h : cases) {
    const std::string bytes = encode_handover(h);
    Handover out;
    ASSERT_EQ(decode_handover(bytes, out), DecodeStatus::Complete);
    EXPECT_EQ(out, h);
    // Every proper prefix is still coming.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      Handover partial;
      // The range starts at n = 0, so empty input also counts as incomplete, not as malformed.
      EXPECT_EQ(decode_handover(std::string_view(bytes).substr(0, n), partial), DecodeStatus::Incomplete)
          << n;
    }
  }
}

TEST(Handover, MalformedMessagesAreRefused) {
  const std::string good = encode_handover({{"a"}, "/"});
  // Builds a header alone: the magic, then the field count with its low byte first. 70000 is
  // 0x11170 and gives the bytes 70 11 01 00.
  auto with_count = [](std::uint32_t count) {
    std::string s = "QENI";
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((count >> (8 * i)) & 0xff));
    return s;
  };
  // Several of these are also too short to be complete, and must still give Malformed, or a reader
  // would wait for more data. The overlong field declares 0x7fffffff bytes and sends none, so its
  // length alone has to be refused.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"wrong magic", "QENX" + good.substr(4)},
      {"wrong start", "xQENI"},
      {"trailing byte", good + "x"},
      {"no fields", with_count(0)},
      {"too many fields", with_count(70000)},
      {"field longer than the limit", with_count(1) + std::string("\xff\xff\xff\x7f", 4)},
      {"whole message too large", with_count(1) + std::string(kMaxHandoverBytes + 1, 'x')},
  };
  for (const auto& [what, bytes] : cases) {
    Handover out;
    EXPECT_EQ(decode_handover(bytes, out), DecodeStatus::Malformed) << what;
  }
}

// ---------------------------------------------------------------------------------------------------
// The private directory

class InstanceDir : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "run");
    // The tests change all three; each goes back to its value at the end of the test.
    env_.set("XDG_CACHE_HOME", std::getenv("XDG_CACHE_HOME"));
    env_.set("HOME", std::getenv("HOME"));
    env_.set("XDG_RUNTIME_DIR", (base_ / "run").string());
  }
  static mode_t mode_of(const fs::path& p) {
    // lstat reports on the path itself, not on a link's target. The mask keeps the setuid, setgid
    // and sticky bits, so comparing with 0700 checks that they are clear too.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  test_support::TempDir dir_{"qen-instance"};
  // Initialised from dir_, which therefore has to be declared first.
  fs::path base_ = dir_.path();
  test_support::ScopedEnv env_;
};

TEST_F(InstanceDir, IsCreatedPrivateBelowTheRuntimeDirectory) {
  auto dir = instance_directory("report.dorla.viewer");
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, base_ / "run" / "report.dorla.viewer");
  EXPECT_EQ(mode_of(*dir), 0700u);
  // A wider mode left by someone is narrowed.
  fs::permissions(*dir, fs::perms::all);
  ASSERT_TRUE(instance_directory("report.dorla.viewer"));
  EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST_F(InstanceDir, FallsBackToTheCacheDirectoryWithoutARuntimeDirectory) {
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_CACHE_HOME", (base_ / "cache").c_str(), 1);
  // SetUp makes only the run directory, so base_/cache does not exist before this call.
  auto dir = instance_directory("app");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, base_ / "cache" / "app");
  ::setenv("XDG_RUNTIME_DIR", "relative/path", 1);  // not absolute: ignored, as the XDG base-directory rules ask
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("HOME", (base_ / "home").c_str(), 1);
  dir = instance_directory("app");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, base_ / "home" / ".cache" / "app");
}

TEST_F(InstanceDir, LinksOtherOwnersAndBadNamesAreRefused) {
  fs::create_directories(base_ / "elsewhere");
  // The target is an ordinary directory made by the same user, which leaves the link as the only
  // reason to refuse.
  fs::create_directory_symlink(base_ / "elsewhere", base_ / "run" / "linked");
  auto linked = instance_directory("linked");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().error, InstanceError::Directory);
  // Joined to the base, the first two would name the base itself, the third its parent and the
  // last a nested path.
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(instance_directory(bad)) << bad;
  // Only root can give a directory away, so other users skip this part.
  if (::geteuid() == 0) {
    fs::create_directories(base_ / "run" / "theirs");
    ASSERT_EQ(::chown((base_ / "run" / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(instance_directory("theirs"));
  }
}

// ---------------------------------------------------------------------------------------------------
// Claiming the instance

// The primary's side as the application runs it: accept, read until complete.
std::optional<Handover> serve_one(int listener, std::chrono::milliseconds patience) {
  // The deadline bounds the wait for a connection. An accept that yields nothing is tried again
  // after a millisecond, and so is a read that leaves the message incomplete.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto conn = HandoverConnection::accept(listener)) {
      for (;;) {
        const auto status = conn->read_available();
        if (status == DecodeStatus::Complete) return conn->handover();
        if (status == DecodeStatus::Malformed) return std::nullopt;
        std::this_thread::sleep_for(1ms);
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

TEST_F(InstanceDir, TheFirstListensAndALaterStartHandsOver) {
  auto dir = instance_directory("app");
  ASSERT_TRUE(dir);
  auto first = claim_instance(*dir, {{"qen"}, "/"}, 1s);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(std::holds_alternative<PrimaryInstance>(*first));
  const int listener = std::get<PrimaryInstance>(*first).listener.get();

  std::optional<Handover> got;
  // The claim below needs someone to answer it, so the listening side runs on its own thread.
  std::thread server([&] { got = serve_one(listener, 10s); });
  const Handover second{{"qen", "report.xbri"}, "/work"};
  auto claim = claim_instance(*dir, second, 5s);
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a joinable
  // thread would end the program.
  server.join();
  ASSERT_TRUE(claim) << claim.error().text();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*claim));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, second);
}

TEST_F(InstanceDir, ALockHolderThatNeverListensIsReportedUnreachable) {
  auto dir = instance_directory("app");
  ASSERT_TRUE(dir);
  auto first = claim_instance(*dir, {{"qen"}, "/"}, 1s);
  ASSERT_TRUE(first);
  // Keep the lock but stop listening.
  std::get<PrimaryInstance>(*first).listener.reset();
  // The lock is still held through first, so this claim can neither become primary nor connect.
  // The short timeout keeps the test quick.
  auto claim = claim_instance(*dir, {{"qen"}, "/"}, 200ms);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().error, InstanceError::Unreachable);
}

TEST_F(InstanceDir, AnEndedInstanceLeavesItsSocketToTheNext) {
  auto dir = instance_directory("app");
  ASSERT_TRUE(dir);
  {
    auto first = claim_instance(*dir, {{"qen"}, "/"}, 1s);
    ASSERT_TRUE(first);
  }  // lock and listener closed, the socket file stays
  // Closing a Unix socket does not remove its path. The next claim must therefore get past a
  // leftover file that nobody listens on.
  ASSERT_TRUE(fs::exists(*dir / std::string(kSocketFileName)));
  auto next = claim_instance(*dir, {{"qen"}, "/"}, 1s);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_TRUE(std::holds_alternative<PrimaryInstance>(*next));
}

TEST_F(InstanceDir, APeerOfAnotherUserIsNotListenedTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // A directory the other user may enter (below the test's private one, opened for passing through), so
  // that only the peer check stands in the way.
  fs::permissions(base_, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
  const fs::path open_dir = base_ / "open";
  fs::create_directories(open_dir);
  fs::permissions(open_dir, fs::perms::all);
  auto first = claim_instance(open_dir, {{"qen"}, "/"}, 1s);
  ASSERT_TRUE(first);
  // On Linux, connecting needs write permission on the socket file.
  fs::permissions(open_dir / std::string(kSocketFileName), fs::perms::all);
  const int listener = std::get<PrimaryInstance>(*first).listener.get();

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child leaves through _exit so that it runs none of the parent's destructors or test
  // reporting. Its code names the step that failed: 3 for switching user, 4 connect, 5 write, 6 an
  // unexpected answer.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (open_dir / std::string(kSocketFileName)).string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // This succeeds before the parent accepts, since the kernel queues the connection.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    const std::string msg = encode_handover({{"intruder"}, "/"});
    if (::write(fd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) ::_exit(5);
    ::shutdown(fd, SHUT_WR);
    (void)!::write(ready[1], "x", 1);
    char ack;
    ::_exit(::read(fd, &ack, 1) <= 0 ? 0 : 6);  // closed (or reset) without an acknowledgement
  }
  ::close(ready[1]);
  // Waits until the message has been sent. With the parent's write end closed, a child that dies
  // early gives end of file here, not a hang.
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // The pending connection is taken and closed: nothing is handed out.
  EXPECT_FALSE(HandoverConnection::accept(listener));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The opposite case: both ends belong to this process, so the user check has to pass.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_TRUE(peer_is_same_user(pair[0]));
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace qen::webview
