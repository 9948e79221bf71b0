/*
 * Turns the byte stream of a pipe into checked text lines. read_sidecar_line asks the reader for
 * bytes up to a line feed, then applies the length and UTF-8 rules. Bytes read past that line feed
 * stay in the shared buffer for the next call, so one reader must serve the whole stream, one call
 * at a time.
 */
#include "sidecar/line_reader.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstring>

#include "contracts/json/utf8.h"

namespace qen::sidecar {

namespace asio = boost::asio;
using runtime::Task;

struct SidecarOutputReader::Impl {
  Impl(const runtime::Executor& executor, int fd) : stream(executor, fd) {}
  asio::posix::stream_descriptor stream;
  std::array<char, kSidecarReadBuffer> buffer;
  // Unread bytes are buffer[begin, end); the pipe is read again only when the two are equal.
  std::size_t begin = 0;
  std::size_t end = 0;
  bool eof = false;
};

SidecarOutputReader::SidecarOutputReader(const runtime::Executor& executor, os::UniqueFd fd)
    : impl_(std::make_unique<Impl>(executor, fd.release())) {}
SidecarOutputReader::SidecarOutputReader(SidecarOutputReader&&) noexcept = default;
SidecarOutputReader& SidecarOutputReader::operator=(SidecarOutputReader&&) noexcept = default;
SidecarOutputReader::~SidecarOutputReader() = default;

Task<std::optional<std::size_t>> SidecarOutputReader::read_until_newline(std::string& out, std::size_t max) {
  auto& s = *impl_;
  std::size_t taken = 0;
  while (taken < max) {
    if (s.begin == s.end) {
      if (s.eof) break;
      boost::system::error_code ec;
      const std::size_t n = co_await s.stream.async_read_some(asio::buffer(s.buffer),
                                                              asio::redirect_error(asio::use_awaitable, ec));
      // End of output is remembered, so later calls return 0 without reading; bytes already taken
      // still count as a last line.
      if (ec == asio::error::eof) {
        s.eof = true;
        break;
      }
      if (ec) co_return std::nullopt;
      s.begin = 0;
      s.end = n;
      continue;
    }
    const std::size_t avail = std::min(s.end - s.begin, max - taken);
    const char* start = s.buffer.data() + s.begin;
    const void* lf = std::memchr(start, '\n', avail);
    const std::size_t n = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : avail;
    out.append(start, n);
    s.begin += n;
    taken += n;
    if (lf) break;
  }
  co_return taken;
}

Task<std::expected<std::optional<std::string>, LineProtocolError>> read_sidecar_line(
    SidecarOutputReader& reader, std::size_t limit) {
  std::string line;
  const std::size_t max = limit + 1;
  auto got = co_await reader.read_until_newline(line, max);
  if (!got) co_return std::unexpected(LineProtocolError{});
  if (*got == 0) co_return std::nullopt;
  // With limit 4, max is 5: "abcd" plus a line feed passes, "abcde" fails. The rest of a refused
  // line stays unread, so the next call would start in its middle.
  if (*got == max && line.back() != '\n') co_return std::unexpected(LineProtocolError{});
  // Checked on the whole line, because a multi-byte character may be split between two reads.
  if (!json::is_valid_utf8(line)) co_return std::unexpected(LineProtocolError{});
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  co_return std::optional<std::string>(std::move(line));
}

}  // namespace qen::sidecar
