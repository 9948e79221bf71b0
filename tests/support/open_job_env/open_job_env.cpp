/*
 * Assembles what a report-opening job needs, with a loopback HTTPS server and a fake sidecar in
 * place of the real ones, and reads back what the job did. A test sets the public fields, scripts
 * the server and the sidecar, then calls context(), whose result points into this object, so the
 * environment must outlive the job. The fake sidecar is driven through a scenario file, and its
 * recorded calls are read back from a log directory. Zips from serve_zip go into taxonomy_set, and
 * those sets into use_taxonomy_sets.
 */
#include "tests/support/open_job_env/open_job_env.h"

#include <stdexcept>

#include "core/open_report/viewer_generation.h"
#include "egress/host_policy.h"
#include "stores/allowed_hosts_store.h"
#include "tests/support/fake_sidecar/fake_scenario.h"
#include "tests/support/file_fixtures/file_fixtures.h"
#include "tests/support/loopback_net.h"
#include "tests/support/process.h"

namespace qen::test_support {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Turns text into a checked contract type and throws with the text itself, so a bad fixture value
// shows up where it is built.
template <class T>
T checked(const std::string& text) {
  auto v = T::check(text);
  if (!v) throw std::runtime_error("not a valid value: " + text);
  return std::move(*v);
}

}  // namespace

OpenJobEnv::OpenJobEnv(runtime::Runtime& rt)
    : sidecar(fake_sidecar_launch()),
      runtime(&rt),
      https(pki()),
      cache(local_root / "viewer-cache", viewer_cache::default_byte_limit,
            [this](viewer_cache::StoreStage stage, const fs::path& staging) {
              // The probe is looked up at each stage, so a test may set it after construction. The
              // callback captures this, so the environment must stay at its address.
              if (store_probe) store_probe(stage, staging);
            }),
      fetcher(*fetcher::build_http_client(net_log, test_client_options())) {
  for (const auto& d : {local_root / "jobs", local_root / "viewer-cache", roaming_root, inputs_dir,
                        fake_log_dir, branding_dir}) {
    fs::create_directories(d);
  }
  if (!taxonomy::init_taxonomy_store(taxonomy)) throw std::runtime_error("cannot make the taxonomy store");
  sidecar.branding_dir = branding_dir;
  write_file(branding_dir / "branding.css", ".brand{color:#123}");
}

// Host lists are gathered at the time of the call, so set trusted_hosts, the manifest and the
// stored hosts first.
open_report::OpenContext OpenJobEnv::context(runtime::CancellationToken cancel, queue::JobClock clock) {
  std::vector<std::string> allowlist = trusted_hosts;
  if (manifest) {
    for (const auto& host : manifest->egress.allowlist) allowlist.push_back(host.str());
  }
  std::vector<std::string> always;
  // A failed load leaves the list empty and does not stop the test.
  if (auto stored = stores::load_allowed_hosts(allowed_hosts)) always.assign(stored->begin(), stored->end());

  open_report::OpenContext ctx{
      .job_id = *contracts::parse_uuid_id("00000000-0000-4000-8000-000000000017"),
      .report_path = report_path,
      .app_version = app_version,
      .choice_port = choice,
      .consent_port = consent,
      .on_progress =
          [p = progress_](open_report::OpenPhase phase) {
            // The same mutex guards phases() and clear_phases(), so a test can read the phases
            // while a job is still reporting them.
            std::lock_guard lock(p->mutex);
            p->phases.push_back(phase);
          },
      .cancel = std::move(cancel),
      .clock = std::move(clock),
      .now = open_report::system_utc_now,
      .local_data_root = local_root,
      .archive_limits = &archive_limits,
      .sidecar = sidecar,
      .viewer_cache = &cache,
      .open_entries = &open_entries,
      .recent_store = &recent,
      .allowed_hosts_store = &allowed_hosts,
      .taxonomy_store = &taxonomy,
      .job_manifest = manifest,
      .set_zip_hashes = set_zip_hashes,
      .network = {.fetcher = fetcher,
                  .net_log = net_log,
                  .host_policy =
                      std::make_shared<egress::HostPolicy>(egress::make_host_policy(allowlist, always))},
      .proxy_runs = {},
  };
  // The rest of proxy_runs keeps its defaults; the port is the one the loopback server is
  // listening on.
  ctx.proxy_runs.runtime = runtime;
  ctx.proxy_runs.settings.connect_port = https.port();
  return ctx;
}

// Replaces the manifest and the hashes as a whole, so a second call drops the first call's sets.
// It allows no hosts by itself: they must come from trusted_hosts or the allowed-hosts store.
void OpenJobEnv::use_taxonomy_sets(std::vector<contracts::TaxonomySet> sets) {
  // A manifest with no allowlist and no messages, then the given sets.
  auto base = contracts::deserialize_manifest(
      R"({"schemaVersion": 1, "sequence": 1, "issuedAt": "2026-01-01T00:00:00Z", "expires": "2099-01-01T00:00:00Z",)"
      R"( "minVersion": "0.0.0", "egress": {"allowlist": []}, "messages": [], "taxonomySets": []})");
  if (!base) throw std::runtime_error("the test manifest does not read: " + base.error().message());
  auto m = std::make_shared<contracts::Manifest>(std::move(*base));
  set_zip_hashes.clear();
  // Hashes are taken before the sets are moved away below. If two sets share an id, the later
  // one's hashes win.
  for (const auto& set : sets) set_zip_hashes[set.id.str()] = open_report::zip_hashes_of(set);
  m->taxonomy_sets = std::move(sets);
  // Swaps in a new object and leaves the old one unedited, so a holder of the earlier shared
  // pointer keeps seeing the earlier sets.
  manifest = std::move(m);
}

// The route and the declared hash are derived from the same size and must change together. The
// path is appended to the origin as it is, so "/a.zip" needs its leading slash. The host falls
// under the leaf's wildcard and the test lookup.
contracts::TaxonomyZip OpenJobEnv::serve_zip(const std::string& path, std::uint64_t size) {
  https.route(path, ScriptedResponse::generated(size));
  return contracts::TaxonomyZip{
      checked<contracts::Sha256Hex>(generated_sha256_hex(size)), size,
      checked<contracts::TaxonomyZipUrl>(https.origin("files.example.test") + path)};
}

contracts::TaxonomySet OpenJobEnv::taxonomy_set(const std::string& id, std::vector<std::string> prefixes,
                                                std::vector<contracts::TaxonomyZip> zips) {
  contracts::TaxonomySet set{.id = checked<contracts::SetId>(id)};
  set.name = id;
  set.owner = "test";
  set.year = 2024;
  set.entrypoint_prefixes = std::move(prefixes);
  set.zips = std::move(zips);
  return set;
}

// Writes into the jobs directory, which is why job_dirs() skips that file. The CA path lets the
// fake sidecar verify the loopback server.
void OpenJobEnv::scenario(json calls) const {
  write_fake_scenario(local_root / "jobs", json{{"calls", std::move(calls)},
                                                {"ca_file", pki().ca_file().string()},
                                                {"log_dir", fake_log_dir.string()}});
}

json OpenJobEnv::calls() const { return read_fake_calls(fake_log_dir); }

std::vector<std::string> OpenJobEnv::methods() const {
  std::vector<std::string> out;
  // A call without a method gives an empty string, so positions still match those in calls().
  for (const auto& call : calls()) out.push_back(call.value("method", ""));
  return out;
}

// Also true when no call was recorded, so a test should check separately that a sidecar ran. An
// entry without a pid throws.
bool OpenJobEnv::sidecars_gone() const {
  for (const auto& call : calls()) {
    if (!process_absent(call.at("pid").get<pid_t>())) return false;
  }
  return true;
}

fs::path OpenJobEnv::write_input(const std::string& name, const std::string& content) const {
  const fs::path path = inputs_dir / name;
  write_file(path, content);
  return path;
}

// Entries travel as one JSON command-line argument, so this suits small UTF-8 text; dump() throws
// on invalid UTF-8. An existing archive of the same name is overwritten.
fs::path OpenJobEnv::write_zip(const std::string& name,
                               const std::map<std::string, std::string>& entries) const {
  const fs::path path = inputs_dir / name;
  json members = json::object();
  for (const auto& [entry, content] : entries) members[entry] = content;
  const auto run = run_python(
      "import json, sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for name, text in json.loads(sys.argv[2]).items():\n"
      "        z.writestr(name, text)\n",
      {path.string(), members.dump()});
  if (run.status != 0) throw std::runtime_error("cannot write the test archive: " + run.output);
  return path;
}

std::vector<std::string> OpenJobEnv::job_dirs() const {
  std::vector<std::string> out;
  for (auto& name : dir_entries(local_root / "jobs")) {
    if (name != "fake-scenario.json") out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> OpenJobEnv::staging_dirs() const {
  std::vector<std::string> out;
  // Looks at names alone: with a prefix of "tmp-", "tmp-1" would be listed and "a-tmp-1" would
  // not.
  for (auto& name : dir_entries(cache.dir())) {
    if (name.starts_with(viewer_cache::staging_prefix)) out.push_back(std::move(name));
  }
  return out;
}

std::vector<viewer_cache::ListedEntry> OpenJobEnv::cache_entries() const {
  auto listed = viewer_cache::viewer_cache_list(cache);
  // Throws so that a failed listing can't pass for an empty cache.
  if (!listed) throw std::runtime_error("cannot list the viewer cache");
  return std::move(*listed);
}

std::vector<open_report::OpenPhase> OpenJobEnv::phases() const {
  std::lock_guard lock(progress_->mutex);
  return progress_->phases;
}

// Separates the phases of successive jobs; one still running can add more afterwards.
void OpenJobEnv::clear_phases() {
  std::lock_guard lock(progress_->mutex);
  progress_->phases.clear();
}

}  // namespace qen::test_support
