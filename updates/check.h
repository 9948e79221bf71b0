#pragma once
// The update check: what the feed offers now, and the one usable offer kept as the service's latest offer.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/manifest/messages.h"
#include "platform/runtime/task.h"
#include "updates/service.h"
#include "updates/update_error.h"
#include "updates/update_state.h"
#include "updates/updater.h"

namespace qen::updates {

// One usable offer, immutable once built.
struct UpdateOffer {
  UpdateRelease update;        // what the updater needs to download and install it
  std::string signature;       // the feed's signature text
  manifest::AppVersion version;
};

namespace check {
struct NoOffer {
  bool operator==(const NoOffer&) const = default;
};
struct Offer {
  manifest::AppVersion version;
  bool operator==(const Offer&) const = default;
};
struct Failed {
  UpdateFailure failure;
  bool operator==(const Failed&) const = default;
};
}  // namespace check
using UpdateCheck = std::variant<check::NoOffer, check::Offer, check::Failed>;

// Asks the feed once and checks the offer: a version in the x.y.z form and a download address on the
// release origin. Every failure writes one line to standard error: "updater <step>: <text>", "update feed
// offers an unusable version: <text>" or "update feed points the download off the brindle origin".
// Changes no state; may be abandoned at any wait.
runtime::Task<std::expected<std::optional<std::shared_ptr<const UpdateOffer>>, UpdateError>> validate_update_offer(
    std::shared_ptr<const UpdateService> service);

// `validate_update_offer`, then the abandoned-version rule; stores the usable offer (or nothing) as the
// latest offer. When the feed fails but a newer version is staged, that version is the offer.
runtime::Task<UpdateCheck> check_update_feed(std::shared_ptr<const UpdateService> service);

}  // namespace qen::updates
