/*
 * Turns host classes and the user's answers into a decision to go on, to go on without the hosts,
 * or to stop. obtain_consent sorts the requested hosts by the job's policy, asks through
 * await_consent_answer and has the answer recorded against that same policy, which the fetch loop
 * consults for its hosts. consent_then_fetch drives discovery_fetch_loop from one file limit to
 * the next, while the budget, the passes and the attempted URLs stay in the caller's
 * FetchLoopState. Context, policy and state are held by reference across suspensions, so they must
 * outlive the tasks.
 */
#include "core/open_report/consent.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/queue/job_clock.h"
#include "egress/host_check.h"
#include "platform/runtime/runtime.h"
#include "stores/allowed_hosts_store.h"
#include "url/url.h"

namespace qen::open_report {

using contracts::ConsentPurpose;
using egress::ConsentAnswer;
using egress::HostClass;

namespace {

std::vector<std::string> hosts_of_class(const HostSet& hosts, const egress::HostPolicy& policy,
                                        HostClass wanted) {
  std::vector<std::string> out;
  for (const auto& host : hosts) {
    if (egress::classify_host(policy, host) == wanted) out.push_back(host);
  }
  return out;
}

// A refusal, by purpose.
std::expected<ConsentOutcome, OpenError> refused_for(ConsentPurpose purpose,
                                                     const std::vector<std::string>& hosts) {
  // Asset is the one purpose for which a refusal is a normal outcome rather than an error.
  // Taxonomy leaves the switch and fails with the hosts it was given: the refused ones, or those
  // the user was asked about, depending on the caller.
  switch (purpose) {
    case ConsentPurpose::FetchLimit:
      return std::unexpected(open_error::FetchLimit{});
    case ConsentPurpose::Asset:
      return ConsentGoOnWithout{};
    case ConsentPurpose::Taxonomy:
      break;
  }
  return std::unexpected(open_error::ConsentRefused{HostSet(hosts.begin(), hosts.end())});
}

}  // namespace

std::vector<std::string> hosts_needing_consent(const HostSet& hosts, const egress::HostPolicy& policy) {
  return hosts_of_class(hosts, policy, HostClass::NeedsConsent);
}

std::vector<std::string> refused_hosts_of(const HostSet& hosts, const egress::HostPolicy& policy) {
  return hosts_of_class(hosts, policy, HostClass::Refused);
}

runtime::Task<std::expected<ConsentAnswer, OpenError>> await_consent_answer(const OpenContext& ctx,
                                                                            ConsentQuestion question) {
  // A user wait: its time is not working time. The pause ends with this frame, also when it is dropped.
  const queue::ClockPause pause = queue::pause_job_clock(ctx.clock);
  // Without a port nobody can be asked, so the question counts as refused instead of failing.
  if (!ctx.consent_port) co_return ConsentAnswer::Cancel;
  auto asking = ctx.consent_port->request_consent(std::move(question));
  auto answer = co_await runtime::race_cancel(ctx.cancel, std::move(asking));
  // The token is looked at again after the race, so an answer that arrives together with the
  // cancellation is not acted on.
  if (!answer || ctx.cancel.is_cancelled()) co_return std::unexpected(open_error::Cancelled{});
  // The port may finish without an answer; that empty result becomes Cancel.
  co_return answer->value_or(ConsentAnswer::Cancel);
}

runtime::Task<std::expected<ConsentOutcome, OpenError>> obtain_consent(const OpenContext& ctx,
                                                                       ConsentPurpose purpose,
                                                                       HostSet hosts) {
  egress::HostPolicy& policy = *ctx.network.host_policy;
  // One refused host settles the whole set before any question. With one refused host and one that
  // needs consent, purpose asset yields ConsentGoOnWithout and the second host is not asked about.
  if (auto refused = refused_hosts_of(hosts, policy); !refused.empty())
    co_return refused_for(purpose, refused);
  std::vector<std::string> needing = hosts_needing_consent(hosts, policy);
  if (needing.empty()) co_return ConsentOutcome(ConsentNotAsked{});

  ConsentQuestion question;
  // Copied, not moved: the same list is needed below to record the answer and to name the hosts in
  // a refusal.
  question.hosts = needing;
  question.purpose = purpose;
  auto asking = await_consent_answer(ctx, std::move(question));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  // A failure to store an "always" host does not undo the consent; it travels inside
  // ConsentAllowed.
  std::optional<state_files::StateFileError> store_error;
  if (ctx.consent_port) {
    auto remembering = ctx.consent_port->remember_always_hosts(*answer, needing, policy);
    auto remembered = co_await runtime::race_cancel(ctx.cancel, std::move(remembering));
    if (!remembered) co_return std::unexpected(open_error::Cancelled{});
    store_error = std::move(*remembered);
  } else {
    // Reached only without a port, where await_consent_answer has returned Cancel, so that answer
    // is applied to the policy directly.
    for (const auto& host : needing) egress::apply_consent_answer(policy, host, *answer);
  }
  // Comes after the recording, so a refusal too is passed to the port or the policy before it
  // decides by purpose.
  if (*answer == ConsentAnswer::Cancel) co_return refused_for(purpose, needing);
  co_return ConsentOutcome(ConsentAllowed{std::move(store_error)});
}

namespace {

// The hosts the remaining resources would be fetched from: those whose URL parses, passes the host checks
// and whose host the job's policy admits.
std::vector<std::string> admitted_hosts_of(const std::vector<contracts::MissingResource>& resources,
                                           const egress::HostPolicy& policy) {
  // A set, so many resources on one host put that host into the question once.
  HostSet hosts;
  for (const auto& r : resources) {
    auto url = url::parse(r.url);
    if (!url) continue;
    auto host = egress::check_url_host(*url);
    if (host && egress::admits(egress::classify_host(policy, *host))) hosts.insert(std::move(*host));
  }
  return std::vector<std::string>(hosts.begin(), hosts.end());
}

}  // namespace

runtime::Task<std::expected<FetchOutcome, OpenError>> consent_then_fetch(const OpenContext& ctx,
                                                                         const GeneratorInputs& inputs,
                                                                         FetchLoopOutcome outcome,
                                                                         FetchLoopState& state) {
  for (;;) {
    // Both other outcomes end the loop here; only a file limit leads to another question.
    if (!std::holds_alternative<FetchLoopFileLimit>(outcome)) {
      FetchOutcome done = [&]() -> FetchOutcome {
        if (auto* viewer = std::get_if<GeneratedViewer>(&outcome)) return std::move(*viewer);
        auto& stopped = std::get<FetchLoopStopped>(outcome);
        return FetchUnresolved{std::move(stopped.missing), std::move(stopped.waiting_hosts)};
      }();
      co_return done;
    }
    auto& limited = std::get<FetchLoopFileLimit>(outcome);

    ConsentQuestion question;
    question.hosts = admitted_hosts_of(limited.remaining, *ctx.network.host_policy);
    question.purpose = ConsentPurpose::FetchLimit;
    // The number of files counted so far in the budget, not the limit that was reached.
    question.files = state.budget.files;
    auto asking = await_consent_answer(ctx, std::move(question));
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (*answer == ConsentAnswer::Cancel) co_return std::unexpected(open_error::FetchLimit{});

    // A budget without a file limit has nothing to raise.
    if (state.budget.file_limit) {
      // Added in 64 bits and then clamped, because the limit itself has 32: 1000 becomes 2000,
      // while 4294967000 would become 4294968000 and is held at 4294967295 instead of wrapping to
      // a small number.
      const std::uint64_t raised = std::uint64_t{*state.budget.file_limit} + kConsentFileStep;
      state.budget.file_limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(raised, UINT32_MAX));
    }
    // The same state goes in again, so URLs already attempted stay skipped and the pass limit
    // covers all rounds together. The remaining list is moved out of outcome, which is replaced
    // only after the loop has returned.
    auto looping = discovery_fetch_loop(ctx, inputs, std::move(limited.remaining), state);
    auto next = co_await std::move(looping);
    if (!next) co_return std::unexpected(std::move(next.error()));
    outcome = std::move(*next);
  }
}

runtime::Task<std::optional<state_files::StateFileError>> remember_hosts_in_store(
    const state_files::JsonStateFile* store, ConsentAnswer answer, std::vector<std::string> hosts,
    egress::HostPolicy& policy) {
  std::optional<state_files::StateFileError> first_error;
  for (const auto& host : hosts) {
    // Yields a host only when the answer makes it always allowed. The policy is updated before the
    // store is tried, so a failed write leaves the host's new standing in this job untouched.
    auto always = egress::apply_consent_answer(policy, host, answer);
    if (!always || !store) continue;
    // The closure owns its host text, since it runs on another thread; the store is passed as a
    // bare pointer.
    auto add = [store, host = std::move(*always)] { return stores::add_allowed_host_locked(*store, host); };
    auto added = co_await runtime::run_blocking(std::move(add));
    // Later failures are dropped, and the remaining hosts are still applied and stored.
    if (!added && !first_error) first_error = std::move(added.error());
  }
  co_return first_error;
}

}  // namespace qen::open_report
