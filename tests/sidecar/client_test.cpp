/*
 * Runs the sidecar calls against a real child process that plays a script. A test writes the
 * steps, launches the process, blocks on the call and then checks the result, the files the
 * process left in root_ and that the process is gone. The script must be in place before the
 * launch. A call takes over the process object, so the helpers note the pid first. The last two
 * tests use run_sidecar, which does the launch itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sidecar/client.h"
#include "sidecar/line_reader.h"
#include "tests/sidecar/fake_sidecar_fixture.h"

namespace qen::sidecar::testing {
namespace {

using contracts::ProgressParamsStep;
using Kind = SidecarError::Kind;

// The line feed is part of the reply because one line is one message. Cases about line endings
// therefore write their own text.
const std::string kHashReply = R"({"jsonrpc":"2.0","id":1,"result":{"reportPackageHash":"AbCd0123+/==wxyz"}})"
                               "\n";
// Has no id member, which is what makes it a notification. The same message with an id is refused
// in the test of broken exchanges.
std::string progress_line(std::string_view step) {
  return R"({"jsonrpc":"2.0","method":"progress","params":{"step":")" + std::string(step) + "\"}}\n";
}
// Adds no line feed of its own, so a script can send half a line or an unfinished last one.
nlohmann::json write(std::string text) { return {{"do", "write"}, {"text", std::move(text)}}; }
// The inner braces hold a string and a value, which nlohmann turns into an object member. With a
// single pair of braces this would be an array of two strings.
const nlohmann::json kRead = {{"do", "read_request"}};
// Keeps the process alive without output. A script that ends with this step makes the call stop a
// running process; without it the process could simply have exited by itself.
const nlohmann::json kSilent = {{"do", "silent"}};

class SidecarCall : public FakeSidecar {
 protected:
  SidecarResult<contracts::HashResult> hash(const nlohmann::json& steps,
                                            runtime::CancellationToken cancel = {},
                                            SidecarProgress progress = {},
                                            SidecarMode mode = SidecarMode::offline()) {
    script(steps);
    auto p = launch(mode);
    // Must come before the move below, after which p no longer owns the process. expect_stopped
    // depends on this value.
    pid_ = p.pid();
    return rt_.block_on(sidecar_call_hash(std::move(p), contracts::HashParams{"/jobs/1/input.zip"},
                                          std::move(cancel), std::move(progress)));
  }
  SidecarResult<contracts::DetectResult> detect(const nlohmann::json& steps) {
    script(steps);
    auto p = launch();
    pid_ = p.pid();
    return rt_.block_on(sidecar_call_detect(
        std::move(p), contracts::DetectParams{contracts::InspectResultKind::Package, "/in.zip", "r.xhtml"},
        {}));
  }
  // Every call ends with the process stopped and reaped.
  void expect_stopped() { EXPECT_TRUE(process_absent(pid_)); }

  pid_t pid_ = -1;
};

TEST_F(SidecarCall, WritesOneRequestLineClosesInputAndReturnsTheResult) {
  auto r = hash({kRead, write(kHashReply), kSilent});
  ASSERT_TRUE(r.has_value()) << to_string(r.error().kind);
  EXPECT_EQ(r->report_package_hash.str(), "AbCd0123+/==wxyz");
  // Compared as bytes, including the member order and the single line feed at the end, so a change
  // in how requests are serialised fails here.
  EXPECT_EQ(read_file(root_ / "fake-request.txt"),
            R"({"method":"hash","id":1,"jsonrpc":"2.0","params":{"path":"/jobs/1/input.zip"}})"
            "\n");
  auto after = nlohmann::json::parse(read_file(root_ / "fake-after-request.json"));
  EXPECT_EQ(after["ended"], true);  // standard input was closed after the one line
  EXPECT_EQ(after["rest"], "");
  expect_stopped();
}

TEST_F(SidecarCall, ProgressNotificationsReachTheCallbackInOrderBeforeTheResult) {
  std::vector<ProgressParamsStep> steps;
  // The reply comes last in the script, so the result can only be returned after the three
  // notifications have been read. The callback must see them in the order written.
  auto r = hash({kRead, write(progress_line("loadingReport")), write(progress_line("loadingTaxonomy")),
                 write(progress_line("buildingViewer")), write(kHashReply)},
                {}, [&](ProgressParamsStep s) { steps.push_back(s); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(steps, (std::vector<ProgressParamsStep>{ProgressParamsStep::LoadingReport,
                                                    ProgressParamsStep::LoadingTaxonomy,
                                                    ProgressParamsStep::BuildingViewer}));
}

// An exchange that throws must not leave the call waiting for a cancellation that never comes. A watchdog
// turns such a hang into a failure: it cancels only if the call has not returned long after it should.
TEST_F(SidecarCall, ProgressCallbackThatThrowsIsAProtocolErrorAndStopsTheProcess) {
  // Copies of a token share their state, so cancelling this one reaches the copy given to the
  // call. If that happens the result is cancelled and not protocol, and the comparison below fails
  // instead of the test hanging.
  runtime::CancellationToken watchdog;
  std::mutex mutex;
  std::condition_variable returned_cv;
  bool returned = false;
  std::thread guard([&] {
    std::unique_lock lock(mutex);
    // The form with a predicate ignores spurious wake-ups and also works if the flag was set
    // before the wait began. It gives false only when the 60 seconds pass with the flag still
    // unset.
    if (!returned_cv.wait_for(lock, 60s, [&] { return returned; })) watchdog.cancel();
  });
  int calls = 0;
  auto r = hash({{{"do", "grandchild"}},
                 kRead,
                 write(progress_line("loadingReport")),
                 write(progress_line("loadingTaxonomy")),
                 kSilent},
                watchdog, [&](ProgressParamsStep) {
                  ++calls;
                  throw std::runtime_error("the progress sink failed");
                });
  {
    // Setting the flag under the mutex closes the gap between the guard's check and its sleep;
    // otherwise the notification could be lost in between.
    std::lock_guard lock(mutex);
    returned = true;
  }
  returned_cv.notify_all();
  // Must come before the first ASSERT, which returns from the test when it fails. Destroying a
  // thread that is still joinable ends the whole program.
  guard.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SidecarError::protocol()) << to_string(r.error().kind);
  EXPECT_EQ(calls, 1);  // nothing is read after the failure
  expect_stopped();
  const pid_t grandchild = std::stoi(read_file(root_ / "grandchild.pid"));
  // The grandchild is not our child, so someone else reaps it and its end can come a little later.
  // That is why this polls, while the direct child is checked at once.
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

// These replies differ in form but carry the same result. The id must be an integer but is not
// compared with the request's 1, so 7 is accepted. The last case has no line feed: the end of
// output completes the line.
TEST_F(SidecarCall, AcceptedReplyForms) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"crlf ending", R"({"jsonrpc":"2.0","id":1,"result":{"reportPackageHash":"AbCd0123+/==wxyz"}})"
                      "\r\n"},
      {"other id", R"({"jsonrpc":"2.0","id":7,"result":{"reportPackageHash":"AbCd0123+/==wxyz"}})"
                   "\n"},
      {"whitespace around the value",
       " \t{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"reportPackageHash\":"
       "\"AbCd0123+/==wxyz\"}} \n"},
      {"last line without line feed",
       R"({"id":1,"result":{"reportPackageHash":"AbCd0123+/==wxyz"},"jsonrpc":"2.0"})"},
  };
  for (const auto& [name, line] : cases) {
    auto r = hash({kRead, write(line)});
    EXPECT_TRUE(r.has_value()) << name;
  }
}

TEST_F(SidecarCall, ErrorReplyIsRpcWithTheGeneratorsCode) {
  // The result keeps the errorCode from data. The number -32000 and the message text play no part
  // in the comparison.
  auto r = hash({kRead,
                 write(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"incomplete taxonomy",)"
                       R"("data":{"errorCode":"TAXONOMY_INCOMPLETE"}}})"
                       "\n"),
                 kSilent});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SidecarError::rpc(contracts::ErrorCode::TaxonomyIncomplete));
  expect_stopped();
}

TEST_F(SidecarCall, BrokenExchangesAreProtocolErrors) {
  // Several scripts send a good reply after the bad line, so a reader that skipped what it did not
  // understand would succeed and fail the test. An id of 1.0 is refused although it equals 1, and
  // error counts as present even when it is null.
  const std::vector<std::pair<const char*, nlohmann::json>> cases = {
      {"exits without output", {kRead}},
      {"exits without reading", nlohmann::json::array()},
      {"progress then exit", {kRead, write(progress_line("loadingReport"))}},
      {"empty line before the reply", {kRead, write("\n"), write(kHashReply)}},
      {"blank line before the reply", {kRead, write("   \n"), write(kHashReply)}},
      {"unknown step", {kRead, write(progress_line("thinking")), write(kHashReply)}},
      {"notification with an id",
       {kRead,
        write(R"({"jsonrpc":"2.0","method":"progress","id":1,"params":{"step":"loadingReport"}})"
              "\n"),
        write(kHashReply)}},
      {"float id",
       {kRead, write(R"({"jsonrpc":"2.0","id":1.0,"result":{"reportPackageHash":"AbCd0123+/==wxyz"}})"
                     "\n")}},
      {"trailing garbage",
       {kRead, write(R"({"jsonrpc":"2.0","id":1,"result":{"reportPackageHash":"AbCd0123+/==wxyz"}} x)"
                     "\n")}},
      {"two values on a line",
       {kRead, write(R"({"jsonrpc":"2.0","id":1,"result":{"reportPackageHash":"AbCd0123+/==wxyz"}}{})"
                     "\n")}},
      {"array", {kRead, write("[1]\n")}},
      {"result and error",
       {kRead, write(R"({"jsonrpc":"2.0","id":1,"result":{},"error":null})"
                     "\n")}},
      {"wrong result record",
       {kRead, write(R"({"jsonrpc":"2.0","id":1,"result":{"entrypoints":[]}})"
                     "\n")}},
      {"bad hash",
       {kRead, write(R"({"jsonrpc":"2.0","id":1,"result":{"reportPackageHash":"AbCd0123+/==wxy-"}})"
                     "\n")}},
      {"invalid utf-8", {kRead, {{"do", "write_hex"}, {"hex", "7b22c3"}}, write("\n"), write(kHashReply)}},
  };
  for (const auto& [name, steps] : cases) {
    auto r = hash(steps);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), SidecarError::protocol()) << name;
    expect_stopped();
  }
}

TEST_F(SidecarCall, LineOfExactlyTheCapDecodesAndOneByteMoreIsRefused) {
  const std::string prefix = R"({"jsonrpc":"2.0","id":1,"result":{"entrypoints":[")";
  const std::string suffix = R"("]}})";
  // size covers the prefix, the padding and the suffix but not the line feed, so the limit applies
  // to the content of the line.
  auto padded = [&](std::size_t size, bool newline) {
    return nlohmann::json{
        {"do", "write_padded"}, {"size", size}, {"prefix", prefix}, {"suffix", suffix}, {"newline", newline}};
  };
  {
    auto r = detect({kRead, padded(kSidecarLineLimit, true), kSilent});
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->entrypoints.size(), 1u);
    // The prefix has 50 bytes and the suffix 4, so the one entry is 54 bytes shorter than the
    // limit. Its full length shows that nothing was cut.
    EXPECT_EQ(r->entrypoints[0].size(), kSidecarLineLimit - prefix.size() - suffix.size());
  }
  {
    // Over the cap and still no line feed: refused without waiting for the end of the line.
    auto r = detect({kRead, padded(kSidecarLineLimit + 1, false), kSilent});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SidecarError::protocol());
  }
}

TEST_F(SidecarCall, OutputAfterTheReplyIsNeverRead) {
  // The bad line would be a protocol error if it were read. The call must end at the reply and
  // stop the process without looking further.
  auto r = hash({kRead, write(kHashReply), write("this is not json\n"), kSilent});
  EXPECT_TRUE(r.has_value());
  expect_stopped();
}

TEST_F(SidecarCall, StandardErrorFloodDoesNotBlockTheCall) {
  // 10 MiB is far more than a pipe holds. If nobody emptied standard error, the process would
  // block in this step and never reach its reply.
  auto r = hash({kRead, {{"do", "stderr"}, {"bytes", 10 * 1024 * 1024}}, write(kHashReply), kSilent});
  EXPECT_TRUE(r.has_value());
  expect_stopped();
}

TEST_F(SidecarCall, GrandchildIsGoneAfterTheCall) {
  // Stopping the direct child is not enough: a process that it started has to disappear with it,
  // after a successful call too.
  auto r = hash({{{"do", "grandchild"}}, kRead, write(kHashReply), kSilent});
  EXPECT_TRUE(r.has_value());
  const pid_t grandchild = std::stoi(read_file(root_ / "grandchild.pid"));
  expect_stopped();
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST_F(SidecarCall, CancellationWhileSilentReturnsPromptlyAndLeavesNoProcess) {
  runtime::CancellationToken token;
  // A second thread is needed because block_on holds this one until the call ends. It waits for
  // the file so that the cancellation meets a call that is already waiting for the reply.
  std::thread canceller([&] {
    // Cancel once the fake has read the request and gone silent.
    eventually([&] { return fs::exists(root_ / "fake-after-request.json"); });
    token.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = hash({{{"do", "grandchild"}}, kRead, kSilent}, token);
  const auto took = std::chrono::steady_clock::now() - started;
  // Joined before the first ASSERT for the same reason as the watchdog above, and because the
  // lambda refers to locals of this test.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SidecarError::cancelled());
  EXPECT_LT(took, 4s);  // the fake's request read gives up after 5 s; the call must not wait for it
  expect_stopped();
  const pid_t grandchild = std::stoi(read_file(root_ / "grandchild.pid"));
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST_F(SidecarCall, AlreadyCancelledTokenStillStopsTheProcess) {
  runtime::CancellationToken token;
  // The helper launches the process before the call sees the token. The call therefore has a
  // process to stop even though it must not return the reply.
  token.cancel();
  auto r = hash({kRead, write(kHashReply)}, token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SidecarError::cancelled());
  expect_stopped();
}

TEST_F(SidecarCall, GeneratorThatClosedItsInputGivesProtocolAndWeSurvive) {
  script({{{"do", "close_stdin"}}, kSilent});
  auto p = launch();
  pid_ = p.pid();
  // Without this wait the short request could fit into the pipe before the other end closes. The
  // write would then succeed and the test would not reach the failing path.
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "stdin-closed"); }));
  // The write meets a pipe without reader: EPIPE, not SIGPIPE.
  auto r = rt_.block_on(sidecar_call_hash(std::move(p), contracts::HashParams{"/x"}, {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SidecarError::protocol());
  expect_stopped();
}

TEST_F(SidecarCall, ProxyPasswordNeverReachesOurStandardError) {
  // The password is handed over in the launch mode, and the capture covers the launch and the
  // call. The last step is a bad line, so the path that reports a failure is included.
  const std::string password = "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e";
  ::testing::internal::CaptureStderr();
  auto r =
      hash({kRead, {{"do", "stderr_env"}}, write("garbage\n")}, {}, {}, SidecarMode::proxy(password, 40000));
  const auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SidecarError::protocol());
  EXPECT_EQ(err.find(password), std::string::npos);
}

TEST_F(SidecarCall, EveryMethodSendsItsOwnRequest) {
  using contracts::InspectResultKind;
  {
    script({kRead,
            write(R"({"jsonrpc":"2.0","id":1,"result":{"kind":"document","reports":[{"path":"a.xhtml"}]}})"
                  "\n")});
    auto r = rt_.block_on(sidecar_call_inspect(launch(), {InspectResultKind::Document, "/in.xhtml"}, {}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->reports, (std::vector<contracts::ReportRef>{{"a.xhtml"}}));
    EXPECT_EQ(read_file(root_ / "fake-request.txt"),
              R"({"method":"inspect","id":1,"jsonrpc":"2.0","params":{"kind":"document","path":"/in.xhtml"}})"
              "\n");
  }
  {
    script({kRead,
            write(R"({"jsonrpc":"2.0","id":1,"result":{"missing":[{"cachePath":"c/x","url":"https://e/x"}]}})"
                  "\n")});
    auto r = rt_.block_on(sidecar_call_discover(
        launch(), {"/cache", InspectResultKind::Package, "/in.zip", "r.xhtml", {"t.zip"}}, {}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->missing, (std::vector<contracts::MissingResource>{{"c/x", "https://e/x"}}));
    // rfind with position 0 can match only at the start, so this tests that the request begins
    // with the text. The values of the parameters are left open.
    EXPECT_EQ(read_file(root_ / "fake-request.txt")
                  .rfind(R"({"method":"discover","id":1,"jsonrpc":"2.0","params":{"cacheDir")", 0),
              0u);
  }
  {
    std::atomic<int> building = 0;
    script(
        {kRead, write(progress_line("buildingViewer")), write(progress_line("writingViewer")),
         write(R"({"jsonrpc":"2.0","id":1,"result":{"missing":[],"title":null,"viewerFiles":["index.html"]}})"
               "\n")});
    // The fields are filled by position: true becomes acceptMissing and "/cache" becomes cacheDir,
    // as the check of the request at the end confirms.
    contracts::GenerateParams params{true,      "/cache", InspectResultKind::Package, "/out", "/in.zip",
                                     "r.xhtml", {}};
    auto r = rt_.block_on(sidecar_call_generate(launch(), params, {}, [&](ProgressParamsStep s) {
      // Two notifications arrive but only one has this step, so the expected count is 1. The
      // counter is atomic because the callback may run on a thread of the runtime.
      if (s == ProgressParamsStep::BuildingViewer) ++building;
    }));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->viewer_files, (std::vector<std::string>{"index.html"}));
    EXPECT_FALSE(r->title.has_value());
    EXPECT_EQ(building, 1);
    EXPECT_NE(
        read_file(root_ / "fake-request.txt").find(R"("params":{"acceptMissing":true,"cacheDir":"/cache")"),
        std::string::npos);
  }
}

TEST_F(SidecarCall, WholeRunLaunchesCallsAndReportsLaunchFailuresAsIo) {
  script({kRead, write(kHashReply)});
  // The type of the parameters selects the method, so HashParams makes this a hash call with a
  // hash result.
  auto ok =
      rt_.block_on(run_sidecar(launch_, SidecarMode::offline(), root_, contracts::HashParams{"/x"}, {}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(record()["argv"], (nlohmann::json{"--mode", "offline"}));

  // A copy, so that launch_ keeps the working program for the last part. A program that does not
  // exist must come back as the launch error for ENOENT, not as a broken exchange.
  SidecarLaunch missing = launch_;
  missing.program = root_ / "no-python";
  auto io =
      rt_.block_on(run_sidecar(missing, SidecarMode::offline(), root_, contracts::HashParams{"/x"}, {}));
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(io.error(), SidecarError::launch(std::make_error_code(std::errc::no_such_file_or_directory)));

  // A regular file cannot serve as the sandbox root. Here the kind alone is compared, without the
  // system's error code.
  std::ofstream(root_ / "file") << "";
  auto no_root = rt_.block_on(
      run_sidecar(launch_, SidecarMode::offline(), root_ / "file", contracts::HashParams{"/x"}, {}));
  ASSERT_FALSE(no_root.has_value());
  EXPECT_EQ(no_root.error().kind, Kind::Io);
}

TEST_F(SidecarCall, WholeRunWithCancelledTokenStartsNoProcess) {
  runtime::CancellationToken token;
  token.cancel();
  script({kRead, write(kHashReply)});
  auto r =
      rt_.block_on(run_sidecar(launch_, SidecarMode::offline(), root_, contracts::HashParams{"/x"}, token));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SidecarError::cancelled());
  // The script is ready, so a process that started would have left its record here. In contrast to
  // the cancelled call above, the token must be looked at before the launch.
  EXPECT_FALSE(fs::exists(root_ / "fake-record.json"));
}

}  // namespace
}  // namespace qen::sidecar::testing
