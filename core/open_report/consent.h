#pragma once
// Consent: when a job needs hosts that the manifest does not trust and the user has not allowed, it asks
// the user through the job's consent port (allow once, allow always, or refuse), with the job's
// working-time clock paused while the question is open. The answer goes into the job's host policy and,
// for "always", into the stored allowed hosts. The same kind of question raises the fetch loop's file
// limit. See README.md beside this file for the flow.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "contracts/records/ui_results.h"
#include "core/open_report/fetch_loop.h"
#include "core/open_report/fetch_loop_state.h"
#include "core/open_report/generate_step.h"
#include "core/open_report_base/open_context.h"
#include "core/open_report_base/open_error.h"
#include "egress/host_policy.h"
#include "platform/runtime/task.h"
#include "state_files/json_state_file.h"

namespace qen::open_report {

// No requested host needs consent.
struct ConsentNotAsked {
  bool operator==(const ConsentNotAsked&) const = default;
};
// Purpose asset, and a requested host is refused or the user refused: the job goes on without them.
struct ConsentGoOnWithout {
  bool operator==(const ConsentGoOnWithout&) const = default;
};
// The user allowed the hosts (once or always); the first failure to store an "always" host, if any.
struct ConsentAllowed {
  std::optional<state_files::StateFileError> store_error;
};
using ConsentOutcome = std::variant<ConsentNotAsked, ConsentGoOnWithout, ConsentAllowed>;

// The requested hosts whose class in the policy is "needs consent" / "refused", in set order.
std::vector<std::string> hosts_needing_consent(const HostSet& hosts, const egress::HostPolicy& policy);
std::vector<std::string> refused_hosts_of(const HostSet& hosts, const egress::HostPolicy& policy);

// Puts one question to the user through the context's consent port and waits for the answer, the job's
// clock paused for exactly that long. A question that ends without an answer (or a context without a
// port) is `Cancel`; the job's cancellation ends the wait with `Cancelled` and drops the question.
runtime::Task<std::expected<egress::ConsentAnswer, OpenError>> await_consent_answer(const OpenContext& ctx,
                                                                                    ConsentQuestion question);

// Decides about `hosts` for `purpose`: a refused host decides at once without asking (fetchLimit:
// `FetchLimit`, asset: go on without, taxonomy: `ConsentRefused` with the refused hosts); otherwise the
// hosts that need consent are asked about, the answer is recorded for each of them through the port's
// `remember_always_hosts` into the job's host policy, and a refusal decides by purpose as before (taxonomy:
// `ConsentRefused` with the hosts asked about).
runtime::Task<std::expected<ConsentOutcome, OpenError>> obtain_consent(const OpenContext& ctx,
                                                                       contracts::ConsentPurpose purpose,
                                                                       HostSet hosts);

// The offline road's end: a viewer, or the resources still missing with the hosts still needing consent.
struct FetchUnresolved {
  std::vector<contracts::MissingResource> missing;
  HostSet needing_consent;
  bool operator==(const FetchUnresolved&) const = default;
};
using FetchOutcome = std::variant<GeneratedViewer, FetchUnresolved>;

// Acts on an outcome of the fetch loop: a viewer is the result; a stop is `FetchUnresolved`; the file
// limit asks the user (purpose fetchLimit, with the files fetched so far) about the hosts the remaining
// resources would be fetched from, and on "once" or "always" raises the file limit by 1000 and runs the
// loop again on the same state with the remaining resources, acting on its outcome in turn. A refusal is
// `FetchLimit`.
runtime::Task<std::expected<FetchOutcome, OpenError>> consent_then_fetch(const OpenContext& ctx,
                                                                         const GeneratorInputs& inputs,
                                                                         FetchLoopOutcome outcome,
                                                                         FetchLoopState& state);

// What a consent port does with an answer (the body of `ConsentPort::remember_always_hosts`): applies it to
// each host in order in `policy` and appends every host it makes always allowed to the allowed-hosts
// store (on the blocking pool; the store must outlive the call), going on after a failure. The first store
// failure, if any.
runtime::Task<std::optional<state_files::StateFileError>> remember_hosts_in_store(
    const state_files::JsonStateFile* store, egress::ConsentAnswer answer, std::vector<std::string> hosts,
    egress::HostPolicy& policy);

}  // namespace qen::open_report
