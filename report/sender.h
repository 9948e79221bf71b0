#pragma once
// Sending one crash report to the maker's service, only when the user asks: the stored event's compact
// JSON is posted as "application/json" to "desktop/events" on the release origin through the first-party
// fetcher (network-log purpose "crashReport"), and the report is deleted once any 2xx status came back.
// Anything else leaves the report on disk to be sent again later.
//
// Threads: the coroutines run on the calling task's strand; the report's file is read and deleted on the
// blocking pool. The `Sending` set is the only shared state: one mutex, held only to test or change it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "contracts/records/ui_results.h"
#include "egress/fetcher/fetch_error.h"
#include "egress/fetcher/fetcher.h"
#include "egress/fetcher/first_party_origin.h"
#include "platform/runtime/task.h"
#include "report/crash_reports.h"
#include "report/store.h"
#include "url/url.h"

namespace qen::report {

using namespace std::chrono_literals;

// The path of the crash-report endpoint on the release origin.
inline constexpr std::string_view kEventsPath = "desktop/events";
// Request and answer together within this time.
inline constexpr std::chrono::steady_clock::duration kSendTimeLimit = 30s;
// At most this much of the answer is read (and then dropped).
inline constexpr std::uint64_t kMaxAnswerBytes = 4194304;

class SendError {
 public:
  enum class Kind : std::uint8_t {
    Fetch = 0,     // "the crash report could not be sent; it stays on this computer"
    Store = 1,     // the store's own text
    Json = 2,      // "the crash report could not be written as JSON"
    TooLarge = 3,  // "the crash report is larger than brindle accepts"
  };
  static SendError fetch(fetcher::FetchError e) { return SendError(Kind::Fetch, std::move(e)); }
  static SendError store(ReportError e) { return SendError(Kind::Store, std::move(e)); }
  static SendError json() { return SendError(Kind::Json, std::monostate{}); }
  static SendError too_large() { return SendError(Kind::TooLarge, std::monostate{}); }

  Kind kind() const { return kind_; }
  const fetcher::FetchError* fetch_error() const { return std::get_if<fetcher::FetchError>(&cause_); }
  const ReportError* store_error() const { return std::get_if<ReportError>(&cause_); }
  // The display text; a fetch failure shows only its own text, never the fetcher's.
  std::string message() const;
  // "Fetch(Status(500))", "Store(Io(...))", "Json", "TooLarge".
  std::string debug() const;

 private:
  using Cause = std::variant<std::monostate, fetcher::FetchError, ReportError>;
  SendError(Kind k, Cause c) : kind_(k), cause_(std::move(c)) {}
  Kind kind_;
  Cause cause_;
};

// The reports being sent, so that one is not sent twice at once or discarded while it is sent.
class Sending {
 public:
  // Adds the id; true when it was there already (the report is busy).
  bool begin_sending(const ReportId& id);
  bool is_sending(const ReportId& id) const;
  void end_sending(const ReportId& id);

 private:
  mutable std::mutex mutex_;
  std::set<ReportId> ids_;
};

// What the sender needs of the application state.
struct SendContext {
  CrashReporting reports;                                   // the reports directory and the switch
  std::optional<fetcher::FirstPartyOrigin> release_origin;  // the maker's service, if the build names one
  fetcher::Fetcher fetcher;                                 // the first-party fetcher
  std::shared_ptr<Sending> sending;                         // shared by the send and discard commands
  std::chrono::steady_clock::duration time_limit = kSendTimeLimit;
};

enum class Delivery : std::uint8_t { Sent, Gone };

// Reads the report (Gone when absent), writes its event text (more than 16384 bytes is TooLarge), posts
// it and deletes the report after a 2xx answer (a failed deletion is ignored). Without a release origin
// the post fails as off the origin.
runtime::Task<std::expected<Delivery, SendError>> deliver_crash_report(SendContext ctx, ReportId id);

// The send command's work for a checked id: "disabled" while the switch is off, "failed" without a
// release origin, "busy" while the id is being sent, else the delivery: "sent", "gone", or "failed" after
// "crash report not sent: " and the error's text on standard error. The id leaves the sending set at the
// end.
runtime::Task<contracts::SendOutcome> send_crash_report(SendContext ctx, ReportId id);

}  // namespace qen::report
