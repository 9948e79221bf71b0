#pragma once
// Replacing the running program by a fresh start of a program, in the same process.
//
// A restart after an update must not start a second process: the running instance holds the
// single-instance lock and socket, so a new process would hand its arguments to the instance that is
// about to end and exit, leaving nothing running. Executing in place keeps the process id and releases
// everything of the old image at once: before the exec every descriptor above standard error is marked
// close-on-exec (whether or not it was opened so), so the lock file's descriptor, and with it its flock,
// is gone when the new image starts.

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace qen::os {

// Executes `program` with `arguments` (after the program name, which is `program` itself) and the
// current environment. Returns only when the exec failed, with its error. Call it after the caller's own
// shutdown (jobs cancelled, child processes stopped, windows closed).
std::error_code exec_in_place(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// Marks every descriptor above standard error close-on-exec. Returns the first error.
std::error_code mark_descriptors_close_on_exec();

}  // namespace qen::os
