/*
 * Ignores a negative descriptor, and otherwise asks sync_file_range to start the write-out,
 * dropping its result.
 */
#include <fcntl.h>

#include "egress/fetcher/writeback.h"

namespace qen::fetcher {

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
  if (fd < 0) return;
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

}  // namespace qen::fetcher
