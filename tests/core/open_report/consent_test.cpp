// Consent through the job's consent port: which hosts are asked about, what each answer does to the job's
// host policy and to "allowed-hosts.json", the clock paused for exactly the wait, cancellation and a dropped
// job ending the open question, and the fetch-limit question between entries into the fetch loop.

#include "core/open_report/consent.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/runtime/task_set.h"
#include "stores/allowed_hosts_store.h"
#include "tests/core/open_report/step_fixture.h"
#include "tests/support/virtual_time/virtual_time.h"

namespace qen::open_report::testing {
namespace {

using contracts::ConsentPurpose;
using contracts::MissingResource;
using egress::ConsentAnswer;
using egress::HostClass;
using namespace std::chrono_literals;

// The constructor puts one host in each standing class, so a test picks its mix of classes by host
// name. A host not listed here, such as "new.example", classifies as NeedsConsent.
class Consent : public StepFixture {
 protected:
  Consent() {
    policy_->trusted = {"trusted.example"};
    policy_->always_allowed = {"always.example"};
    policy_->allowed_once = {"once.example"};
    policy_->refused = {"refused.example"};
  }
  // Blocks the test thread until the consent step has finished, so an answer must be preset or
  // come from a second thread.
  std::expected<ConsentOutcome, OpenError> obtain(ConsentPurpose purpose, HostSet hosts) {
    return run(obtain_consent(ctx(), purpose, hosts));
  }
  // Loads the file anew on each call, so it shows what reached the disk and not what the policy
  // holds. A file that does not exist loads as an empty set.
  std::set<std::string> stored_hosts() const { return stores::load_allowed_hosts(allowed_hosts_).value(); }
};

// One refused host settles the whole request, even though "new.example" alone would have led to a
// question. Asset goes on without the hosts, Taxonomy fails with ConsentRefused, and FetchLimit
// fails with the limit's own error.
TEST_F(Consent, ARefusedHostDecidesByPurposeWithoutAsking) {
  const HostSet hosts{"new.example", "refused.example", "trusted.example"};
  auto asset = obtain(ConsentPurpose::Asset, hosts);
  ASSERT_TRUE(asset);
  EXPECT_TRUE(std::holds_alternative<ConsentGoOnWithout>(*asset));

  auto taxonomy = obtain(ConsentPurpose::Taxonomy, hosts);
  ASSERT_FALSE(taxonomy);
  ASSERT_EQ(taxonomy.error().kind(), OpenError::Kind::ConsentRefused);
  EXPECT_EQ(taxonomy.error().get_if<open_error::ConsentRefused>()->hosts, (HostSet{"refused.example"}))
      << "only the refused hosts";

  auto limit = obtain(ConsentPurpose::FetchLimit, hosts);
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().kind(), OpenError::Kind::FetchLimit);

  EXPECT_TRUE(port_->questions().empty());
  // Still NeedsConsent, so a later request without a refused host can ask about it.
  EXPECT_EQ(classify_host(*policy_, "new.example"), HostClass::NeedsConsent) << "nothing was recorded";
}

// ConsentNotAsked is kept apart from ConsentAllowed, which is the result after a question was
// answered.
TEST_F(Consent, NoQuestionWhenEveryHostIsTrustedOrAllowed) {
  auto r = obtain(ConsentPurpose::Taxonomy, {"trusted.example", "always.example", "once.example"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<ConsentNotAsked>(*r));
  EXPECT_TRUE(port_->questions().empty());
}

TEST_F(Consent, EachAnswerChangesTheJobsPolicyAndOnlyAlwaysIsStored) {
  struct Case {
    const char* name;
    std::optional<ConsentAnswer> answer;  // nothing: the question ends without an answer
    HostClass becomes;
    bool allowed;
    // The full content expected in the file afterwards, so a stray entry fails the case as well.
    std::set<std::string> stored;
  };
  const Case cases[] = {
      {"once", ConsentAnswer::Once, HostClass::AllowedOnce, true, {}},
      {"always", ConsentAnswer::Always, HostClass::AlwaysAllowed, true, {"a.example", "b.example"}},
      {"cancel", ConsentAnswer::Cancel, HostClass::Refused, false, {}},
      {"no answer", std::nullopt, HostClass::Refused, false, {}},
  };
  // Policy, file and port outlive a case. The first two are reset for each round, while the port's
  // list of questions keeps growing and is compared with its earlier size.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *policy_ = egress::HostPolicy{};
    // The fresh policy has also lost the constructor's hosts, so the trusted one has to be put
    // back.
    policy_->trusted = {"trusted.example"};
    // Otherwise the two hosts stored by "always" would still be there for "cancel" and "no
    // answer", which expect an empty set.
    fs::remove(allowed_hosts_.path());
    port_->preset(c.answer);
    const auto before = port_->questions().size();
    // "b.example" is given before "a.example" and a trusted host sits between them; the question
    // must list a, then b, and leave the trusted one out.
    auto r = obtain(ConsentPurpose::Taxonomy, {"b.example", "trusted.example", "a.example"});
    const auto questions = port_->questions();
    ASSERT_EQ(questions.size(), before + 1);
    EXPECT_EQ(questions.back().hosts, (std::vector<std::string>{"a.example", "b.example"}))
        << "only the hosts that need consent, in order";
    EXPECT_EQ(questions.back().purpose, ConsentPurpose::Taxonomy);
    EXPECT_EQ(classify_host(*policy_, "a.example"), c.becomes);
    EXPECT_EQ(classify_host(*policy_, "b.example"), c.becomes);
    EXPECT_EQ(classify_host(*policy_, "trusted.example"), HostClass::Trusted);
    EXPECT_EQ(stored_hosts(), c.stored);
    if (c.allowed) {
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(std::holds_alternative<ConsentAllowed>(*r));
      // For "once" nothing had to be stored; for "always" the write succeeded.
      EXPECT_FALSE(std::get<ConsentAllowed>(*r).store_error);
    } else {
      ASSERT_FALSE(r);
      ASSERT_EQ(r.error().kind(), OpenError::Kind::ConsentRefused);
      EXPECT_EQ(r.error().get_if<open_error::ConsentRefused>()->hosts, (HostSet{"a.example", "b.example"}))
          << "after a refusal: the hosts that were asked about";
    }
  }
}

// Two jobs are played through the file: the first stores "kept.example", and the second gets its
// policy from the stored set alone.
TEST_F(Consent, AlwaysOutlivesTheJobThroughTheStore) {
  port_->preset(ConsentAnswer::Always);
  ASSERT_TRUE(obtain(ConsentPurpose::Taxonomy, {"kept.example"}));
  // The next job starts from the manifest's allowlist and the store.
  const auto stored = stored_hosts();
  // The first list is empty, so AlwaysAllowed can only come from the stored hosts.
  const auto next_job = egress::make_host_policy({}, std::vector<std::string>(stored.begin(), stored.end()));
  EXPECT_EQ(classify_host(next_job, "kept.example"), HostClass::AlwaysAllowed);
  port_->preset(ConsentAnswer::Once);
  ASSERT_TRUE(obtain(ConsentPurpose::Taxonomy, {"this-job-only.example"}));
  // The later Once neither adds its own host nor drops the one stored before.
  EXPECT_EQ(stored_hosts(), (std::set<std::string>{"kept.example"}));
}

TEST_F(Consent, AStoreThatCannotBeWrittenDoesNotFailTheJobButRidesAlong) {
  // The parent directory does not exist, which makes the write fail.
  state_files::JsonStateFile unwritable(dir_ / "no-such-dir" / "allowed-hosts.json");
  // This port replaces the fixture's for the test, so the answer is preset on it and not on port_.
  auto port = std::make_shared<test_support::ScriptedConsentPort>(&unwritable);
  ctx().consent_port = port;
  port->preset(ConsentAnswer::Always);
  auto r = obtain(ConsentPurpose::Taxonomy, {"a.example", "b.example"});
  ASSERT_TRUE(r) << r.error();
  const auto& allowed = std::get<ConsentAllowed>(*r);
  // The failed write is reported inside the successful result, which lets the job continue while
  // the caller still learns of it.
  ASSERT_TRUE(allowed.store_error);
  EXPECT_EQ(allowed.store_error->path, unwritable.path());
  EXPECT_EQ(classify_host(*policy_, "b.example"), HostClass::AlwaysAllowed)
      << "the later host is still handled";
}

// Time moves only by hand here: 5 s before the question, 600 s while it is open and 1 s after it.
// Working time must read 5 s and then 6 s, not 605 s and 606 s.
TEST_F(Consent, TheWaitForTheAnswerIsNotWorkingTime) {
  auto time = std::make_shared<qen::testing::VirtualTime>();
  // The clock is replaced before the second thread starts, because that thread reads it through
  // the same context.
  ctx().clock = queue::new_job_clock(time);
  time->advance(5s);
  std::thread user([&] {
    if (!question_opens()) return;
    EXPECT_TRUE(ctx().clock.paused());
    // Has to come before the answer: once the wait is over the clock runs again, and the 600 s
    // could count as work.
    time->advance(600s);
    port_->answer(ConsentAnswer::Once);
  });
  auto r = obtain(ConsentPurpose::Asset, {"new.example"});
  user.join();
  ASSERT_TRUE(r);
  EXPECT_FALSE(ctx().clock.paused());
  EXPECT_EQ(ctx().clock.working_time(), 5s);
  time->advance(1s);
  // Shows that the clock runs again after the answer and was not just left standing at 5 s.
  EXPECT_EQ(ctx().clock.working_time(), 6s);
}

TEST_F(Consent, CancellingTheJobEndsTheOpenQuestionAndItsPause) {
  std::thread canceller([&] {
    // Waits for the question first, so that the cancellation lands in the wait and not before it.
    question_opens();
    ctx().cancel.cancel();
  });
  auto r = obtain(ConsentPurpose::Taxonomy, {"new.example"});
  canceller.join();
  ASSERT_FALSE(r);
  // A cancelled job is not a refusal, unlike a question that ends without an answer, which gives
  // ConsentRefused and marks the host Refused.
  EXPECT_EQ(r.error().kind(), OpenError::Kind::Cancelled);
  EXPECT_FALSE(port_->question_open());
  EXPECT_EQ(port_->dropped(), 1u);
  EXPECT_EQ(ctx().clock.open_pauses(), 0u);
  EXPECT_EQ(classify_host(*policy_, "new.example"), HostClass::NeedsConsent) << "no answer was recorded";
}

// The job's task aborted at the wait (what the queue worker does to a job it stops).
runtime::Task<void> ask_forever(const OpenContext& ctx) {
  // No answer is preset, so the task stays suspended at the await until it is aborted.
  auto asking = obtain_consent(ctx, ConsentPurpose::Taxonomy, {"new.example"});
  (void)co_await std::move(asking);
}

// The cancel token is never triggered here, so closing the question and ending the pause must
// follow from the abort itself.
TEST_F(Consent, ADroppedJobEndsItsOpenQuestion) {
  runtime::TaskSet job;
  // Spawned instead of run, because the test thread must stay free to abort the task during its
  // wait.
  job.spawn(rt_.context().get_executor(), ask_forever(ctx()));
  ASSERT_TRUE(port_->wait_for_open_question());
  EXPECT_TRUE(ctx().clock.paused());
  job.abort_all();
  // Joining lets the aborted task finish before the port and the clock are checked.
  rt_.block_on(job.join());
  EXPECT_TRUE(port_->wait_until_no_question());
  EXPECT_EQ(port_->dropped(), 1u);
  EXPECT_EQ(ctx().clock.open_pauses(), 0u);
}

// Starts from a ready-made loop outcome, so the question can be tested without first driving a
// loop to its limit.
class FetchLimitConsent : public StepFixture {
 protected:
  // state_ is passed on as it stands, so a raised limit or a changed file count carries over to
  // the next entry into the loop.
  std::expected<FetchOutcome, OpenError> consent(FetchLoopOutcome outcome) {
    return run(consent_then_fetch(ctx(), inputs_, std::move(outcome), state_));
  }
  MissingResource served(const std::string& name) {
    https_.route("/" + name, ScriptedResponse::text(200, "<schema/>"));
    return MissingResource{"files/" + name, url("files.example.test", "/" + name)};
  }
  GeneratorInputs inputs_ = inputs();
  FetchLoopState state_;
};

// A viewer comes back unchanged. A stop becomes FetchUnresolved with the same resources and hosts,
// and the host still waiting for consent is not asked about at this point.
TEST_F(FetchLimitConsent, AViewerOrAStopNeedsNoQuestion) {
  const GeneratedViewer viewer{job_dir_ / "out", {"index.html"}, std::nullopt};
  auto v = consent(viewer);
  ASSERT_TRUE(v);
  EXPECT_EQ(std::get<GeneratedViewer>(*v), viewer);
  const std::vector<MissingResource> list{{"x", "https://a.example/x"}};
  auto s = consent(FetchLoopStopped{list, {"a.example"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<FetchUnresolved>(*s), (FetchUnresolved{list, {"a.example"}}));
  EXPECT_TRUE(port_->questions().empty());
}

// Each agreement adds 1000 to the limit: two times Once gives 2000 and 3000, and the closing
// Always gives 4000. Always is one more step and not an unlimited budget.
TEST_F(FetchLimitConsent, AnsweringOnceTwiceRaisesTheFileLimitFrom1000To3000) {
  policy_->refused = {"refused.example.test"};
  const auto a = served("a.xsd");
  // This host needs consent and the next one is refused, so neither could be fetched now and
  // neither may appear in the question.
  const MissingResource waits{"files/w.xsd", url("new.example.test", "/w.xsd")};
  const MissingResource refused{"files/r.xsd", url("refused.example.test", "/r.xsd")};
  // As if 1000 responses had been taken: every entry into the loop meets the file limit at once.
  state_.budget.files = 1000;
  // These replies are used only after the third answer, when the loop gets as far as running the
  // generator.
  scenario(json::array({{{"method", "discover"}, {"missing", json::array()}},
                        {{"method", "generate"}, {"viewer_files", {"index.html"}}}}));
  std::thread user([&] {
    std::size_t number = 0;
    for (std::uint32_t raised_to : {2000u, 3000u}) {
      if (!question_opens(++number)) return;
      // Set before the answer: the limit then rises to 2000 with 2000 files already counted, so
      // the loop stops at once and the next question opens.
      state_.budget.files = raised_to;  // the job's task waits for the answer meanwhile
      port_->answer(ConsentAnswer::Once);
    }
    if (!question_opens(++number)) return;
    EXPECT_EQ(state_.budget.file_limit, std::optional<std::uint32_t>(3000));
    state_.budget.files = 0;  // the third time the loop can fetch
    port_->answer(ConsentAnswer::Always);
  });
  auto r = consent(FetchLoopFileLimit{{waits, refused, a}, {}});
  user.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::holds_alternative<GeneratedViewer>(*r));
  EXPECT_EQ(state_.budget.file_limit, std::optional<std::uint32_t>(4000));
  const auto questions = port_->questions();
  ASSERT_EQ(questions.size(), 3u);
  EXPECT_EQ(questions[0].purpose, ConsentPurpose::FetchLimit);
  EXPECT_EQ(questions[0].files, 1000u);
  // The question shows the count at the moment it is asked, here the value set before the first
  // answer.
  EXPECT_EQ(questions[1].files, 2000u);
  EXPECT_EQ(questions[0].hosts, (std::vector<std::string>{"files.example.test"}))
      << "only the hosts the remaining resources would be fetched from";
  EXPECT_EQ(classify_host(*policy_, "new.example.test"), HostClass::NeedsConsent)
      << "the fetch-limit answer is not a host answer";
  // The two entries that met the limit sent no request; only the third one fetched the file.
  EXPECT_EQ(requests_for("/a.xsd"), 1u);
}

// Cancel and a question without an answer end the same way, and neither moves the limit from its
// starting value of 1000.
TEST_F(FetchLimitConsent, RefusingToRaiseTheLimitIsTheFetchLimit) {
  for (std::optional<ConsentAnswer> answer :
       {std::optional(ConsentAnswer::Cancel), std::optional<ConsentAnswer>()}) {
    port_->preset(answer);
    // The limit outcome is handed in directly, so the budget's own file count can stay at zero.
    auto r = consent(FetchLoopFileLimit{{served("a.xsd")}, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OpenError::Kind::FetchLimit);
  }
  EXPECT_EQ(state_.budget.file_limit, std::optional<std::uint32_t>(1000));
  EXPECT_TRUE(https_.requests().empty());
}

}  // namespace
}  // namespace qen::open_report::testing
