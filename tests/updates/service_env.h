#pragma once
// A whole update setting for tests: a loopback HTTPS release origin (test CA) serving a feed and
// packages made by scripts/release from small application trees and signed with the real minisign, an
// installed layout in a temporary root, the pending store under a temporary roaming root, the update
// service, and the shell's ports recorded.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "egress/fetcher/first_party_origin.h"
#include "egress/fetcher/fetcher.h"
#include "platform/runtime/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_net.h"
#include "tests/updates/update_test_env.h"
#include "updates/check.h"
#include "updates/decision.h"
#include "updates/download.h"
#include "updates/pending_task.h"
#include "updates/service.h"
#include "updates/status.h"

namespace qen::updates::testing {

using test_support::HttpServer;
using test_support::ScriptedResponse;

inline const fs::path kSourceDir = QEN_SOURCE_DIR;

// Standard error of a block of work.
class StderrCapture {
 public:
  StderrCapture() { ::testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
  }
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// A small application tree of `version`: the program (a script that prints its version), the generator's
// interpreter stand-in, branding, notices, and the venv's "lib64 -> lib" link that packing leaves out.
inline void make_app_tree(const fs::path& dir, const std::string& version, bool with_program = true,
                          std::size_t filler_bytes = 0) {
  fs::create_directories(dir / "sidecar/python/bin");
  fs::create_directories(dir / "sidecar/python/lib/python3.11/site-packages/qen_sidecar");
  fs::create_directories(dir / "viewer-branding");
  if (with_program) {
    write_file(dir / std::string(kProgramName), "#!/bin/sh\necho \"dorla-report-viewer " + version + "\"\n");
    fs::permissions(dir / std::string(kProgramName), fs::perms(0755));
  }
  write_file(dir / "sidecar/python/bin/python3", "#!/bin/sh\nexit 0\n");
  fs::permissions(dir / "sidecar/python/bin/python3", fs::perms(0755));
  write_file(dir / "sidecar/python/lib/python3.11/site-packages/qen_sidecar/__init__.py", "VERSION = '" + version + "'\n");
  write_file(dir / "viewer-branding/logo.svg", "<svg/>");
  write_file(dir / "THIRD-PARTY-NOTICES.txt", "notices of " + version + "\n");
  if (filler_bytes) {
    std::string filler(filler_bytes, '\0');
    for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(dir / "sidecar/python/lib/python3.11/site-packages/qen_sidecar/data.bin", filler);
  }
  std::error_code ec;
  fs::create_directory_symlink("lib", dir / "sidecar/python/lib64", ec);
}

// Runs scripts/release; throws with its output on failure.
inline void run_release(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {(kSourceDir / "scripts/release").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (run_quietly(argv) != 0) throw std::runtime_error("scripts/release failed");
}

// One release made by scripts/release: the feed document, the package and its signature file.
struct Release {
  std::string version;
  std::string feed;          // latest.json as written
  std::string package_name;  // the file name below "desktop/updates/stable/"
  std::string package;       // its bytes
  fs::path package_file;
};

class UpdateEnv : public ::testing::Test {
 protected:
  runtime::Runtime rt_{2};
  // Answers paths outside the route table (may block the server's thread until a test lets it go).
  std::function<ScriptedResponse(const test_support::RecordedRequest&)> fallback_;
  HttpServer https_{HttpServer::Options{true, &test_support::pki(),
                                        [this](const test_support::RecordedRequest& request) {
                                          if (fallback_) return fallback_(request);
                                          return ScriptedResponse::text(404, "");
                                        },
                                        false}};
  fetcher::Fetcher fetcher_ = *fetcher::build_http_client(egress::NetLog(), test_support::test_client_options());
  std::string origin_text_ = https_.origin("releases.example.test") + "/";
  fetcher::FirstPartyOrigin origin_ = *fetcher::new_first_party_origin(test_support::parse_url(origin_text_));
  TempDir root_{"qen-update"};
  fs::path roaming_ = root_ / "roaming";
  fs::path pending_ = roaming_ / "updates" / "pending";
  InstallLayout layout_{root_ / "install", std::string(kProgramName)};
  UpdateLimits limits_;

  // The shell's side, recorded.
  std::atomic<bool> gate_open_{true};
  std::atomic<int> gate_asked_{0};
  std::mutex mutex_;
  std::vector<manifest::AppVersion> relaunched_;
  std::vector<contracts::UpdateStatus> emitted_;
  std::vector<UpdateState> published_;
  std::optional<std::string> min_version_;
  std::shared_ptr<UpdateStateChannel> states_ = std::make_shared<UpdateStateChannel>();

  void SetUp() override {
    limits_.gate_wait = std::chrono::milliseconds(50);
    limits_.gate_poll = std::chrono::milliseconds(5);
    install_version("1.0.0");
    states_->set_observer([this](const UpdateState& s) {
      std::lock_guard lock(mutex_);
      published_.push_back(s);
    });
  }

  // An installed version with `current` naming it.
  void install_version(const std::string& version) {
    make_app_tree(layout_.versions() / version, version);
    std::error_code ec;
    fs::remove(layout_.current(), ec);
    fs::create_directory_symlink(fs::path("versions") / version, layout_.current());
  }

  std::string facility_settings(const KeyPair& key = test_keys().updater) const {
    return R"({"updater":{"pubkey":")" + key.pubkey + R"(","requireSignedVersion":true}})";
  }

  std::shared_ptr<const UpdateService> service(manifest::AppVersion running = v(1, 0, 0)) {
    UpdaterSetup setup{origin_, fetcher_, roaming_, running, facility_settings(), layout_, limits_};
    auto s = setup_updater(setup);
    if (!s) throw std::runtime_error("no update service");
    return s;
  }

  UpdateApp app(manifest::AppVersion running = v(1, 0, 0)) {
    UpdatePorts ports;
    ports.install_gate_open = [this] {
      ++gate_asked_;
      return gate_open_.load();
    };
    ports.relaunch_after_update = [this](manifest::AppVersion installed) {
      std::lock_guard lock(mutex_);
      relaunched_.push_back(installed);
    };
    ports.emit_update_status_changed = [this](const contracts::UpdateStatus& status) {
      std::lock_guard lock(mutex_);
      emitted_.push_back(status);
    };
    ports.manifest_min_version = [this]() -> std::optional<std::string> {
      std::lock_guard lock(mutex_);
      return min_version_;
    };
    return UpdateApp{running, states_, std::move(ports)};
  }

  // Makes a release of `version` with scripts/release (signed by `key`, or for `signed_version`).
  Release make_release(const std::string& version, const KeyPair& key = test_keys().updater,
                       bool with_program = true, std::size_t filler_bytes = 0) {
    const fs::path work = root_ / ("release-" + version + "-" + std::to_string(++releases_));
    make_app_tree(work / "app", version, with_program, filler_bytes);
    if (!with_program) {
      // The release script packs only a tree with the program; add it, pack, then the package is
      // rebuilt below without it.
      write_file(work / "app" / std::string(kProgramName), "#!/bin/sh\n");
      fs::permissions(work / "app" / std::string(kProgramName), fs::perms(0755));
    }
    run_release({"--app", (work / "app").string(), "--version", version, "--key", key.secret_file.string(),
                 "--origin", origin_text_, "--out", (work / "out").string()});
    Release r;
    r.version = version;
    r.package_name = std::string(kProgramName) + "-" + version + "-linux-x86_64.zip";
    r.package_file = work / "out" / r.package_name;
    r.feed = read_file(work / "out" / "latest.json");
    if (!with_program) {
      fs::remove(work / "app" / std::string(kProgramName));
      if (run_quietly({"/usr/bin/python3", (kSourceDir / "scripts/lib/pack_application.py").string(), (work / "app").string(),
                       r.package_file.string()}) != 0) {
        throw std::runtime_error("packing failed");
      }
      resign(r, key, version);
    }
    r.package = read_file(r.package_file);
    return r;
  }

  // Signs the release's package again (by `key`, naming `signed_version`) and puts the signature into
  // the feed.
  void resign(Release& r, const KeyPair& key, const std::string& signed_version) {
    r.feed = feed_with(r.feed, "", "", feed_signature(key, r.package_file, signed_version));
  }

  // The feed text with some of its values replaced.
  static std::string feed_with(const std::string& feed, const std::string& version, const std::string& url,
                               const std::string& signature) {
    auto replace_value = [](std::string text, const std::string& key, const std::string& value) {
      const std::string marker = "\"" + key + "\": \"";
      const auto at = text.find(marker);
      if (at == std::string::npos) throw std::runtime_error("no " + key + " in the feed");
      const auto start = at + marker.size();
      text.replace(start, text.find('"', start) - start, value);
      return text;
    };
    std::string out = feed;
    if (!version.empty()) out = replace_value(out, "version", version);
    if (!url.empty()) out = replace_value(out, "url", url);
    if (!signature.empty()) out = replace_value(out, "signature", signature);
    return out;
  }

  std::string package_path(const Release& r) const { return "/desktop/updates/stable/" + r.package_name; }

  // Serves the release: its feed and its package.
  void publish(const Release& r) { publish_feed(r.feed, r); }
  void publish_feed(const std::string& feed, const Release& r) {
    https_.route("/desktop/updates/stable/latest.json", ScriptedResponse::text(200, feed, "application/json"));
    https_.route(package_path(r), ScriptedResponse::text(200, r.package, "application/zip"));
  }
  void publish_nothing() {
    ScriptedResponse none;
    none.status = 204;
    https_.route("/desktop/updates/stable/latest.json", none);
  }

  // Stages a release directly into the store, as an earlier run's download would have.
  void stage_release(const Release& r) {
    fs::create_directories(pending_);
    fs::copy_file(r.package_file, pending_ / "package.download", fs::copy_options::overwrite_existing);
    const std::string signature = signature_in(r.feed);
    ASSERT_TRUE(stage_pending_update(pending_, pending_ / "package.download", signature,
                                     *manifest::app_version_from_str(r.version)));
  }
  static std::string signature_in(const std::string& feed) {
    const std::string marker = "\"signature\": \"";
    const auto start = feed.find(marker) + marker.size();
    return feed.substr(start, feed.find('"', start) - start);
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : https_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  std::size_t requests_to(const std::string& target) const {
    std::size_t n = 0;
    for (const auto& r : https_.requests()) n += r.target == target;
    return n;
  }
  std::vector<egress::NetLogEntry> log() const { return fetcher_.net_log().snapshot(); }
  std::vector<UpdateState> published() {
    std::lock_guard lock(mutex_);
    return published_;
  }
  std::vector<manifest::AppVersion> relaunched() {
    std::lock_guard lock(mutex_);
    return relaunched_;
  }
  std::vector<contracts::UpdateStatus> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  fs::path current_target() const { return fs::read_symlink(layout_.current()); }

 private:
  int releases_ = 0;
};

}  // namespace qen::updates::testing
