#pragma once
// What the tests of the job's generation steps share: a job context whose sidecar is the scripted fake,
// whose fetcher reaches a loopback HTTPS server under names in ".example.test" (trusting the test CA), a
// job directory and a taxonomy store in a fresh directory, a scripted consent port over a real
// "allowed-hosts.json", and the progress the steps report.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contracts/core/build_info.h"
#include "core/open_report/generate_step.h"
#include "core/open_report_base/open_context.h"
#include "platform/runtime/runtime.h"
#include "taxonomy/taxonomy_store.h"
#include "tests/support/consent_port/scripted_consent_port.h"
#include "tests/support/fake_sidecar/fake_scenario.h"
#include "tests/support/http_server/http_server.h"
#include "tests/support/loopback_net.h"
#include "tests/support/temp_dir.h"

namespace qen::open_report::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::HttpServer;
using test_support::ScriptedResponse;

class StepFixture : public ::testing::Test {
 protected:
  StepFixture() {
    fs::create_directories(job_dir_);
    test_support::write_file(job_dir_ / "package.zip", "PK");
    if (!taxonomy::init_taxonomy_store(store_)) throw std::runtime_error("cannot make the taxonomy store");
    policy_->trusted = {"files.example.test"};
  }

  // The job's context; each test may change it before the first step runs.
  OpenContext& ctx() { return ctx_; }

  GeneratorInputs inputs(std::vector<fs::path> packages = {}) const {
    return GeneratorInputs{job_dir_,
                           contracts::InspectResultKind::Package,
                           job_dir_ / "package.zip",
                           "report/annual.xhtml",
                           store_.fetched_dir(),
                           std::move(packages)};
  }

  void scenario(json calls) {
    test_support::write_fake_scenario(
        job_dir_, json{{"calls", std::move(calls)}, {"ca_file", test_support::pki().ca_file().string()}});
  }
  json calls() const { return test_support::read_fake_calls(job_dir_); }

  // "https://<host>:<port><path>" on the loopback server.
  std::string url(const std::string& host, const std::string& path) const {
    return https_.origin(host) + path;
  }
  // A missing resource as the generator reports it.
  static json missing(const std::string& cache_path, const std::string& url) {
    return json{{"cachePath", cache_path}, {"url", url}};
  }

  std::vector<OpenPhase> phases() const {
    std::lock_guard lock(progress_->mutex);
    return progress_->phases;
  }

  // For the user's thread of a test: waits until the question (the `number`-th, 1-based, when given) is
  // open. When it never opens the test fails and the job is cancelled, so the step under test returns.
  bool question_opens(std::size_t number = 0) {
    if (port_->wait_for_open_question(number)) return true;
    ADD_FAILURE() << "question " << number << " was not asked";
    ctx_.cancel.cancel();
    return false;
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return rt_.block_on(std::move(task));
  }

  std::size_t requests_for(const std::string& target) const {
    std::size_t n = 0;
    for (const auto& r : https_.requests()) n += r.target == target;
    return n;
  }

  struct Progress {
    std::mutex mutex;
    std::vector<OpenPhase> phases;
  };

  runtime::Runtime rt_{4};
  test_support::TempDir dir_{"qen-steps-test"};
  fs::path job_dir_ = dir_ / "jobs" / "0123456789abcdef0123456789abcdef";
  taxonomy::TaxonomyStore store_ = taxonomy::taxonomy_store_at(dir_.path());
  state_files::JsonStateFile allowed_hosts_{dir_ / "allowed-hosts.json"};
  std::shared_ptr<test_support::ScriptedConsentPort> port_ =
      std::make_shared<test_support::ScriptedConsentPort>(&allowed_hosts_);
  std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
  std::shared_ptr<egress::HostPolicy> policy_ = std::make_shared<egress::HostPolicy>();
  egress::NetLog log_;
  HttpServer https_{test_support::pki()};
  OpenContext ctx_{
      .job_id = *contracts::parse_uuid_id("00000000-0000-4000-8000-000000000001"),
      .report_path = "/home/u/annual.zip",
      .app_version = std::string(build_info::kAppVersion),
      .choice_port = nullptr,
      .consent_port = port_,
      .on_progress =
          [p = progress_](OpenPhase phase) {
            std::lock_guard lock(p->mutex);
            p->phases.push_back(phase);
          },
      .cancel = {},
      .clock = queue::new_job_clock(),
      .now = system_utc_now,
      .local_data_root = dir_.path(),
      .archive_limits = nullptr,
      .sidecar = test_support::fake_sidecar_launch(),
      .viewer_cache = nullptr,
      .open_entries = nullptr,
      .recent_store = nullptr,
      .allowed_hosts_store = &allowed_hosts_,
      .taxonomy_store = &store_,
      .job_manifest = nullptr,
      .set_zip_hashes = {},
      .network = {.fetcher = *fetcher::build_http_client(log_, test_support::test_client_options()),
                  .net_log = log_,
                  .host_policy = policy_},
      .proxy_runs = {},
  };
};

}  // namespace qen::open_report::testing
