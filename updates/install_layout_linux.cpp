/*
 * Derives the installation root from the path of the running executable and puts a new version
 * beside the existing ones. An install goes from archive inspection through extraction into a
 * ".partial" directory to two renames, first of the version directory and then of the `current`
 * link. Each stage is flushed before the next one depends on it, so the link is switched only
 * after the files it leads to are on disk. The state between runs is the directory tree itself,
 * which the next install tidies before it starts.
 */
#include "updates/install_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <vector>

#include "archive/inspect.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/os/random.h"

namespace qen::updates {

namespace fs = std::filesystem;

// Works from the path alone until the link check. For running version 1.2.0,
// "/r/versions/1.2.0/app" gives root "/r" and program "app"; the program name comes from the
// executable, not from kProgramName.
std::optional<InstallLayout> find_install_layout(const fs::path& executable, const manifest::AppVersion& running) {
  const fs::path version_dir = executable.parent_path();
  const fs::path versions = version_dir.parent_path();
  if (version_dir.filename() != running.text() || versions.filename() != "versions") return std::nullopt;
  InstallLayout layout{versions.parent_path(), executable.filename().string()};
  std::error_code ec;
  // A missing `current` or a failed lookup also counts as no layout, since the error is not
  // reported separately.
  if (!fs::is_symlink(layout.current(), ec)) return std::nullopt;
  return layout;
}

std::optional<InstallLayout> running_install_layout(const manifest::AppVersion& running) {
  std::error_code ec;
  // The kernel resolves links in this path, so a program started through `current` still shows its
  // real version directory, which the check on the directory name needs.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return find_install_layout(exe, running);
}

namespace {

UpdaterError io_failure(std::string_view what, const fs::path& path, int err) {
  return UpdaterError{std::string(what) + " " + path.string() + ": " + std::generic_category().message(err), false};
}

// Creates one level only, so the parent must exist. An existing entry counts as success, which
// lets later installs pass.
std::expected<void, UpdaterError> make_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return {};
  return std::unexpected(io_failure("could not create", dir, errno));
}

std::expected<void, UpdaterError> sync_dir(const fs::path& dir) {
  if (auto s = os::fsync_directory(dir); !s) {
    return std::unexpected(io_failure("could not flush", dir, s.error().value()));
  }
  return {};
}

// Removes a directory tree by renaming it to a ".trash-" sibling first, so that a half-removed tree
// never stands under its old name.
std::expected<void, UpdaterError> remove_tree(const fs::path& dir) {
  std::error_code ec;
  // Looks at the entry itself, so a dangling link still counts as present and is moved aside
  // rather than followed.
  if (!fs::exists(fs::symlink_status(dir, ec))) return {};
  // The sibling shares the parent directory, which keeps the rename on one file system. If the
  // deletion after it fails, the prefix lets remove_leftovers find the tree again.
  const fs::path trash = dir.parent_path() / (".trash-" + os::random_alphanumeric(8));
  if (::rename(dir.c_str(), trash.c_str()) != 0) return std::unexpected(io_failure("could not move aside", dir, errno));
  fs::remove_all(trash, ec);
  if (ec) return std::unexpected(io_failure("could not remove", trash, ec.value()));
  return {};
}

// Leftovers of an interrupted install or removal: ".trash-*" trees and ".current-*" links.
void remove_leftovers(const InstallLayout& layout) {
  std::error_code ec;
  // Best effort: failures are ignored, because leftovers have random names and do not block a new
  // install. The links are in the root, the moved-aside trees in versions.
  for (const fs::path& dir : {layout.root, layout.versions()}) {
    // Names are collected first because removing entries during a directory iteration may disturb
    // it.
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".trash-") || name.starts_with(".current-")) stale.push_back(it->path());
    }
    for (const auto& p : stale) fs::remove_all(p, ec);
  }
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Expects `into` to be new and empty, and `entries` to come from inspecting this same package,
// because each entry is opened by its recorded index. A failure returns at once and leaves the
// partial tree behind.
std::expected<void, UpdaterError> extract(const fs::path& package, const std::vector<archive::ArchiveEntry>& entries,
                                          const fs::path& into) {
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open(package.c_str(), ZIP_RDONLY, &error));
  if (!zip) return std::unexpected(UpdaterError{"the update package cannot be opened as an archive", false});

  std::set<fs::path> dirs{into};
  std::vector<char> buffer(1 << 16);
  for (const auto& entry : entries) {
    const fs::path target = into / fs::path(entry.name);
    // Stopping at a known directory is enough, since its ancestors were added with it. "a/b/c.txt"
    // adds "a/b" and "a"; a later "a/d.txt" adds nothing.
    for (fs::path d = target.parent_path(); d != into && !dirs.contains(d); d = d.parent_path()) dirs.insert(d);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(io_failure("could not create", target.parent_path(), ec.value()));

    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(zip.get(), entry.index, 0, &system, &attributes);
    // Unix archives keep the file mode in the upper 16 bits. A stored 0100755 has execute bits and
    // becomes 0755, while 0100600 becomes 0644; other systems' attributes count as no execute bit.
    // Special bits such as setuid are thus not carried over.
    const mode_t stored = system == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    const mode_t mode = (stored & 0111) ? 0755 : 0644;

    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(zip.get(), entry.index, 0));
    if (!in) return std::unexpected(UpdaterError{"the update package has an entry that cannot be read", false});
    // O_EXCL makes a second entry of the same name fail instead of overwriting the first.
    os::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) return std::unexpected(io_failure("could not create", target, errno));
    std::uint64_t written = 0;
    for (;;) {
      const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
      if (n < 0) return std::unexpected(UpdaterError{"the update package has an entry that cannot be read", false});
      if (n == 0) break;
      // A write may accept only part of the buffer, so the loop resumes at `done` until the whole
      // block is out.
      for (zip_int64_t done = 0; done < n;) {
        const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(io_failure("could not write", target, errno));
        }
        done += w;
      }
      written += static_cast<std::uint64_t>(n);
    }
    // The limits were applied to the inspected size, so an entry that unpacks to another length is
    // refused.
    if (written != entry.size) {
      return std::unexpected(UpdaterError{"the update package has an entry of another size than measured", false});
    }
    // The mode as created is narrowed by the umask; the installed program must be executable as packed.
    if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0) {
      return std::unexpected(io_failure("could not write", target, errno));
    }
  }
  // Deepest first, so that every entry is on the disk before the directory that names it.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (auto s = sync_dir(*it); !s) return s;
  }
  return {};
}

}  // namespace

std::expected<void, UpdaterError> install_package(const InstallLayout& layout, const fs::path& package,
                                                  const manifest::AppVersion& version,
                                                  const archive::ArchiveLimits& limits) {
  auto entries = archive::inspect_archive(limits, package);
  if (!entries) {
    return std::unexpected(UpdaterError{"the update package is not a usable archive: " + entries.error().message(), false});
  }
  // The comparison covers the whole entry name, so the program inside a subdirectory does not
  // count.
  const bool has_program = std::any_of(entries->begin(), entries->end(),
                                       [&](const archive::ArchiveEntry& e) { return e.name == layout.program; });
  if (!has_program) return std::unexpected(UpdaterError{"the update package holds no " + layout.program, false});

  // The archive checks above come before the first change to the installation, so a refused
  // package leaves it untouched.
  if (auto made = make_dir(layout.versions()); !made) return made;
  remove_leftovers(layout);

  // `current` names a version directory only after that directory was renamed into place whole, so a
  // `current` that names this version already is a finished install (one whose relaunch did not happen).
  const fs::path final_dir = layout.version_dir(version);
  std::error_code ec;
  // Compares the directories actually reached, following the link. On a first install `current`
  // does not exist, the comparison yields false and the install goes on.
  if (fs::exists(final_dir, ec) && fs::equivalent(layout.current(), final_dir, ec)) return {};

  const fs::path partial = layout.versions() / (version.text() + ".partial");
  // Extraction refuses existing files, so the remains of a killed attempt must go first.
  if (auto r = remove_tree(partial); !r) return r;
  if (::mkdir(partial.c_str(), 0755) != 0) return std::unexpected(io_failure("could not create", partial, errno));
  if (auto r = extract(package, *entries, partial); !r) return r;

  // A directory of this version from an earlier attempt (not current) is replaced whole.
  if (auto r = remove_tree(final_dir); !r) return r;
  // A directory can be renamed only onto an absent or empty one, hence the removal just before.
  if (::rename(partial.c_str(), final_dir.c_str()) != 0) {
    return std::unexpected(io_failure("could not move into place", final_dir, errno));
  }
  // Makes the new directory name durable before any link points to it.
  if (auto s = sync_dir(layout.versions()); !s) return s;

  // The new link under a name of its own, then renamed over `current` in one step.
  const fs::path link = layout.root / (".current-" + os::random_alphanumeric(8));
  // A relative target such as "versions/1.2.0" is resolved from the link's own directory, so the
  // link stays valid if the root is moved.
  const fs::path relative = fs::path("versions") / version.text();
  if (::symlink(relative.c_str(), link.c_str()) != 0) return std::unexpected(io_failure("could not create", link, errno));
  if (::rename(link.c_str(), layout.current().c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    const int err = errno;
    ::unlink(link.c_str());
    return std::unexpected(io_failure("could not replace", layout.current(), err));
  }
  // An error here comes after the switch: `current` already names the new version.
  return sync_dir(layout.root);
}

}  // namespace qen::updates
