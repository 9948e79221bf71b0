#pragma once
// What the manifest tests share: temporary directories, the real `minisign` tool as the signing peer
// (key pairs made at test time, documents signed pre-hashed or in the legacy form), and manifest documents
// built to order.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/manifest/choice.h"
#include "core/manifest/trust.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace qen::manifest {
// Readable failure output.
inline void PrintTo(SignatureProblem p, std::ostream* os) { *os << to_string(p); }
inline void PrintTo(CandidateSource s, std::ostream* os) { *os << to_string(s); }
inline void PrintTo(const CandidateRejection& r, std::ostream* os) { *os << r.debug(); }
}  // namespace qen::manifest

namespace qen::manifest::testing {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Runs a program (looked up in PATH) with its output discarded; its exit status.
inline int run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A minisign key pair made by the real tool.
struct MinisignKeyPair {
  fs::path public_file;
  fs::path secret_file;
  std::string public_text;  // comment line and key line
  std::string key_line() const { return std::string(builtin_key_line(public_text)); }
};

inline MinisignKeyPair generate_key_pair(const fs::path& dir, const std::string& name) {
  MinisignKeyPair k{dir / (name + ".pub"), dir / (name + ".key"), {}};
  if (run_quietly(
          {"minisign", "-G", "-f", "-W", "-p", k.public_file.string(), "-s", k.secret_file.string()}) != 0) {
    throw std::runtime_error("minisign -G failed");
  }
  k.public_text = read_file(k.public_file);
  return k;
}

enum class SignMode { Prehashed, Legacy };

// The signature text minisign makes for `data`.
inline std::string minisign_sign(
    const MinisignKeyPair& key, std::string_view data, const fs::path& dir,
    SignMode mode = SignMode::Prehashed,
    const std::string& trusted_comment = "sequence:1\tissuedAt:2026-01-01T00:00:00Z") {
  static int counter = 0;
  const fs::path file = dir / ("signed-" + std::to_string(++counter));
  const fs::path sig = dir / ("signed-" + std::to_string(counter) + ".minisig");
  write_file(file, std::string(data));
  std::vector<std::string> argv = {"minisign",
                                   "-S",
                                   mode == SignMode::Prehashed ? "-H" : "-l",
                                   "-s",
                                   key.secret_file.string(),
                                   "-m",
                                   file.string(),
                                   "-x",
                                   sig.string(),
                                   "-t",
                                   trusted_comment};
  if (run_quietly(argv) != 0) throw std::runtime_error("minisign -S failed");
  return read_file(sig);
}

// Whether minisign itself accepts the signature of `data` (pre-hashed required).
inline bool minisign_verifies(const MinisignKeyPair& key, std::string_view data, std::string_view signature,
                              const fs::path& dir) {
  const fs::path file = dir / "verify-data";
  const fs::path sig = dir / "verify-data.minisig";
  write_file(file, std::string(data));
  write_file(sig, std::string(signature));
  return run_quietly({"minisign", "-V", "-H", "-p", key.public_file.string(), "-m", file.string(), "-x",
                      sig.string(), "-q"}) == 0;
}

// Key pairs shared by a test program: Current, Next and one the trust does not hold. Made once.
struct TestKeys {
  TempDir dir;
  MinisignKeyPair current = generate_key_pair(dir.path(), "current");
  MinisignKeyPair next = generate_key_pair(dir.path(), "next");
  MinisignKeyPair stranger = generate_key_pair(dir.path(), "stranger");
};

inline const TestKeys& test_keys() {
  static const TestKeys keys;
  return keys;
}

// A manifest document built to order.
struct Doc {
  std::uint64_t sequence = 1;
  std::string issued_at = "2026-01-01T00:00:00Z";
  std::string expires = "2099-01-01T00:00:00Z";
  std::optional<std::string> draft;      // raw JSON
  std::optional<std::string> telemetry;  // raw JSON
  std::string taxonomy_sets =
      R"([{"id": "base", "name": "Base", "owner": "o", "year": 2025, "entrypointPrefixes": ["https://t.example/base/"],
           "requiresSets": [], "zips": []},
          {"id": "top", "name": "Top", "owner": "o", "year": 2025, "entrypointPrefixes": ["https://t.example/top/"],
           "requiresSets": ["base"], "zips": []}])";
  std::string messages = "[]";
  std::string allowlist = R"(["www.example.com"])";

  std::string json() const {
    std::string s = "{\n";
    s += "  \"schemaVersion\": 1,\n";
    s += "  \"sequence\": " + std::to_string(sequence) + ",\n";
    s += "  \"issuedAt\": \"" + issued_at + "\",\n";
    s += "  \"expires\": \"" + expires + "\",\n";
    s += "  \"minVersion\": \"0.0.0\",\n";
    if (draft) s += "  \"draft\": " + *draft + ",\n";
    if (telemetry) s += "  \"telemetry\": " + *telemetry + ",\n";
    s += "  \"egress\": {\"allowlist\": " + allowlist + "},\n";
    s += "  \"messages\": " + messages + ",\n";
    s += "  \"taxonomySets\": " + taxonomy_sets + "\n";
    s += "}\n";
    return s;
  }
};

// A candidate: the document signed by `key` with minisign.
inline ManifestCandidate signed_candidate(const MinisignKeyPair& key, const std::string& bytes,
                                          SignMode mode = SignMode::Prehashed) {
  return ManifestCandidate{bytes, minisign_sign(key, bytes, test_keys().dir.path(), mode)};
}

// The trust of the test keys with `installer` as the installer candidate.
inline ManifestTrust test_trust(ManifestCandidate installer) {
  auto t = load_manifest_trust(test_keys().current.public_text, test_keys().next.public_text, installer.bytes,
                               installer.signature);
  if (!t) throw std::runtime_error("test keys do not load");
  return std::move(*t);
}

}  // namespace qen::manifest::testing
