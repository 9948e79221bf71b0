/*
 * Turns one URL into a checked response, and its body into a string or a file.
 * fetch_missing_resource checks the destination, lets fetch_with_clock follow the redirects, then
 * passes the response and its admission to download_body_to_file. Each hop is admitted by
 * admit_url before fetch_with_deadline sends it, and both body readers share pump_body, which
 * applies the clock and the limit to each chunk. File work runs on the blocking pool, so the
 * temporary file is shared between the task and its jobs. The order matters: declared length
 * before file creation, last write and body checks before commit.
 */
#include "egress/fetcher/fetcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <optional>

#include "egress/fetcher/writeback.h"
#include "platform/os/files.h"
#include "platform/os/random.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/runtime.h"
#include "text/ascii.h"

namespace qen::fetcher {

namespace fs = std::filesystem;
using egress::NetLogDecision;

namespace {

// Named before the co_await: platform/runtime/README.md, "A compiler trap".

// I/O failures of our own making.
enum class FetchIoError { BackgroundTask = 1 };

// Its own category lets a failed pool job travel as a std::error_code beside real operating system
// errors, so both fit FetchError::io.
class FetchIoCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "fetcher"; }
  std::string message(int v) const override {
    switch (static_cast<FetchIoError>(v)) {
      case FetchIoError::BackgroundTask: return "background task failed";
    }
    // An error_code can hold any int, so a value outside the enum still needs a text.
    return "i/o error";
  }
};

// An error_code keeps a pointer to its category and categories compare by address, so one static
// instance serves every call and stays alive with the codes.
std::error_code make_error(FetchIoError e) {
  static const FetchIoCategory category;
  return {static_cast<int>(e), category};
}


// The cast makes bytes from 0x80 up compare as 128 to 255, so they are refused whatever the sign
// of char. An empty value passes and is left to the caller's next check.
bool visible_ascii_or_tab(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

// Waits for `op` until `bound`; `Timeout` when the bound passes first (or has passed already).
template <class T>
runtime::Task<std::expected<T, FetchError>> until(FetchClock::time_point bound, runtime::Task<T> op) {
  // The bound is an instant, not a length. If it lies 30 s after the start and 12 s are gone, 18 s
  // remain; at zero or below, `op` is dropped without being awaited.
  const auto remaining = bound - FetchClockBase::now();
  if (remaining <= FetchClockBase::duration::zero()) co_return std::unexpected(FetchError::timeout());
  auto r = co_await runtime::with_timeout(remaining, std::move(op));
  // Two results are nested here: the outer one says whether the time sufficed, the inner T is what
  // `op` returned and may itself hold an error. Callers therefore test both levels.
  if (!r) co_return std::unexpected(FetchError::timeout());
  co_return std::move(*r);
}

// The temporary file of one download is an `os::TempSibling` shared between the download task and the
// blocking jobs that write it; the last holder closes it, and removes it unless it was committed.
using TempDownload = os::TempSibling;

// Removes the temporary file when the download ends without committing it, also when the download task
// is abandoned at a wait (then from the destructor: no task can be awaited there, and one unlink is all
// it costs).
struct DiscardOnExit {
  std::shared_ptr<TempDownload> file;
  // Runs on every exit, also after a successful commit and after the explicit discard on the pool,
  // so discard must tolerate both.
  ~DiscardOnExit() {
    if (file) file->discard();
  }
};

// Runs blocking work on the pool. When the background task itself fails (it threw), the result is
// `on_failure`; a cancellation of the caller unwinds as usual (runtime::unwind_if_cancelled).
template <class F>
runtime::Task<std::invoke_result_t<F>> blocking_or(F f, std::invoke_result_t<F> on_failure) {
  try {
    co_return co_await runtime::run_blocking(std::move(f));
  } catch (const std::exception&) {
  }
  // C++ forbids co_await inside a catch handler, so the handler above stays empty and control
  // falls through to here. Unwinding first keeps a cancellation from being reported as a file
  // error.
  co_await runtime::unwind_if_cancelled();
  co_return on_failure;
}

// Blocking file work whose failure of the task itself is the I/O error "background task failed".
template <class F>
runtime::Task<std::expected<void, std::error_code>> on_pool(F f) {
  // Used when `f` threw; an error that `f` returned itself passes through unchanged.
  std::expected<void, std::error_code> failed = std::unexpected(make_error(FetchIoError::BackgroundTask));
  co_return co_await blocking_or(std::move(f), std::move(failed));
}

// One write of a download in flight on the blocking pool, so that the task hashes and counts the next
// piece while the last one is written. The job owns what it touches (the file, the piece), so a download
// abandoned meanwhile leaves it to finish into the already-removed file; its buffer comes back for reuse.
class WriteInFlight {
 public:
  // The piece back (emptied by the caller for reuse), or the write's error.
  using Result = std::expected<std::string, std::error_code>;

  // Writes `piece` at the end of the file, which is `at` bytes long, and starts its writeback.
  void start(std::shared_ptr<TempDownload> file, std::string piece, std::uint64_t at) {
    // Replaces the receiver of any earlier write, so finish must be awaited before the next start.
    // pump_body does this, which keeps the writes in order and makes `at` match the file's length.
    auto [tx, rx] = runtime::oneshot<Done>();
    pending_.emplace(std::move(rx));
    // The job captures nothing of this object, so it can outlive it. It is mutable because it
    // moves the piece out again.
    auto job = [file = std::move(file), piece = std::move(piece), at, tx = std::move(tx)]() mutable {
      // Starts as a failure and is cleared after the write and the writeback call have both
      // returned, so an exception anywhere in between leaves the right error in place.
      Done done{make_error(FetchIoError::BackgroundTask), {}};
      try {
        if (auto w = file->write_all(piece); !w) {
          done.error = w.error();
        } else {
          // Covers the bytes from `at` to `at` + size. The size must be read before the piece is
          // moved into the result below.
          start_writeback(file->fd(), at, piece.size());
          done.error.clear();
          done.piece = std::move(piece);
        }
      } catch (const std::exception&) {
      }
      // Outside the try block, so a write error or a caught exception is sent as well and finish
      // does not wait in vain.
      tx.send(std::move(done));
    };
    boost::asio::post(runtime::blocking_pool(), std::move(job));
  }

  // Waits for the write started last (an empty piece when there is none).
  runtime::Task<Result> finish() {
    // The case of the first chunk, of an empty body and of a body read into memory.
    if (!pending_) co_return std::string();
    auto got = co_await pending_->recv();
    // Cleared before the errors are looked at, so a second finish returns an empty piece instead
    // of waiting on a used receiver.
    pending_.reset();
    if (!got) co_return std::unexpected(make_error(FetchIoError::BackgroundTask));
    if (got->error) co_return std::unexpected(got->error);
    co_return std::move(got->piece);
  }

 private:
  struct Done {
    std::error_code error;
    std::string piece;
  };
  // Engaged from start until the finish that consumes the result.
  std::optional<runtime::OneshotReceiver<Done>> pending_;
};

// Reads the body piece by piece under the limit and the clock, into memory or into the file. A download
// keeps one write in flight: each piece is counted and hashed while the one before it is written.
runtime::Task<std::expected<std::uint64_t, FetchError>> pump_body(HttpResponse& response,
                                                                  egress::Admission& admission,
                                                                  BodyLimit& limit, const FetchClock& clock,
                                                                  std::string* memory,
                                                                  const std::shared_ptr<TempDownload>& file) {
  std::uint64_t total = 0;
  WriteInFlight write;
  for (;;) {
    // The bound is taken anew for each chunk: a deadline clock gives the same instant again, a
    // per-wait clock starts over. The wait for the disk further down lies outside this span, so it
    // uses up a deadline but not a per-wait allowance.
    auto next = co_await until(clock.bound(FetchClockBase::now()), response.next_chunk());
    if (!next) co_return std::unexpected(next.error());
    if (!*next) co_return std::unexpected(map_transport_error(next->error()));
    // Three levels are peeled off in turn: the timeout, the transport error, and an empty optional
    // that marks the end of the body.
    if (!**next) break;
    std::string chunk = std::move(***next);
    const std::uint64_t n = chunk.size();
    // Taken before the addition, because it is the file offset of this chunk. For chunks of 100
    // and 50 bytes, `at` is 0 then 100 and `total` is 100 then 150.
    const std::uint64_t at = total;
    total = saturating_add(total, n);
    // Counted before the limit is tested, so the chunk that breaks the limit still appears in the
    // admission's byte count.
    admission.add_bytes(n);
    // Tested before the chunk is stored, so bytes over the limit reach neither memory nor file.
    // The previous write may still be running on this return; it holds its own reference to the
    // file.
    if (auto u = body_hasher_update(limit, chunk, total); !u) co_return std::unexpected(u.error());
    if (memory) {
      memory->append(chunk);
      response.recycle(std::move(chunk));
      continue;
    }
    // Holds back the next read until the previous piece is on its way to disk, so a slow disk
    // cannot make chunks pile up in memory.
    auto written = co_await write.finish();
    if (!written) co_return std::unexpected(FetchError::io(written.error()));
    response.recycle(std::move(*written));
    write.start(file, std::move(chunk), at);
  }
  // The last write is still in flight when the loop ends. Without this wait the caller could
  // commit a file that lacks its tail, or miss that write's error.
  auto written = co_await write.finish();
  if (!written) co_return std::unexpected(FetchError::io(written.error()));
  // Comes before success is returned, so a body that fails its pin is not committed by
  // download_body_to_file.
  if (auto f = body_hasher_finish(limit, total); !f) co_return std::unexpected(f.error());
  co_return total;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

std::expected<Fetcher, FetchError> build_http_client(egress::NetLog log, HttpClientOptions options) {
  auto client = HttpClient::create(std::move(options));
  if (!client) return std::unexpected(FetchError::transport(client.error()));
  return Fetcher(std::move(*client), std::move(log));
}

bool same_origin(const url::Url& a, const url::Url& b) {
  if (a.scheme() != b.scheme()) return false;
  auto ha = egress::check_url_host(a);
  auto hb = egress::check_url_host(b);
  if (!ha || !hb || *ha != *hb) return false;
  // An explicit default port equals an absent one: on https, port 443 and no port match.
  return a.port_or_default() == b.port_or_default();
}

std::expected<egress::Admission, FetchError> admit_url(const Fetcher& fetcher, const url::Url& url,
                                                       const AdmitPolicy& policy, egress::NetLogPurpose purpose) {
  const auto& log = fetcher.net_log();
  auto host = egress::check_url_host(url);
  // No Admission exists yet to publish an entry, so the refusal is recorded from the URL itself.
  if (!host) {
    egress::netlog_record_parsed(log, url, purpose);
    return std::unexpected(FetchError::host(host.error()));
  }
  switch (policy.kind()) {
    case AdmitPolicy::Kind::AnyHost:
      return egress::Admission(log, std::move(*host), NetLogDecision::Trusted, purpose);
    case AdmitPolicy::Kind::SameOrigin:
      if (policy.base() && same_origin(url, *policy.base())) {
        return egress::Admission(log, std::move(*host), NetLogDecision::Trusted, purpose);
      }
      egress::netlog_record_parsed(log, url, purpose);
      return std::unexpected(FetchError::off_origin());
    case AdmitPolicy::Kind::JobHosts:
      break;
  }
  // The policy pointer is set here: the other two kinds, which carry null, have returned above,
  // and job_hosts takes a reference.
  switch (egress::classify_host(*policy.host_policy(), *host)) {
    case egress::HostClass::Trusted:
    case egress::HostClass::AlwaysAllowed:
    case egress::HostClass::AllowedOnce:
      return egress::Admission(log, std::move(*host), NetLogDecision::Allowed, purpose);
    case egress::HostClass::NeedsConsent:
      return std::unexpected(FetchError::needs_consent(std::move(*host)));
    case egress::HostClass::Refused:
      break;
  }
  // Must precede the return, which moves the host into the error.
  egress::build_net_log_entry(std::nullopt, egress::NetLogHost(*host), log, NetLogDecision::Refused, purpose);
  return std::unexpected(FetchError::denied(std::move(*host)));
}

FetchError map_transport_error(const HttpError& error) {
  // The resolver's reason is looked at first, so it wins over a timeout when an error carries
  // both.
  if (error.pin) {
    if (auto* h = std::get_if<egress::HostError>(&error.pin->error)) return FetchError::host(*h);
    return FetchError::resolve(std::get<egress::DnsError>(error.pin->error));
  }
  if (error.is_timeout()) return FetchError::timeout();
  return FetchError::transport(error);
}

bool is_downgrade(const url::Url& current, const url::Url& target) {
  return current.scheme() == "https" && target.scheme() == "http";
}

std::expected<url::Url, FetchError> header_value_str(const HttpHeaders& headers, const url::Url& current) {
  auto location = headers.find("Location");
  if (!location || !visible_ascii_or_tab(*location)) return std::unexpected(FetchError::bad_redirect());
  auto target = url::parse(*location, current);
  if (!target) return std::unexpected(FetchError::bad_redirect());
  return std::move(*target);
}

bool content_type_matches(bool check, std::optional<std::string_view> value) {
  if (!check) return true;
  if (!value) return false;
  std::string_view v = *value;
  // Parameters are cut off before trimming and lowering, so "Text/CSS; charset=utf-8" is compared
  // as "text/css".
  if (auto semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);
  const std::string t = text::ascii_lower(text::trim(v, text::kAsciiWhitespace));
  if (t.empty()) return false;
  if (t == "text/css" || t.starts_with("image/") || t.starts_with("font/")) return true;
  // Font types outside font/ are matched whole, not by prefix, so application/octet-stream is
  // refused.
  static constexpr std::array<std::string_view, 9> fonts = {
      "application/font-woff",      "application/font-sfnt",      "application/font-woff2",
      "application/x-font-ttf",     "application/x-font-otf",     "application/x-font-woff",
      "application/x-font-opentype", "application/x-font-truetype", "application/vnd.ms-fontobject"};
  return std::find(fonts.begin(), fonts.end(), t) != fonts.end();
}

std::expected<DownloadTarget, FetchError> split_parent_and_name(const fs::path& path) {
  fs::path parent = path.parent_path();
  std::error_code ec;
  // A bare file name has an empty parent and is refused. The error_code overload turns a failed
  // lookup into false instead of an exception.
  if (parent.empty() || !fs::is_directory(parent, ec)) return std::unexpected(FetchError::destination());
  return DownloadTarget{path, std::move(parent)};
}

// ---------------------------------------------------------------------------------------------------

runtime::Task<std::expected<FetchedResponse, FetchError>> fetch_with_clock(Fetcher fetcher, AdmitPolicy policy,
                                                                           url::Url url, FetchClock clock,
                                                                           egress::NetLogPurpose purpose) {
  std::uint32_t hops = 0;
  for (;;) {
    // Tested before counting, so the first request is not charged as a redirect: with a limit of
    // 5, `hops` passes at 0 to 5, which allows six requests.
    if (hops > kRedirectLimit) co_return std::unexpected(FetchError::too_many_redirects());
    ++hops;
    auto admitted = admit_url(fetcher, url, policy, purpose);
    if (!admitted) co_return std::unexpected(admitted.error());
    egress::Admission admission = std::move(*admitted);

    HttpRequest request;
    // A copy, because `url` is still needed to resolve Location and to become final_url.
    request.url = url;
    // The same clock serves every hop: a deadline is shared by all of them, a per-wait clock gives
    // each its full time.
    auto sent = co_await fetch_with_deadline(fetcher, std::move(request), clock, admission);
    if (!sent) co_return std::unexpected(sent.error());
    HttpResponse response = std::move(*sent);
    const std::uint16_t status = response.status();
    if (status >= 200 && status <= 299) {
      co_return FetchedResponse{std::move(admission), std::move(response), std::move(url)};
    }
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      auto target = header_value_str(response.headers(), url);
      if (!target) co_return std::unexpected(target.error());
      if (is_downgrade(url, *target)) {
        // This target never reaches admit_url, so its refusal has to be logged here.
        egress::netlog_record_parsed(fetcher.net_log(), *target, purpose);
        co_return std::unexpected(FetchError::downgrade());
      }
      url = std::move(*target);
      continue;  // the hop's response and admission go here: one entry per hop
    }
    co_return std::unexpected(FetchError::status(status));
  }
}

runtime::Task<std::expected<HttpResponse, FetchError>> fetch_with_deadline(Fetcher fetcher, HttpRequest request,
                                                                           FetchClock clock,
                                                                           egress::Admission& admission) {
  auto sent = co_await until(clock.bound(FetchClockBase::now()), fetcher.client().send(std::move(request)));
  if (!sent) co_return std::unexpected(sent.error());
  if (!*sent) {
    FetchError err = map_transport_error(sent->error());
    // The admission was created as permitted before the address was known, so its decision is
    // corrected here. Other DNS failures leave it as it was, since nothing was refused.
    if (err.kind() == FetchError::Kind::Host ||
        (err.kind() == FetchError::Kind::Resolve && err.dns_error()->kind() == egress::DnsError::Kind::Refused)) {
      admission.mark_refused();
    }
    co_return std::unexpected(std::move(err));
  }
  co_return std::move(**sent);
}

runtime::Task<std::expected<std::string, FetchError>> read_body_bounded(HttpResponse response,
                                                                        egress::Admission admission, BodyLimit limit,
                                                                        FetchClock clock) {
  // A response without a declared length skips this and is held to the limit by pump_body alone.
  if (auto len = response.content_length()) {
    if (auto c = limit.check_declared(*len); !c) co_return std::unexpected(c.error());
  }
  std::string body;
  const std::shared_ptr<TempDownload> no_file;
  auto r = co_await pump_body(response, admission, limit, clock, &body, no_file);
  if (!r) co_return std::unexpected(r.error());
  co_return body;
}

runtime::Task<std::expected<std::uint64_t, FetchError>> download_body_to_file(HttpResponse response,
                                                                              egress::Admission admission,
                                                                              BodyLimit limit, FetchClock clock,
                                                                              DownloadTarget destination) {
  if (auto len = response.content_length()) {
    if (auto c = limit.check_declared(*len); !c) co_return std::unexpected(c.error());
  }
  // The path is copied into the job, which may still run after an abandoned coroutine's frame is
  // gone.
  auto create = [target =
                     destination.path]() -> std::expected<std::shared_ptr<TempDownload>, std::error_code> {
    auto tmp = TempDownload::create(target, os::kDownloadTempPrefix, 65536);
    if (!tmp) return std::unexpected(tmp.error());
    return std::make_shared<TempDownload>(std::move(*tmp));
  };
  std::expected<std::shared_ptr<TempDownload>, std::error_code> not_created =
      std::unexpected(make_error(FetchIoError::BackgroundTask));
  auto file_or = co_await blocking_or(std::move(create), std::move(not_created));
  if (!file_or) co_return std::unexpected(FetchError::io(file_or.error()));
  // Set up before the next wait, so abandoning the task during the body still removes the file.
  DiscardOnExit guard{*file_or};
  std::shared_ptr<TempDownload> file = *file_or;

  auto total = co_await pump_body(response, admission, limit, clock, nullptr, file);
  if (!total) {
    auto discard = [file] {
      file->discard();
      return std::expected<void, std::error_code>{};
    };
    // The result is ignored so that the caller gets the error that ended the body, not one from
    // the cleanup.
    co_await on_pool(std::move(discard));
    co_return std::unexpected(total.error());
  }
  // pump_body has returned, so no write is in flight. If the commit fails, the guard discards the
  // file.
  auto commit = [file] { return file->commit(); };
  auto committed = co_await on_pool(std::move(commit));
  if (!committed) co_return std::unexpected(FetchError::io(committed.error()));
  co_return *total;
}

runtime::Task<std::expected<FetchedFile, FetchError>> fetch_missing_resource(
    Fetcher fetcher, const egress::HostPolicy& policy, FetchBudget& budget, url::Url url,
    std::filesystem::path destination, bool check_content_type, egress::NetLogPurpose purpose) {
  auto check = [destination] { return split_parent_and_name(destination); };
  std::expected<DownloadTarget, FetchError> unchecked = std::unexpected(FetchError::destination());
  auto target = co_await blocking_or(std::move(check), std::move(unchecked));
  if (!target) co_return std::unexpected(target.error());
  // Spares the request when the budget is already used up.
  if (budget.file_limit && budget.files >= *budget.file_limit) co_return std::unexpected(FetchError::budget(BudgetKind::Files));

  // Created after the destination check, so time spent on the file system there does not shorten
  // the fetch.
  const FetchClock clock = FetchClock::from_rule(budget.wait_rule);
  auto fetched = co_await fetch_with_clock(fetcher, AdmitPolicy::job_hosts(policy), std::move(url), clock, purpose);
  if (!fetched) co_return std::unexpected(fetched.error());

  if (check_content_type) {
    std::optional<std::string_view> type = fetched->response.headers().find("Content-Type");
    // An unreadable value is treated as missing, which the next check refuses. `type` points into
    // the response's headers, so it must be used before the response is moved away.
    if (type && !visible_ascii_or_tab(*type)) type.reset();
    if (!content_type_matches(true, type)) co_return std::unexpected(FetchError::content_type());
  }
  // Checked again because fetches sharing the budget may have advanced while this one waited. With
  // a limit of 1000 and 999 files, two could pass the first check, but the second to get its
  // response stops here.
  if (budget.file_limit && budget.files >= *budget.file_limit) co_return std::unexpected(FetchError::budget(BudgetKind::Files));
  // Stops at the maximum, since wrapping to 0 would reopen the limit. The file stays counted even
  // if its download fails.
  if (budget.files != UINT32_MAX) ++budget.files;

  // Members are moved out one by one, which leaves final_url intact for the result.
  auto bytes = co_await download_body_to_file(std::move(fetched->response), std::move(fetched->admission),
                                              BodyLimit::budgeted(budget.request_byte_cap, budget), clock,
                                              std::move(*target));
  if (!bytes) co_return std::unexpected(bytes.error());
  co_return FetchedFile{std::move(fetched->final_url), *bytes};
}

}  // namespace qen::fetcher
