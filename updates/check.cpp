/*
 * Turns one answer of the update feed into an offer, no offer or a failure. validate_update_offer
 * asks the updater and lets a release through only with a readable version and a download address
 * on the service's origin; check_update_feed then drops abandoned versions and sets the service's
 * latest offer, which a later download can use.
 */
#include "updates/check.h"

#include "updates/pending_task.h"

namespace qen::updates {

runtime::Task<std::expected<std::optional<std::shared_ptr<const UpdateOffer>>, UpdateError>> validate_update_offer(
    std::shared_ptr<const UpdateService> service) {
  using Result = std::expected<std::optional<std::shared_ptr<const UpdateOffer>>, UpdateError>;
  UpdaterConfig config = service->updater_config();
  if (auto configured = check_updater_config(config); !configured) {
    write_updater_diagnostic(UpdaterStep::Configure, configured.error());
    co_return std::unexpected(map_updater_error(UpdaterStep::Configure, configured.error()));
  }
  // The admission of the request writes its network-log entry when the request has ended.
  auto checked = co_await updater_check(std::move(config));
  if (!checked) {
    write_updater_diagnostic(UpdaterStep::Check, checked.error());
    co_return std::unexpected(map_updater_error(UpdaterStep::Check, checked.error()));
  }
  // An empty answer is a success without an offer, not an error.
  if (!*checked) co_return Result(std::nullopt);

  UpdateRelease& release = **checked;
  auto version = manifest::app_version_from_str(release.version_text);
  if (!version) {
    write_diagnostic("update feed offers an unusable version: " + release.version_text);
    co_return std::unexpected(UpdateError::feed_unreachable());
  }
  if (!fetcher::same_origin(service->origin(), release.download_url)) {
    write_diagnostic("update feed points the download off the brindle origin");
    co_return std::unexpected(UpdateError::feed_unreachable());
  }
  // Copied first, because the initializer below moves `release` before it would reach the
  // signature.
  std::string signature = release.signature;
  auto offer = std::make_shared<const UpdateOffer>(UpdateOffer{std::move(release), std::move(signature), *version});
  co_return Result(std::optional<std::shared_ptr<const UpdateOffer>>(std::move(offer)));
}

runtime::Task<UpdateCheck> check_update_feed(std::shared_ptr<const UpdateService> service) {
  auto offered = co_await validate_update_offer(service);
  if (!offered) {
    // On a feed failure the latest offer stays as it was, whether or not a staged version stands
    // in.
    if (auto staged = co_await pending_read_version(service)) co_return check::Offer{*staged};
    co_return check::Failed{failure_class(offered.error())};
  }
  if (!*offered) {
    service->set_latest_offer(nullptr);
    co_return check::NoOffer{};
  }
  std::shared_ptr<const UpdateOffer> offer = std::move(**offered);
  // A false result here means that the version is not to be offered.
  if (!co_await pending_read_abandoned(service, offer->version)) {
    service->set_latest_offer(nullptr);
    co_return check::NoOffer{};
  }
  // Read before the move below leaves `offer` null.
  const manifest::AppVersion version = offer->version;
  service->set_latest_offer(std::move(offer));
  co_return check::Offer{version};
}

}  // namespace qen::updates
