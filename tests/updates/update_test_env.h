#pragma once
// What the update tests share: the real `minisign` as the signing peer (key pairs made at test time,
// packages signed pre-hashed with a trusted comment of our choosing), versions, and small file helpers.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "core/manifest/messages.h"
#include "core/manifest/minisign.h"
#include "tests/support/temp_dir.h"
#include "updates/updater_key.h"

extern char** environ;

namespace qen::updates::testing {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

inline manifest::AppVersion v(std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
  return {major, minor, patch};
}

// The value of a result that must have succeeded.
template <class T, class E>
T ok(std::expected<T, E> result) {
  if (!result) throw std::runtime_error("unexpected failure");
  return std::move(*result);
}

// Runs a program (looked up in PATH) with its output discarded; its exit status, -1 when it did not run
// or was killed.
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

// A minisign key pair made by the real tool, with the "pubkey" setting that names it.
struct KeyPair {
  fs::path public_file;
  fs::path secret_file;
  std::string public_text;
  std::string pubkey;  // Base64 of the public-key file, as the updater settings carry it
  UpdaterKey key() const {
    auto k = decode_updater_key(pubkey);
    if (!k) throw std::runtime_error("the test key does not decode");
    return *k;
  }
};

inline KeyPair generate_key_pair(const fs::path& dir, const std::string& name) {
  KeyPair k{dir / (name + ".pub"), dir / (name + ".key"), {}, {}};
  if (run_quietly({"minisign", "-G", "-f", "-W", "-p", k.public_file.string(), "-s", k.secret_file.string()}) != 0) {
    throw std::runtime_error("minisign -G failed");
  }
  k.public_text = read_file(k.public_file);
  k.pubkey = crypto::encode_base64(k.public_text);
  return k;
}

// The signature file minisign makes for `file` (pre-hashed unless `legacy`).
inline std::string minisign_signature_text(const KeyPair& key, const fs::path& file, const std::string& trusted_comment,
                                           bool legacy = false) {
  const fs::path sig = fs::path(file.string() + ".minisig");
  std::error_code ec;
  fs::remove(sig, ec);
  if (run_quietly({"minisign", "-S", legacy ? "-l" : "-H", "-s", key.secret_file.string(), "-m", file.string(), "-x",
                   sig.string(), "-t", trusted_comment}) != 0) {
    throw std::runtime_error("minisign -S failed");
  }
  return read_file(sig);
}

// The feed's form of a signature of `file`: Base64 of the signature file, whose trusted comment carries a
// time stamp, the file name and "version:" with `version`.
inline std::string feed_signature(const KeyPair& key, const fs::path& file, const std::string& version) {
  return crypto::encode_base64(minisign_signature_text(
      key, file, "timestamp:1767225600\tfile:" + file.filename().string() + "\tversion:" + version));
}

// Key pairs shared by a test program: the updater's and one it does not trust. Made once.
struct TestKeys {
  TempDir dir{"qen-update-keys"};
  KeyPair updater = generate_key_pair(dir.path(), "updater");
  KeyPair stranger = generate_key_pair(dir.path(), "stranger");
};

inline const TestKeys& test_keys() {
  static const TestKeys keys;
  return keys;
}

}  // namespace qen::updates::testing
