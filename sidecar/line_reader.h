#pragma once
// Reading the sidecar's standard output one line at a time, with a cap on the length of one line.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/process.h"
#include "platform/runtime/task.h"

namespace qen::sidecar {

// One line may hold at most this many bytes before its line feed; the reader reads at most one byte more
// (0x4000001) for a line.
inline constexpr std::size_t kSidecarLineLimit = 67'108'864;
inline constexpr std::size_t kSidecarReadBuffer = 8192;

// The exchange broke while reading: a read failed, a line was too long or not UTF-8.
struct LineProtocolError {
  bool operator==(const LineProtocolError&) const = default;
};

// A buffered reader of 8192 bytes over the read end of a pipe, read asynchronously on `executor`.
class SidecarOutputReader {
 public:
  SidecarOutputReader(const runtime::Executor& executor, os::UniqueFd fd);
  SidecarOutputReader(SidecarOutputReader&&) noexcept;
  SidecarOutputReader& operator=(SidecarOutputReader&&) noexcept;
  ~SidecarOutputReader();

  // Reads at most `max` bytes up to and including the next line feed, appending them to `out`.
  // Completes with the number of bytes appended (0 only at end of output), or false on a read failure.
  runtime::Task<std::optional<std::size_t>> read_until_newline(std::string& out, std::size_t max);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The next line without its trailing carriage returns and line feeds (possibly empty), `std::nullopt` at
// end of output, or the protocol error. A line of exactly `limit` bytes before its line feed is accepted;
// `limit` + 1 bytes without a line feed is too long. A last line that ends without a line feed is a line.
runtime::Task<std::expected<std::optional<std::string>, LineProtocolError>> read_sidecar_line(
    SidecarOutputReader& reader, std::size_t limit = kSidecarLineLimit);

}  // namespace qen::sidecar
