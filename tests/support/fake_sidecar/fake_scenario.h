#pragma once
// Giving the scripted fake sidecar a scenario: the behaviour of each call a job makes in its job directory
// (see qen_sidecar/__main__.py for the members of a call), and reading back what the calls saw.
//
//   write_fake_scenario(job_dir, {{"calls", nlohmann::json::array({
//       {{"method", "generate"}, {"missing", {{{"cachePath", "a.xsd"}, {"url", url}}}}},
//       {{"method", "discover"}, {"missing", nlohmann::json::array()}},
//       {{"method", "generate"}, {"viewer_files", {"index.html"}}, {"write_files", {{"index.html", "<p>"}}}},
//   })}});
//   ... run the step with job_dir as the job directory and fake_sidecar_launch() as the launch ...
//   auto calls = read_fake_calls(job_dir);   // one object per call: method, params, cache_files, proxied, pid
//
// A whole job names its own job directory: write the scenario into the jobs directory instead, with a
// "log_dir" member, and read the calls of every job from there (each line then also has "job_dir").

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "sidecar/launch.h"

namespace qen::test_support {

// The launch description of the fake (its resource directory is made by the target qen_fake_sidecar).
inline sidecar::SidecarLaunch fake_sidecar_launch() {
  auto launch = sidecar::sidecar_launch_spec(QEN_FAKE_SIDECAR_RESOURCES);
  if (!launch) throw std::runtime_error("the fake sidecar's environment is missing; build qen_fake_sidecar");
  return *launch;
}

inline void write_fake_scenario(const std::filesystem::path& job_dir, const nlohmann::json& scenario) {
  std::filesystem::create_directories(job_dir);
  std::ofstream(job_dir / "fake-scenario.json") << scenario.dump();
}

// The lines of a ".jsonl" file the fake wrote, as one array (empty when the file is missing).
inline nlohmann::json read_fake_lines(const std::filesystem::path& file) {
  nlohmann::json all = nlohmann::json::array();
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) all.push_back(nlohmann::json::parse(line));
  }
  return all;
}

// One object per call made so far: "method", "params", "cache_files" (sorted, relative to "cacheDir"),
// "proxied" (the proxy variables were set).
inline nlohmann::json read_fake_calls(const std::filesystem::path& job_dir) {
  return read_fake_lines(job_dir / "fake-calls.jsonl");
}

// One object per fetch through the proxy: "url", and "status" with "bytes" or "error".
inline nlohmann::json read_fake_fetches(const std::filesystem::path& job_dir) {
  return read_fake_lines(job_dir / "fake-fetches.jsonl");
}

}  // namespace qen::test_support
