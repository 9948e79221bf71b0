/*
 * Sends one stored crash report and maps every result to an outcome for the caller.
 * `send_crash_report` checks the switch and the origin, claims the id in the shared `Sending` set
 * and awaits `deliver_crash_report`, which reads the file, posts its event text through
 * `post_event` and then removes the file. File work goes through `on_blocking_pool`, which turns
 * standard exceptions into store errors. Removal comes last, so a failure at any earlier step
 * leaves the report stored.
 */
#include "report/sender.h"

#include <exception>
#include <system_error>
#include <utility>

#include "platform/runtime/runtime.h"
#include "report/sanitizer.h"
#include "report/tasks.h"

namespace qen::report {

std::string SendError::message() const {
  switch (kind_) {
    case Kind::Fetch:
      return "the crash report could not be sent; it stays on this computer";
    case Kind::Store:
      // `std::get` throws when the variant holds another type; the factories in the header are
      // what keep `kind_` and `cause_` paired.
      return std::string(std::get<ReportError>(cause_).message());
    case Kind::Json:
      return "the crash report could not be written as JSON";
    case Kind::TooLarge:
      return "the crash report is larger than brindle accepts";
  }
  // Reached only if `kind_` holds a value outside the enumerators; without it the function could
  // end without returning.
  return "the crash report could not be sent; it stays on this computer";
}

std::string SendError::debug() const {
  switch (kind_) {
    case Kind::Fetch:
      return "Fetch(" + std::get<fetcher::FetchError>(cause_).debug() + ")";
    case Kind::Store:
      return "Store(" + std::get<ReportError>(cause_).debug() + ")";
    case Kind::Json:
      return "Json";
    case Kind::TooLarge:
      return "TooLarge";
  }
  return "Fetch";
}

bool Sending::begin_sending(const ReportId& id) {
  std::lock_guard lock(mutex_);
  // `insert` reports true for a new id, so the result is negated to mean "already there". Test and
  // insertion share one lock, so of two simultaneous callers only one gets false.
  return !ids_.insert(id).second;
}

bool Sending::is_sending(const ReportId& id) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(id);
}

void Sending::end_sending(const ReportId& id) {
  std::lock_guard lock(mutex_);
  ids_.erase(id);
}

namespace {

// Runs a store call on the blocking pool; a blocking task that ends without a result (the pool going
// away, the caller cancelled) becomes an I/O failure instead of an exception.
template <class F>
runtime::Task<std::invoke_result_t<F>> on_blocking_pool(F f) {
  try {
    co_return co_await runtime::run_blocking(std::move(f));
  } catch (const std::system_error& e) {
    // `std::system_error` derives from `std::exception`, so this handler must stand first for the
    // original code to be kept.
    co_return std::unexpected(ReportError::io(e.code()));
  } catch (const std::exception&) {
    co_return std::unexpected(ReportError::io(std::make_error_code(std::errc::operation_canceled)));
  }
}

// Posts the event text and waits for a 2xx status under one deadline for the request and the answer.
// The answer is read (at most 4 MiB) so that the network log counts its bytes, and then dropped; once
// a 2xx status has come, a failure while reading it does not undo the delivery.
runtime::Task<std::expected<void, fetcher::FetchError>> post_event(
    fetcher::Fetcher fetcher, fetcher::FirstPartyOrigin origin, std::string body,
    std::chrono::steady_clock::duration limit) {
  auto target = fetcher::first_party_url(origin, kEventsPath);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The target must be admitted before a request is built. The admission is then lent to the fetch
  // and finally moved into the body read.
  auto admitted = fetcher::admit_url(fetcher, *target, fetcher::AdmitPolicy::same_origin(origin.url()),
                                     egress::NetLogPurpose::CrashReport);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  egress::Admission admission = std::move(*admitted);

  fetcher::HttpRequest request;
  request.method = "POST";
  request.url = std::move(*target);
  request.headers.add("Content-Type", "application/json");
  request.body = std::move(body);
  // The limit becomes one fixed point in time, used by both steps: with 30 seconds, an answer
  // whose status arrives after 20 leaves 10 for its body.
  const auto clock = fetcher::FetchClock::deadline(fetcher::FetchClockBase::now() + limit);
  auto response = co_await fetcher::fetch_with_deadline(fetcher, std::move(request), clock, admission);
  if (!response) co_return std::unexpected(std::move(response.error()));
  const std::uint16_t status = response->status();
  // 200 and 204 count as delivered; 199, 304 and 500 become a status error that carries the
  // number.
  if (status < 200 || status > 299) co_return std::unexpected(fetcher::FetchError::status(status));
  (void)co_await fetcher::read_body_bounded(std::move(*response), std::move(admission),
                                            fetcher::BodyLimit::capped(kMaxAnswerBytes), clock);
  co_return std::expected<void, fetcher::FetchError>{};
}

}  // namespace

runtime::Task<std::expected<Delivery, SendError>> deliver_crash_report(SendContext ctx, ReportId id) {
  // The job owns copies of the directory and the id, so it does not refer to this coroutine's
  // variables while running on the pool.
  auto read_job = [dir = ctx.reports.reports_dir, id] { return read_crash_report(dir, id); };
  auto read = co_await on_blocking_pool(std::move(read_job));
  if (!read) co_return std::unexpected(SendError::store(std::move(read.error())));
  // The outer result says whether reading worked, the inner optional whether the report exists; an
  // absent report is an outcome, not an error.
  if (!*read) co_return Delivery::Gone;

  auto text = report_event_json(**read);
  if (!text) co_return std::unexpected(SendError::json());
  // The same limit that the sanitiser applies is checked on the text about to be posted, before
  // any network work.
  if (text->size() > kMaxEventBytes) co_return std::unexpected(SendError::too_large());

  // The origin is dereferenced just below, so this check must stay ahead of it, even though
  // `send_crash_report` tests it too.
  if (!ctx.release_origin) co_return std::unexpected(SendError::fetch(fetcher::FetchError::off_origin()));
  auto posted = co_await post_event(ctx.fetcher, *ctx.release_origin, std::move(*text), ctx.time_limit);
  if (!posted) co_return std::unexpected(SendError::fetch(std::move(posted.error())));

  auto remove_job = [dir = ctx.reports.reports_dir, id] { return remove_crash_report(dir, id); };
  (void)co_await on_blocking_pool(std::move(remove_job));
  co_return Delivery::Sent;
}

namespace {

// Takes the id out of the sending set when the send ends, however it ends.
class SendingScope {
 public:
  SendingScope(std::shared_ptr<Sending> set, ReportId id) : set_(std::move(set)), id_(std::move(id)) {}
  // A copy would end the same id twice, and the later call could release an id that another send
  // had claimed meanwhile.
  SendingScope(const SendingScope&) = delete;
  SendingScope& operator=(const SendingScope&) = delete;
  // The scope lives in the coroutine's frame, so this also runs when the coroutine is destroyed
  // while suspended.
  ~SendingScope() {
    if (set_) set_->end_sending(id_);
  }

 private:
  std::shared_ptr<Sending> set_;
  ReportId id_;
};

}  // namespace

runtime::Task<contracts::SendOutcome> send_crash_report(SendContext ctx, ReportId id) {
  if (!ctx.reports.reports_on()) co_return contracts::SendOutcome::Disabled;
  if (!ctx.release_origin) co_return contracts::SendOutcome::Failed;
  // A busy call must return before the scope below exists; otherwise its destructor would release
  // the id that the running send still holds. Without a set, no busy check is made.
  if (ctx.sending && ctx.sending->begin_sending(id)) co_return contracts::SendOutcome::Busy;
  SendingScope scope(ctx.sending, id);
  // `id` is passed as a copy, and `scope` keeps its own, so the claim lasts through the read, the
  // post and the removal.
  auto delivered = co_await deliver_crash_report(ctx, id);
  if (!delivered) {
    print_crash_diagnostic("crash report not sent: ", delivered.error().message());
    co_return contracts::SendOutcome::Failed;
  }
  co_return *delivered == Delivery::Sent ? contracts::SendOutcome::Sent : contracts::SendOutcome::Gone;
}

}  // namespace qen::report
