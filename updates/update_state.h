#pragma once
// The state of the minimum-version enforcement and the channel that carries it through the application.
//
// The manifest in force names the lowest version that may still be used. While the running version is
// below it, the enforcement checks the update feed and downloads the offered version; each step is
// published as an `UpdateState`. The job queue's start gate refuses new jobs while the state is
// `Required`; the update-status watcher turns every change into an event for the page.
//
// Runs overlap (the start-up task and the install command): each run claims an epoch first, and only the
// publications of the latest run count.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>

#include "core/manifest/messages.h"
#include "platform/runtime/channels.h"

namespace qen::updates {

// Why a check or a download failed, as its callers see it.
enum class UpdateFailure : std::uint8_t {
  FeedUnreachable,   // "the update feed could not be reached"
  DownloadFailed,    // "the update could not be downloaded"
  SignatureInvalid,  // "the update's signature is not valid"
};

std::string_view to_string(UpdateFailure failure);
std::string_view debug_name(UpdateFailure failure);

namespace state {
struct Failed {
  UpdateFailure failure;
  bool operator==(const Failed&) const = default;
};
// The feed offers a version that is itself below the minimum.
struct BelowMinimum {
  manifest::AppVersion version;
  bool operator==(const BelowMinimum&) const = default;
};
// The feed offers nothing usable, or updates are off.
struct Unavailable {
  bool operator==(const Unavailable&) const = default;
};
// The running version satisfies the minimum.
struct Current {
  bool operator==(const Current&) const = default;
};
// The running version is too old; the feed is being asked.
struct Checking {
  bool operator==(const Checking&) const = default;
};
// This version is being downloaded and staged.
struct Downloading {
  manifest::AppVersion version;
  bool operator==(const Downloading&) const = default;
};
// This version is staged and must be installed.
struct Required {
  manifest::AppVersion version;
  bool operator==(const Required&) const = default;
};
}  // namespace state

using UpdateState = std::variant<state::Failed, state::BelowMinimum, state::Unavailable, state::Current,
                                 state::Checking, state::Downloading, state::Required>;

// True for `Required`: the state in which no new job may start.
bool is_update_required(const UpdateState& s);

// Shared by the application state for the whole run. Starts in `Current` with epoch 0.
class UpdateStateChannel {
 public:
  UpdateStateChannel();

  // Raises the epoch by one and returns the new value: the epoch of a run that is about to publish.
  std::uint64_t claim_epoch();
  std::uint64_t epoch() const { return epoch_.load(); }

  // Replaces the state and wakes the subscribers only when `epoch` is still the latest claimed one;
  // otherwise changes nothing. The comparison and the store happen under one lock.
  bool publish(std::uint64_t epoch, UpdateState s);

  UpdateState snapshot() const;
  // Called with every accepted state, under the publishing lock, in publication order (the watch channel
  // keeps only the latest value; this sees each one). For tests and diagnostics; set it before any run.
  void set_observer(std::function<void(const UpdateState&)> observer);
  // A receiver that has seen the current state and wakes on every later replacement.
  runtime::WatchReceiver<UpdateState> subscribe() const;

 private:
  mutable std::mutex publish_mutex_;
  std::atomic<std::uint64_t> epoch_{0};
  runtime::WatchSender<UpdateState> states_;
  std::function<void(const UpdateState&)> observer_;
};

}  // namespace qen::updates
