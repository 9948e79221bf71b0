#pragma once
// The update service: the one value through which the program checks for, downloads, stages and installs
// new versions of itself. Built once by `setup_updater` in the setup hook; absent when updates are off.
//
// Shared read-only through a `std::shared_ptr`; only its two locks change after construction:
// - the download lock (one permit): whoever holds it may change or act on the staged files (a download
//   and its staging, the staged-update decision, the install command). Its permit is an owned guard that
//   travels into blocking work;
// - the latest-offer mutex, held only to read or replace the offer, never across a wait. When both are
//   needed the download lock is taken first.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/manifest/messages.h"
#include "egress/fetcher/first_party_origin.h"
#include "egress/fetcher/fetcher.h"
#include "platform/runtime/semaphore.h"
#include "updates/install_layout.h"
#include "updates/updater.h"
#include "updates/updater_key.h"
#include "url/url.h"

namespace qen::updates {

inline constexpr std::string_view kUpdateFeedPath = "desktop/updates/stable/latest.json";

struct UpdateOffer;

// Limits and waits of the update work (tests shorten them).
struct UpdateLimits {
  UpdaterLimits updater;
  // How long the start-up decision waits for the install gate to open before it defers, and how often it
  // looks.
  std::chrono::steady_clock::duration gate_wait = std::chrono::seconds(30);
  std::chrono::steady_clock::duration gate_poll = std::chrono::milliseconds(100);
};

class UpdateService {
 public:
  UpdateService(fetcher::FirstPartyOrigin origin, url::Url feed_url, fetcher::Fetcher fetcher,
                std::filesystem::path pending_dir, UpdaterKey key, bool require_signed_version,
                manifest::AppVersion running, InstallLayout layout, UpdateLimits limits);

  const fetcher::FirstPartyOrigin& origin() const { return origin_; }
  const url::Url& feed_url() const { return feed_url_; }
  const fetcher::Fetcher& fetcher() const { return fetcher_; }
  const egress::NetLog& net_log() const { return fetcher_.net_log(); }
  const std::filesystem::path& pending_dir() const { return pending_dir_; }
  const UpdaterKey& key() const { return key_; }
  const manifest::AppVersion& running_version() const { return running_; }
  const InstallLayout& layout() const { return layout_; }
  const UpdateLimits& limits() const { return limits_; }

  // The configuration of a new updater for one check, download or install.
  UpdaterConfig updater_config() const;

  runtime::Semaphore& download_lock() const { return download_lock_; }

  std::shared_ptr<const UpdateOffer> latest_offer() const;
  void set_latest_offer(std::shared_ptr<const UpdateOffer> offer) const;

 private:
  fetcher::FirstPartyOrigin origin_;
  url::Url feed_url_;
  fetcher::Fetcher fetcher_;
  std::filesystem::path pending_dir_;
  UpdaterKey key_;
  bool require_signed_version_;
  manifest::AppVersion running_;
  InstallLayout layout_;
  UpdateLimits limits_;
  mutable runtime::Semaphore download_lock_{1};
  mutable std::mutex offer_mutex_;
  mutable std::shared_ptr<const UpdateOffer> latest_offer_;
};

// What the setup hook hands to `setup_updater`.
struct UpdaterSetup {
  std::optional<fetcher::FirstPartyOrigin> release_origin;
  fetcher::Fetcher fetcher;                 // the first-party fetcher's client and network log
  std::filesystem::path roaming_root;       // the roaming data root; "updates/pending" below it
  manifest::AppVersion running_version;
  std::string facility_settings_json;       // the application context's updater settings
  std::optional<InstallLayout> layout;      // running_install_layout(); absent in the build tree
  UpdateLimits limits = {};
};

// The "updates" directory of the roaming data root.
std::filesystem::path updates_dir(const std::filesystem::path& roaming_root);

// Builds the service, or nothing with one line on standard error when updates are off: no release origin
// (no line), a missing or malformed key ("the updater key is missing or malformed; updates are off"), a
// feed address off the origin ("the update feed is not on the origin; updates are off: " and the error),
// or a program that does not run from its installed layout ("the program does not run from its installed
// layout; updates are off"). Synchronous; creates nothing on disk.
std::shared_ptr<UpdateService> setup_updater(const UpdaterSetup& setup);

}  // namespace qen::updates
