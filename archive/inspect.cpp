#include "archive/inspect.h"

#include <zip.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_set>

#include "archive/central_directory.h"
#include "archive/entry_name.h"
#include "archive/zip_reader.h"

namespace qen::archive {

namespace {

using detail::OpenArchive;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kMax / b ? kMax : a * b;
}

std::unexpected<InputError> invalid(ArchiveProblem p) { return std::unexpected(InputError::invalid(p)); }

bool has_control_byte(std::string_view raw) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// The declared checks, entry by entry in the reader's order. Gives the indices of the file entries.
std::expected<std::vector<std::uint64_t>, InputError> check_archive_totals(
    std::uint64_t max_total_bytes, std::uint64_t max_ratio, const OpenArchive& archive,
    const std::vector<CentralRecord>& records) {
  zip_t* z = archive.zip.get();
  std::vector<std::uint64_t> files;
  std::unordered_set<std::string> all_names;
  std::vector<std::string> file_names;
  std::uint64_t total_compressed = 0;
  std::uint64_t total_uncompressed = 0;

  for (std::uint64_t i = 0; i < records.size(); ++i) {
    if (!check_local_header(archive.fd.get(), records[i].local_header_offset, archive.file_size))
      return invalid(ArchiveProblem::Malformed);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, i, 0, &st) != 0) return invalid(ArchiveProblem::Malformed);
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      return invalid(ArchiveProblem::Encrypted);

    zip_uint8_t host_system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(z, i, 0, &host_system, &attributes) != 0)
      return invalid(ArchiveProblem::Malformed);
    if (auto p = check_entry_kind(host_system, attributes)) return invalid(*p);

    const char* decoded = zip_get_name(z, i, ZIP_FL_ENC_GUESS);
    if (!decoded) return invalid(ArchiveProblem::Malformed);
    const std::string_view name(decoded);
    const bool directory = name.ends_with('/') || name.ends_with('\\');
    if (auto p = check_entry_name(name)) return invalid(*p);
    // The reader hands names over as C strings, cut at a NUL byte, and shows the control bytes of a name
    // it takes for code page 437 as symbols: the raw name from our scan must hold no control byte either.
    if (has_control_byte(records[i].raw_name)) return invalid(ArchiveProblem::UnsafeName);

    std::string key = comparison_name(name);
    if (!all_names.insert(key).second) return invalid(ArchiveProblem::DuplicateName);
    if (!directory) {
      if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE))
        return invalid(ArchiveProblem::Malformed);
      file_names.push_back(std::move(key));
      total_compressed = saturating_add(total_compressed, st.comp_size);
      total_uncompressed = saturating_add(total_uncompressed, st.size);
      files.push_back(i);
    }
  }

  // A file's name followed by "/" must begin no other name.
  const std::set<std::string> sorted(all_names.begin(), all_names.end());
  std::sort(file_names.begin(), file_names.end());
  for (const auto& f : file_names) {
    const std::string prefix = f + "/";
    auto it = sorted.lower_bound(prefix);
    if (it != sorted.end() && it->starts_with(prefix)) return invalid(ArchiveProblem::FileUsedAsDirectory);
  }

  if (total_uncompressed > max_total_bytes) return invalid(ArchiveProblem::TooLarge);
  if (total_uncompressed != 0 && total_uncompressed > saturating_mul(total_compressed, max_ratio))
    return invalid(ArchiveProblem::RatioTooHigh);
  return files;
}

// The measured checks: every file decompressed (CRC verified by the reader) within the budget.
std::expected<std::vector<ArchiveEntry>, InputError> collect_archive_entries(
    std::uint64_t max_total_bytes, std::uint64_t max_ratio, const OpenArchive& archive,
    const std::vector<std::uint64_t>& indices) {
  zip_t* z = archive.zip.get();
  const std::uint64_t by_ratio = saturating_mul(max_ratio, archive.file_size);
  const std::uint64_t budget = std::min(max_total_bytes, by_ratio);
  const ArchiveProblem over =
      by_ratio < max_total_bytes ? ArchiveProblem::RatioTooHigh : ArchiveProblem::TooLarge;

  std::vector<ArchiveEntry> entries;
  entries.reserve(indices.size());
  std::vector<char> buffer(65536);
  std::uint64_t measured = 0;
  for (std::uint64_t index : indices) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_COMP_METHOD))
      return invalid(ArchiveProblem::Malformed);
    // Only stored and deflated data is read, whatever else the library could decompress.
    if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
      return invalid(ArchiveProblem::Malformed);
    detail::ZipFile file(zip_fopen_index(z, index, 0));
    if (!file) return invalid(ArchiveProblem::Malformed);

    const std::uint64_t remaining = budget - std::min(budget, measured);
    const std::uint64_t cap = saturating_add(remaining, 1);
    std::uint64_t got = 0;
    while (got < cap) {
      const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), cap - got);
      const zip_int64_t n = zip_fread(file.get(), buffer.data(), want);
      if (n < 0) return invalid(ArchiveProblem::Malformed);
      if (n == 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    if (got > remaining) return invalid(over);
    // Data that decompresses to another size than the directory declares is not a clean archive, even
    // where the checksum of the real data matches.
    if (!(st.valid & ZIP_STAT_SIZE) || got != st.size) return invalid(ArchiveProblem::Malformed);
    // The reader checks the CRC-32 of the data it reads, but not of an empty entry; the CRC-32 of no bytes
    // is 0, so an empty entry that declares another fails its check as any other entry would.
    if (got == 0 && (st.valid & ZIP_STAT_CRC) && st.crc != 0) return invalid(ArchiveProblem::Malformed);

    const char* name = zip_get_name(z, index, ZIP_FL_ENC_GUESS);
    if (!name) return invalid(ArchiveProblem::Malformed);
    entries.push_back(ArchiveEntry{name, index, got});
    measured += got;
  }
  return entries;
}

}  // namespace

std::expected<std::vector<ArchiveEntry>, InputError> inspect_archive(const ArchiveLimits& limits,
                                                                     const std::filesystem::path& path) {
  auto archive = detail::open_archive(path);
  if (!archive) return std::unexpected(archive.error());

  auto location = locate_central_directory(archive->fd.get(), archive->file_size);
  if (!location || location->start_offset != 0) return invalid(ArchiveProblem::Malformed);

  auto records =
      scan_central_directory(archive->fd.get(), location->position, saturating_add(limits.max_entries, 1));
  if (!records) return invalid(ArchiveProblem::Malformed);
  if (records->size() > limits.max_entries) return invalid(ArchiveProblem::TooManyEntries);

  {
    std::unordered_set<std::string_view> raw;
    raw.reserve(records->size());
    for (const auto& r : *records)
      if (!raw.insert(r.raw_name).second) return invalid(ArchiveProblem::DuplicateName);
  }

  const zip_int64_t indexed = zip_get_num_entries(archive->zip.get(), 0);
  if (indexed < 0) return invalid(ArchiveProblem::Malformed);
  if (records->size() > static_cast<std::uint64_t>(indexed)) return invalid(ArchiveProblem::DuplicateName);
  if (records->size() < static_cast<std::uint64_t>(indexed)) return invalid(ArchiveProblem::Malformed);

  // Our scan and the reader must have read the same directory, and the archive's first byte (its first
  // local header, or the directory of an empty archive) must be the file's first byte: a self-extractor
  // whose offsets were adjusted to the stub in front of it has a start offset of zero as well.
  int comment_len = 0;
  const char* comment = zip_get_archive_comment(archive->zip.get(), &comment_len, ZIP_FL_ENC_RAW);
  if (std::string_view(comment ? comment : "", comment ? static_cast<std::size_t>(comment_len) : 0) !=
      location->comment)
    return invalid(ArchiveProblem::Malformed);
  std::uint64_t first = location->declared_offset;
  for (const auto& r : *records) first = std::min(first, r.local_header_offset);
  if (first != 0) return invalid(ArchiveProblem::Malformed);

  auto files = check_archive_totals(limits.max_total_bytes, limits.max_ratio, *archive, *records);
  if (!files) return std::unexpected(files.error());
  return collect_archive_entries(limits.max_total_bytes, limits.max_ratio, *archive, *files);
}

}  // namespace qen::archive
