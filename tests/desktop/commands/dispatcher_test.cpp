// The command dispatcher: the table of the 35 commands, and how one call is dispatched: exact names,
// the strict request record before the body, injected values in order, the three modes and the answers.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "contracts/records/ui_requests.h"
#include "desktop/commands/dispatcher.h"
#include "platform/runtime/runtime.h"
#include "ui/context/app_context.h"

namespace qen::desktop {
namespace {

// Checks the real table in both directions. Each row must be in the hand-written map with the same
// mode and values, and the row names together must equal the contract names and the granted names.
// A new command therefore needs an entry in the map, the contracts and the permissions, and a new
// count.
TEST(CommandTable, HoldsTheThirtyFiveCommandsWithTheirModesAndValues) {
  using I = Injected;
  using M = CommandMode;
  // The values are a vector and not a set, so their order counts: {State, App} in the map does not
  // match a row with {App, State}.
  struct Expected {
    M mode;
    std::vector<I> injected;
  };
  // The command table of the command layer.
  const std::map<std::string, Expected> expected = {
      {"ui_ready", {M::Sync, {I::Opens, I::State, I::App}}},
      {"open_report", {M::Sync, {I::State, I::App}}},
      {"cancel_job", {M::Sync, {I::State}}},
      {"choose_report", {M::Sync, {I::State}}},
      {"answer_consent", {M::Sync, {I::State}}},
      {"list_net_log", {M::Sync, {I::State}}},
      {"move_focus", {M::Sync, {I::App}}},
      {"open_source_link", {M::Sync, {I::State, I::App}}},
      {"open_message_link", {M::Sync, {I::State}}},
      {"open_download_page", {M::Sync, {I::State}}},
      {"show_viewers", {M::Async, {I::Windows, I::State, I::App}}},
      {"open_viewer_window", {M::Async, {I::Windows, I::State, I::App}}},
      {"close_viewer", {M::Async, {I::Windows, I::State, I::App}}},
      {"pick_report_file", {M::Async, {I::App}}},
      {"export_net_log", {M::Async, {I::State, I::App}}},
      {"get_settings", {M::Blocking, {I::State}}},
      {"set_settings", {M::Blocking, {I::State, I::App}}},
      {"list_recent", {M::Blocking, {I::State}}},
      {"remove_recent", {M::Blocking, {I::State}}},
      {"list_allowed_hosts", {M::Blocking, {I::State}}},
      {"revoke_allowed_host", {M::Blocking, {I::State}}},
      {"get_storage_usage", {M::Blocking, {I::State}}},
      {"clear_cache", {M::Blocking, {I::State}}},
      {"clear_fetched_taxonomies", {M::Blocking, {I::State}}},
      {"delete_taxonomy_set", {M::Blocking, {I::State}}},
      {"list_messages", {M::Blocking, {I::State, I::App}}},
      {"dismiss_message", {M::Blocking, {I::State}}},
      {"list_licenses", {M::Blocking, {I::State}}},
      {"record_ui_error", {M::Blocking, {I::State}}},
      {"list_crash_reports", {M::Blocking, {I::State}}},
      {"preview_crash_report", {M::Blocking, {I::State}}},
      {"discard_crash_report", {M::Blocking, {I::State, I::Sending}}},
      {"send_crash_report", {M::Async, {I::State, I::Sending}}},
      {"get_update_status", {M::Async, {I::State, I::Updates}}},
      {"install_update", {M::Async, {I::State, I::App, I::Updates}}},
  };
  const auto table = command_table();
  ASSERT_EQ(table.size(), 35u);
  // A set drops duplicates, so a name used by two of the 35 rows would leave 34 names here and
  // show up in the comparison with the contract names.
  std::set<std::string> names;
  for (const auto& row : table) {
    SCOPED_TRACE(std::string(row.name));
    names.emplace(row.name);
    // Stops the test at an unknown name, because the at() calls below would throw for it.
    ASSERT_TRUE(expected.contains(std::string(row.name)));
    EXPECT_EQ(row.mode, expected.at(std::string(row.name)).mode);
    EXPECT_EQ(row.injected, expected.at(std::string(row.name)).injected);
    EXPECT_TRUE(row.decode);
    // Ties the mode to the function: an Async row must have run_async, and a Sync or Blocking row
    // must leave it empty.
    EXPECT_EQ(row.mode == CommandMode::Async, static_cast<bool>(row.run_async));
  }
  // The same names the contracts decode and the permissions grant.
  std::set<std::string> contract_names;
  for (const auto n : contracts::ui_command_names()) contract_names.emplace(n);
  EXPECT_EQ(names, contract_names);
  // The granted names are copied into a set before comparing, so their order does not matter.
  const auto granted = app_context::application_command_names();
  EXPECT_EQ(names, std::set<std::string>(granted.begin(), granted.end()));
}

// Records what reached a test table's bodies.
struct Probe {
  // Guards the fields below while bodies and sinks run on the runtime's threads. The tests read
  // them without the lock, after the answer they waited for has arrived.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> ran;
  std::vector<CallAnswer> answers;
  // Starts as true, the value the test does not want, so that a body that never ran cannot pass
  // for one that ran off the executor.
  bool blocking_on_executor = true;

  // The returned sink holds a pointer to this Probe, so the Probe has to live until the answer has
  // come. It notifies with the mutex still held, so a waiter cannot return from its wait before
  // the notify call is over.
  AnswerSink sink() {
    return [this](CallAnswer a) {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(a));
      cv.notify_all();
    };
  }
  // Waits at most 20 seconds. The predicate also covers an answer that came before the wait began.
  // It returns the newest answer without removing it, so a test that dispatches again must clear
  // `answers` first. A timeout gives a RejectText of "no answer", which has the same kind as a
  // real refusal.
  CallAnswer wait_answer() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return !answers.empty(); });
    return answers.empty() ? CallAnswer{CallAnswer::Kind::RejectText, "no answer"} : answers.back();
  }
};
// The row bodies are plain functions and cannot capture the fixture, so they reach its Probe
// through this pointer. It is valid only between SetUp and TearDown.
Probe* probe = nullptr;

// Body of both synchronous test rows. It logs the path, with ":state" added when a state was
// injected, so "/a" without one is logged as "open:/a". The path "fail" is logged too and then
// returns an error, which lets a test tell a body that failed from one that was never reached.
CommandOutcome record_open(const CommandArgs& args, const contracts::OpenReportRequest& r) {
  std::lock_guard lock(probe->mutex);
  probe->ran.push_back("open:" + r.path + (args.state ? ":state" : ""));
  if (r.path == "fail") return std::unexpected(contracts::ErrorInfo{contracts::ErrorCode::DiskFull, {}, std::nullopt});
  return std::string("{\"jobId\":\"x\"}");
}
// Notes which kind of thread it runs on, as a blocking command must stay off the executor threads
// that serve the asynchronous ones.
CommandOutcome record_blocking(const CommandArgs&, const contracts::Empty&) {
  std::lock_guard lock(probe->mutex);
  probe->ran.push_back("blocking");
  probe->blocking_on_executor = runtime::on_executor_thread();
  return empty_result();
}
// Takes its arguments by value: a coroutine keeps copies of such parameters in its frame, whereas
// references could outlive what they refer to once the task is suspended.
runtime::Task<CommandOutcome> record_async(CommandArgs, contracts::CancelJobRequest r) {
  {
    // The inner block releases the lock before co_return, so it is not held when the answer is
    // passed on to the sink, which locks the same mutex.
    std::lock_guard lock(probe->mutex);
    probe->ran.push_back("async:" + r.job_id.str());
  }
  co_return empty_result();
}

// Supplies only the opens and the windows; the other values are absent. Rows asking for Opens or
// Windows can therefore run, and a row that also needs State stops there.
class TestManaged : public ManagedValues {
 public:
  std::optional<webview::App> app() const override { return std::nullopt; }
  std::shared_ptr<OsOpens> opens() const override { return opens_; }
  std::shared_ptr<AppState> state() const override { return nullptr; }
  std::shared_ptr<ViewerWindows> windows() const override { return windows_; }
  std::shared_ptr<Sending> sending() const override { return nullptr; }
  std::shared_ptr<ManagedUpdates> updates() const override { return nullptr; }
  std::shared_ptr<OsOpens> opens_ = std::make_shared<OsOpens>();
  std::shared_ptr<ViewerWindows> windows_ = std::make_shared<ViewerWindows>();
};

// Dispatches on a small table of its own whose bodies write to the Probe. SetUp publishes that
// Probe to the bodies, and TearDown withdraws it.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override { probe = &probe_; }
  void TearDown() override { probe = nullptr; }

  // "needs_state" lists Opens, which is present, before State, which is not, so its refusal shows
  // that dispatch gets past the first value and names the missing one.
  std::vector<CommandRow> table_ = {
      sync_row<contracts::OpenReportRequest>("open_report", {Injected::Opens}, &record_open),
      sync_row<contracts::OpenReportRequest>("needs_state", {Injected::Opens, Injected::State}, &record_open),
      blocking_row<contracts::Empty>("blocking", {Injected::Windows}, &record_blocking),
      async_row<contracts::CancelJobRequest>("async", {Injected::Opens}, &record_async),
  };
  std::shared_ptr<const ManagedValues> managed_ = std::make_shared<TestManaged>();
  runtime::Runtime rt_{2};
  Probe probe_;

  // For synchronous rows only. The sink writes to the local `got`, so the answer has to come
  // before dispatch returns. An empty result means that the row was found but did not answer
  // during the call.
  std::optional<CallAnswer> call(std::string_view name, std::string_view args) {
    std::optional<CallAnswer> got;
    const bool handled = dispatch(table_, name, args, managed_, rt_, [&](CallAnswer a) { got = std::move(a); });
    EXPECT_TRUE(handled) << name;
    return got;
  }
};

TEST_F(Dispatch, NamesMatchExactly) {
  // Near misses of a real name: another case, a space at either end, a hyphen for the underscore,
  // nothing at all, and a name cut short.
  for (const char* name : {"Open_report", "open_report ", " open_report", "open-report", "", "open_repor"}) {
    bool answered = false;
    EXPECT_FALSE(dispatch(table_, name, R"({"request":{"path":"/a"}})", managed_, rt_, [&](CallAnswer) { answered = true; }))
        << name;
    // An unknown name is reported by the return value alone. The sink stays untouched, so the
    // caller is still free to answer the call itself.
    EXPECT_FALSE(answered);
  }
  for (const auto& row : command_table())
    EXPECT_FALSE(dispatch(table_, std::string(row.name) + " ", "{}", managed_, rt_, [](CallAnswer) {})) << row.name;
}

TEST_F(Dispatch, TheRequestIsDecodedStrictlyBeforeTheBodyRuns) {
  using K = CallAnswer::Kind;
  struct Case {
    const char* args;
    CallAnswer answer;
  };
  // Resolve and Reject carry JSON, while RejectText carries a plain sentence. Arguments without a
  // "request" key give the same text whether they are an empty object, an object with the field at
  // the top level, or an array such as [1].
  const std::vector<Case> cases = {
      {R"({"request":{"path":"/r.xbri"}})", {K::Resolve, R"({"jobId":"x"})"}},
      {R"({"request":{"path":"/r.xbri","extra":1}})",
       {K::RejectText, "invalid args `request` for command `open_report`: unknown field `extra`, expected `path`"}},
      {R"({"request":{}})", {K::RejectText, "invalid args `request` for command `open_report`: missing field `path`"}},
      {R"({"request":{"path":7}})",
       {K::RejectText,
        "invalid args `request` for command `open_report`: invalid type: integer `7`, expected a string"}},
      {R"({})", {K::RejectText, "invalid args `request` for command `open_report`: command open_report missing "
                                "required key request"}},
      {R"({"path":"/r.xbri"})", {K::RejectText, "invalid args `request` for command `open_report`: command "
                                               "open_report missing required key request"}},
      {"[1]", {K::RejectText, "invalid args `request` for command `open_report`: command open_report missing "
                              "required key request"}},
      {R"({"request":{"path":"fail"}})", {K::Reject, R"({"code":"DISK_FULL","params":{}})"}},
  };
  for (const auto& c : cases) {
    // The Probe is shared by all rows, so the log is emptied to let the count below speak for one
    // call.
    probe_.ran.clear();
    const auto got = call("open_report", c.args);
    ASSERT_TRUE(got) << c.args;
    EXPECT_EQ(got->kind, c.answer.kind) << c.args;
    EXPECT_EQ(got->text, c.answer.text) << c.args;
    // RejectText means that the call was refused before the body. The "fail" row ends in Reject,
    // which comes from the body itself, so it counts as having run.
    const bool body_ran = c.answer.kind != K::RejectText;
    EXPECT_EQ(probe_.ran.size(), body_ran ? 1u : 0u) << c.args;
  }
}

TEST_F(Dispatch, InjectedValuesFollowTheRequestAndAMissingOneStopsTheCall) {
  // A bad request is refused first, whatever the values.
  auto bad = call("needs_state", R"({"request":{"nope":1}})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->text, "invalid args `request` for command `needs_state`: unknown field `nope`, expected `path`");
  // The request is valid this time, so the call gets as far as the values: Opens is found, State
  // is null, and the text names `state`.
  auto missing = call("needs_state", R"({"request":{"path":"/a"}})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, CallAnswer::Kind::RejectText);
  EXPECT_EQ(missing->text, "command needs_state needs the managed value `state`, which is not managed");
  // Neither the bad request nor the missing value let the body run.
  EXPECT_TRUE(probe_.ran.empty());
}

TEST_F(Dispatch, AsynchronousAndBlockingCommandsAnswerFromTheirTasks) {
  EXPECT_TRUE(dispatch(table_, "blocking", R"({"request":{}})", managed_, rt_, probe_.sink()));
  EXPECT_EQ(probe_.wait_answer(), (CallAnswer{CallAnswer::Kind::Resolve, "{}"}));
  // Read after the answer, which is made from the body's result, so the body has already written
  // the flag.
  EXPECT_FALSE(probe_.blocking_on_executor);
  // Without this, wait_answer would return the blocking command's answer at once.
  probe_.answers.clear();
  EXPECT_TRUE(dispatch(table_, "async", R"({"request":{"jobId":"0f8e1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b"}})", managed_,
                       rt_, probe_.sink()));
  EXPECT_EQ(probe_.wait_answer(), (CallAnswer{CallAnswer::Kind::Resolve, "{}"}));
  // The pattern of an id is checked while decoding, in the task.
  probe_.answers.clear();
  // The name is known, so dispatch still returns true. The refusal of the malformed id arrives
  // through the sink like any other answer.
  EXPECT_TRUE(dispatch(table_, "async", R"({"request":{"jobId":"0F8E1B2C"}})", managed_, rt_, probe_.sink()));
  const auto refused = probe_.wait_answer();
  EXPECT_EQ(refused.kind, CallAnswer::Kind::RejectText);
  EXPECT_TRUE(refused.text.starts_with("invalid args `request` for command `async`: ")) << refused.text;
  // Three calls but two entries: the refused id never reached record_async. The logged id is also
  // the one sent, character for character.
  EXPECT_EQ(probe_.ran, (std::vector<std::string>{"blocking", "async:0f8e1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b"}));
}

TEST_F(Dispatch, EveryCommandOfTheProgramReachesItsRow) {
  // Without the application's values every command stops at its first injected value, after its
  // request: each of the 35 is recognised and answered.
  for (const auto& row : command_table()) {
    // A new Probe for each row, so that an earlier row's answer cannot be taken for this one's. It
    // stays in scope while wait_answer waits for the sink to be called.
    Probe answers;
    // An empty request is refused by commands with required fields; the others get as far as their
    // values. ui_ready finds its Opens and show_viewers its Windows before the missing State stops
    // them, while pick_report_file stops at App. All of these end in RejectText.
    EXPECT_TRUE(dispatch(command_table(), row.name, R"({"request":{}})", managed_, rt_, answers.sink())) << row.name;
    const auto a = answers.wait_answer();
    EXPECT_EQ(a.kind, CallAnswer::Kind::RejectText) << row.name;
    // Needed beside the check of the kind: a timeout also yields RejectText, and only its text
    // gives it away.
    EXPECT_NE(a.text, "no answer") << row.name;
  }
}

}  // namespace
}  // namespace qen::desktop
