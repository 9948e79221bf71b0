/*
 * Serves four taxonomy zips from a local folder over a test HTTPS server and builds a manifest
 * that describes the same bytes. One static table drives the routes, the manifest entries and the
 * request counts, so ids and paths agree across them. The constructor measures, hashes and routes
 * each file, then puts the assembled JSON through the manifest parser. Later lookups read the
 * parsed manifest, or the server's request log for download counts.
 */
#include "tests/support/sample_taxonomies/sample_taxonomies.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <stdexcept>

#include "crypto/sha256.h"
#include "tests/support/loopback_net.h"
#include "tests/support/temp_dir.h"

namespace qen::test_support {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// `file` is both the zip's name in the sample folder and the end of its URL path; `requires_sets`
// refers to other rows by `id`.
struct SampleSet {
  std::string_view id;
  std::string_view file;
  std::vector<std::string> prefixes;
  std::vector<std::string> requires_sets;
};

const std::vector<SampleSet>& sample_sets() {
  static const std::vector<SampleSet> sets = {
      {"nl-kvk-2024",
       "tp-nl-kvk-2024.zip",
       {"https://www.nltaxonomie.nl/kvk/2024-03-31/"},
       {"nl-rj-2024"}},
      {"nl-rj-2024", "tp-nl-rj-2024.zip", {"https://www.nltaxonomie.nl/rj/2024-03-31/"}, {"nl-jenv-2024"}},
      {"nl-jenv-2024", "tp-nl-jenv-2024.zip", {"https://www.nltaxonomie.nl/jenv/2024-03-31/"}, {}},
      {"nl-wnt-2024", "tp-nl-wnt-2024.zip", {"https://www.nltaxonomie.nl/wnt/2024-03-31/"}, {}},
  };
  return sets;
}

// The route, the manifest URL and `downloads_of` all use this path, and the count compares whole
// targets: "tp-nl-rj-2024.zip" gives "/packages/tp-nl-rj-2024.zip".
std::string package_target(std::string_view file) { return "/packages/" + std::string(file); }

}  // namespace

std::optional<fs::path> samples_dir() {
  const char* set = std::getenv("QEN_SAMPLES_DIR");
  // An environment variable that is set but empty counts as unset, and the compiled-in macro of
  // the same name applies.
  const fs::path dir = set && *set ? fs::path(set) : fs::path(QEN_SAMPLES_DIR);
  std::error_code ec;
  // The `error_code` overload turns an unreadable path into "absent" instead of an exception.
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

SampleTaxonomies::SampleTaxonomies(const fs::path& samples) : server_(pki()) {
  json sets = json::array();
  for (const auto& s : sample_sets()) {
    const fs::path file = samples / s.file;
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) throw std::runtime_error("no taxonomy package " + file.string());
    auto sha = crypto::sha256_file(file);
    if (!sha) throw std::runtime_error("cannot read " + file.string());
    ScriptedResponse package;
    package.headers = {{"Content-Type", "application/zip"}};
    package.body = read_file(file);
    server_.route(package_target(s.file), std::move(package));
    sets.push_back(json{
        {"entrypointPrefixes", s.prefixes},
        {"id", s.id},
        {"name", "Dutch taxonomy " + std::string(s.id)},
        {"owner", "SBR Nederland"},
        {"requiresSets", s.requires_sets},
        {"year", 2024},
        {"zips", json::array({json{{"sha256", crypto::to_hex(*sha)},
                                   {"size", size},
                                   {"url", server_.origin(kHost) + package_target(s.file)}}})},
    });
  }
  const json doc{
      {"egress", {{"allowlist", json::array()}}},
      {"expires", "2099-01-01T00:00:00Z"},
      {"issuedAt", "2026-01-01T00:00:00Z"},
      {"minVersion", "0.0.0"},
      {"schemaVersion", 1},
      {"sequence", 1},
      {"taxonomySets", std::move(sets)},
  };
  // The document goes through the parser as text, so a sample that breaks the manifest's rules
  // fails here, with the parser's message, and not later inside a job.
  auto manifest = contracts::deserialize_manifest(doc.dump());
  if (!manifest) throw std::runtime_error("the sample manifest is refused: " + manifest.error().message());
  manifest_ = std::make_shared<const contracts::Manifest>(std::move(*manifest));
}

SampleTaxonomies::~SampleTaxonomies() = default;

std::map<std::string, std::vector<std::string>> SampleTaxonomies::set_zip_hashes() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& set : manifest_->taxonomy_sets) {
    // Indexing creates the entry, so a set without zips would still appear, with an empty list.
    auto& hashes = out[set.id.str()];
    for (const auto& zip : set.zips) hashes.push_back(zip.sha256.str());
  }
  return out;
}

std::string SampleTaxonomies::sha256_of(std::string_view set_id) const {
  // Each sample set is built with exactly one zip, so the first hash stands for the whole set.
  for (const auto& set : manifest_->taxonomy_sets)
    if (set.id.str() == set_id) return set.zips.at(0).sha256.str();
  throw std::invalid_argument("no sample set " + std::string(set_id));
}

std::size_t SampleTaxonomies::downloads_of(std::string_view set_id) const {
  std::string target;
  for (const auto& s : sample_sets())
    if (s.id == set_id) target = package_target(s.file);
  std::size_t n = 0;
  // The comparison adds 0 or 1, so repeated requests for the same package each count.
  for (const auto& r : server_.requests()) n += r.target == target;
  return n;
}

}  // namespace qen::test_support
