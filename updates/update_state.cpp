/*
 * Turns update failures into fixed text and carries the update state from the run that produced it
 * to whoever watches. A run calls claim_epoch once and passes that number with each publish, so a
 * later claim silences an older run without having to stop it.
 */
#include "updates/update_state.h"

#include <mutex>

namespace qen::updates {

std::string_view to_string(UpdateFailure failure) {
  switch (failure) {
    case UpdateFailure::FeedUnreachable:
      return "the update feed could not be reached";
    case UpdateFailure::DownloadFailed:
      return "the update could not be downloaded";
    case UpdateFailure::SignatureInvalid:
      return "the update's signature is not valid";
  }
  return "unknown update failure";
}

std::string_view debug_name(UpdateFailure failure) {
  switch (failure) {
    case UpdateFailure::FeedUnreachable:
      return "FeedUnreachable";
    case UpdateFailure::DownloadFailed:
      return "DownloadFailed";
    case UpdateFailure::SignatureInvalid:
      return "SignatureInvalid";
  }
  return "Unknown";
}

bool is_update_required(const UpdateState& s) { return std::holds_alternative<state::Required>(s); }

// Only the sending half of the watch pair is kept; subscribe makes receivers from it on demand.
UpdateStateChannel::UpdateStateChannel() : states_(runtime::watch<UpdateState>(state::Current{}).first) {}

std::uint64_t UpdateStateChannel::claim_epoch() { return epoch_.fetch_add(1) + 1; }

bool UpdateStateChannel::publish(std::uint64_t epoch, UpdateState s) {
  std::lock_guard lock(publish_mutex_);
  // With epochs 1 and 2 claimed, a publish with 1 returns false and reaches neither observer nor
  // subscribers.
  if (epoch_.load() != epoch) return false;
  // The observer must run before the move below empties s. It must not call publish or
  // set_observer, which would lock the same non-recursive mutex again.
  if (observer_) observer_(s);
  states_.send(std::move(s));
  return true;
}

void UpdateStateChannel::set_observer(std::function<void(const UpdateState&)> observer) {
  std::lock_guard lock(publish_mutex_);
  observer_ = std::move(observer);
}

UpdateState UpdateStateChannel::snapshot() const { return states_.borrow(); }

runtime::WatchReceiver<UpdateState> UpdateStateChannel::subscribe() const { return states_.subscribe(); }

}  // namespace qen::updates
