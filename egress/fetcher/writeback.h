#pragma once
// Starting a file's writeback early, so that the flush that makes a download durable has little left to
// wait for.

#include <cstdint>

namespace qen::fetcher {

// Asks the system to start writing `length` bytes of the open file `fd` from `offset` to the disk now,
// without waiting for them. Only a hint: failures are ignored.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept;

}  // namespace qen::fetcher
