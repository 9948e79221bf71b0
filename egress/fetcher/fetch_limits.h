#pragma once
// The limits of a fetch: how long each wait may last (`FetchClock`), the byte and file budget of a job
// activity (`FetchBudget`), and the limit of one body read (`BodyLimit`: budgeted, pinned to a size and
// SHA-256, or capped).

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "egress/fetcher/fetch_error.h"

namespace qen::fetcher {

using FetchClockBase = std::chrono::steady_clock;

// The expected size and SHA-256 of a body.
struct ContentPin {
  std::array<std::uint8_t, 32> sha256{};
  std::uint64_t size = 0;
  bool operator==(const ContentPin&) const = default;
};

// Exactly 64 hexadecimal digits (either case) and the size; nothing for any other text.
std::optional<ContentPin> parse_sha256_hex(std::string_view text, std::uint64_t size);

// How the clock of each fetch of a budget is made.
struct WaitRule {
  enum class Kind : std::uint8_t { Total, PerWait };
  Kind kind = Kind::Total;
  FetchClockBase::duration duration{};

  // The whole fetch (all hops and the body) within `d`, counted from the fetch's start.
  static WaitRule total(FetchClockBase::duration d) { return {Kind::Total, d}; }
  // Every wait within `d` of its own start.
  static WaitRule per_wait(FetchClockBase::duration d) { return {Kind::PerWait, d}; }
};

// How long each wait of one fetch may last. A wait is the time until the response head arrives (per
// hop) or until the next body chunk arrives (counted from when the previous chunk was stored).
class FetchClock {
 public:
  using time_point = FetchClockBase::time_point;
  using duration = FetchClockBase::duration;
  enum class Kind : std::uint8_t { Deadline, PerWait, PerWaitWithin };

  // Every wait ends at `at`.
  static FetchClock deadline(time_point at) { return FetchClock(Kind::Deadline, {}, at); }
  // Every wait ends at its own start + `d`.
  static FetchClock per_wait(duration d) { return FetchClock(Kind::PerWait, d, {}); }
  // Every wait ends at the earlier of its start + `per_wait` and `deadline`.
  static FetchClock per_wait_within(duration per_wait, time_point deadline) {
    return FetchClock(Kind::PerWaitWithin, per_wait, deadline);
  }
  // PerWaitWithin with the deadline at now + `overall` (taxonomy packages: per wait 60 s).
  static FetchClock per_wait_within_total(duration per_wait, duration overall, time_point now = FetchClockBase::now()) {
    return per_wait_within(per_wait, now + overall);
  }
  // From a budget's rule; `Total` fixes the deadline at now + duration.
  static FetchClock from_rule(const WaitRule& rule, time_point now = FetchClockBase::now());

  // The instant at which a wait that starts at `start` ends.
  time_point bound(time_point start) const;

  Kind kind() const { return kind_; }

 private:
  FetchClock(Kind k, duration d, time_point t) : kind_(k), per_wait_(d), deadline_(t) {}
  Kind kind_;
  duration per_wait_;
  time_point deadline_;
};

// The budget of one job activity that fetches many resources one after another. Shared by reference by
// all its fetches; the counters outlive each fetch.
struct FetchBudget {
  WaitRule wait_rule;
  std::optional<std::uint64_t> job_byte_limit;  // all bodies together
  std::optional<std::uint32_t> file_limit;      // responses accepted for download
  std::uint64_t request_byte_cap = 0;           // one body
  std::uint64_t job_bytes = 0;                  // body bytes received so far (saturating)
  std::uint32_t files = 0;                      // responses accepted so far (saturating)

  // The discovery fetch loop: 30 s per resource, 1000 files, 50 MiB per resource.
  static FetchBudget discovery();
  // The asset step: 30 s per asset, 50 MiB for all assets, 10 MiB per asset.
  static FetchBudget assets();
};

// The limit of one body read.
class BodyLimit {
 public:
  enum class Kind : std::uint8_t { Budgeted, Pinned, Capped };

  // Counts against `budget` (which must outlive the read) with `request_cap` bytes for this body.
  static BodyLimit budgeted(std::uint64_t request_cap, FetchBudget& budget);
  // The body must have exactly the pinned size and SHA-256 (hashed while it streams).
  static BodyLimit pinned(const ContentPin& pin);
  // At most `max` bytes.
  static BodyLimit capped(std::uint64_t max);

  BodyLimit(BodyLimit&&) noexcept;
  BodyLimit& operator=(BodyLimit&&) noexcept;
  ~BodyLimit();

  Kind kind() const { return kind_; }
  std::uint64_t request_cap() const { return cap_; }      // Budgeted
  std::uint64_t request_bytes() const { return count_; }  // Budgeted
  FetchBudget* budget() const { return budget_; }         // Budgeted
  const ContentPin& pin() const { return pin_; }          // Pinned
  std::uint64_t max() const { return cap_; }              // Capped

  // The declared length check, before anything is read or created.
  std::expected<void, FetchError> check_declared(std::uint64_t length) const;

 private:
  friend std::expected<void, FetchError> body_hasher_update(BodyLimit&, std::string_view, std::uint64_t);
  friend std::expected<void, FetchError> body_hasher_finish(BodyLimit&, std::uint64_t);
  struct Hasher;
  explicit BodyLimit(Kind k);
  Kind kind_;
  std::uint64_t cap_ = 0;
  std::uint64_t count_ = 0;
  FetchBudget* budget_ = nullptr;
  ContentPin pin_{};
  std::unique_ptr<Hasher> hasher_;
};

// A `Pinned` limit with a fresh SHA-256 state.
BodyLimit body_hasher_new(const ContentPin& pin);
// Accounts one chunk; `total` is the body's byte count including this chunk.
std::expected<void, FetchError> body_hasher_update(BodyLimit& limit, std::string_view chunk, std::uint64_t total);
// At the end of the body: a pinned body must have exactly the pinned size and digest.
std::expected<void, FetchError> body_hasher_finish(BodyLimit& limit, std::uint64_t total);

// Saturating addition of byte counters.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace qen::fetcher
