/*
 * Sets how long a fetch may wait and how many bytes its body may bring. A BodyLimit serves one
 * body: check_declared judges a length announced beforehand, body_hasher_update takes each chunk
 * in order, and body_hasher_finish closes it. Budgeted limits add to a FetchBudget owned
 * elsewhere, so the job's byte count runs on from body to body. Pinned limits also hash the bytes,
 * and only the finish can confirm them.
 */
#include "egress/fetcher/fetch_limits.h"

#include <algorithm>
#include <cstring>

#include "crypto/sha256.h"
#include "text/hex.h"

namespace qen::fetcher {

using namespace std::chrono_literals;

// Reads two digits per byte, high half first: "a5" gives 10 << 4 | 5 = 165. The size is stored as
// given.
std::optional<ContentPin> parse_sha256_hex(std::string_view text, std::uint64_t size) {
  if (text.size() != 64) return std::nullopt;
  ContentPin pin;
  pin.size = size;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = text::hex_digit_value(text[2 * i]);
    const int lo = text::hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    pin.sha256[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return pin;
}

FetchClock FetchClock::from_rule(const WaitRule& rule, time_point now) {
  // A total rule is fixed to a point in time here, once; the other kind keeps its duration and
  // starts afresh at each wait.
  if (rule.kind == WaitRule::Kind::Total) return deadline(now + rule.duration);
  return per_wait(rule.duration);
}

FetchClock::time_point FetchClock::bound(time_point start) const {
  switch (kind_) {
    case Kind::Deadline: return deadline_;
    case Kind::PerWait: return start + per_wait_;
    // Whichever comes first: with 30 s per wait and a deadline at 60 s, a wait starting at 50 s
    // ends at 60 s, not 80 s.
    case Kind::PerWaitWithin: return std::min(start + per_wait_, deadline_);
  }
  return deadline_;
}

FetchBudget FetchBudget::discovery() {
  FetchBudget b;
  b.wait_rule = WaitRule::total(30s);
  b.file_limit = 1000;
  // 50 MiB for a single request; this budget sets no job_byte_limit, while assets sets no
  // file_limit.
  b.request_byte_cap = 52428800;
  return b;
}

FetchBudget FetchBudget::assets() {
  FetchBudget b;
  b.wait_rule = WaitRule::total(30s);
  // 50 MiB for the job and 10 MiB per request, so five requests at their cap use up the job.
  b.job_byte_limit = 52428800;
  b.request_byte_cap = 10485760;
  return b;
}

// The streaming SHA-256 of a pinned body.
struct BodyLimit::Hasher {
  crypto::Sha256 sha256;
};

BodyLimit BodyLimit::budgeted(std::uint64_t request_cap, FetchBudget& budget) {
  BodyLimit l(Kind::Budgeted);
  l.cap_ = request_cap;
  // Keeps a pointer, so the budget must outlive this limit and stay at its address.
  l.budget_ = &budget;
  return l;
}

BodyLimit BodyLimit::pinned(const ContentPin& pin) {
  BodyLimit l(Kind::Pinned);
  l.pin_ = pin;
  l.hasher_ = std::make_unique<Hasher>();
  return l;
}

BodyLimit BodyLimit::capped(std::uint64_t max) {
  BodyLimit l(Kind::Capped);
  l.cap_ = max;
  return l;
}

BodyLimit::BodyLimit(Kind k) : kind_(k) {}
// Defaulted here and not in the class, because destroying hasher_ needs the full definition of
// Hasher.
BodyLimit::BodyLimit(BodyLimit&&) noexcept = default;
BodyLimit& BodyLimit::operator=(BodyLimit&&) noexcept = default;
BodyLimit::~BodyLimit() = default;

std::expected<void, FetchError> BodyLimit::check_declared(std::uint64_t length) const {
  switch (kind_) {
    case Kind::Capped:
      if (length > cap_) return std::unexpected(FetchError::too_large());
      break;
    case Kind::Pinned:
      // A pin demands the exact size, so a shorter declared length is refused as well.
      if (length != pin_.size) return std::unexpected(FetchError::content_mismatch());
      break;
    case Kind::Budgeted:
      // Nothing is counted here; the job's limit is tested as the bytes arrive.
      if (length > cap_) return std::unexpected(FetchError::budget(BudgetKind::RequestBytes));
      break;
  }
  return {};
}

BodyLimit body_hasher_new(const ContentPin& pin) { return BodyLimit::pinned(pin); }

// For Pinned and Capped, `total` is the caller's running count of the body; Budgeted ignores it
// and keeps its own.
std::expected<void, FetchError> body_hasher_update(BodyLimit& limit, std::string_view chunk, std::uint64_t total) {
  const std::uint64_t n = chunk.size();
  switch (limit.kind_) {
    case BodyLimit::Kind::Budgeted: {
      limit.count_ = saturating_add(limit.count_, n);
      FetchBudget& b = *limit.budget_;
      // Counted before the tests, so a refused chunk stays on the job's account and later bodies
      // of that job fail too. The job's limit is tested first and is the one reported when both
      // are passed.
      b.job_bytes = saturating_add(b.job_bytes, n);
      if (b.job_byte_limit && b.job_bytes > *b.job_byte_limit) return std::unexpected(FetchError::budget(BudgetKind::JobBytes));
      if (limit.count_ > limit.cap_) return std::unexpected(FetchError::budget(BudgetKind::RequestBytes));
      return {};
    }
    case BodyLimit::Kind::Pinned:
      limit.hasher_->sha256.update(chunk);
      if (total > limit.pin_.size) return std::unexpected(FetchError::content_mismatch());
      return {};
    case BodyLimit::Kind::Capped:
      if (total > limit.cap_) return std::unexpected(FetchError::too_large());
      return {};
  }
  return {};
}

std::expected<void, FetchError> body_hasher_finish(BodyLimit& limit, std::uint64_t total) {
  if (limit.kind_ != BodyLimit::Kind::Pinned) return {};
  // Updates refuse only an excess; a body that stops early, say 80 bytes for a pin of 100, is
  // caught here.
  if (total != limit.pin_.size) return std::unexpected(FetchError::content_mismatch());
  // The digest, once (the state is spent afterwards); a library failure is a mismatch too.
  const auto digest = limit.hasher_->sha256.finish();
  if (!digest || std::memcmp(digest->data(), limit.pin_.sha256.data(), digest->size()) != 0)
    return std::unexpected(FetchError::content_mismatch());
  return {};
}

}  // namespace qen::fetcher
