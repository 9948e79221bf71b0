/*
 * Keeps a crash report when a fatal signal ends the process, working at that moment from system
 * calls and fixed buffers. The encoding is done earlier: prepare encodes a whole report around a
 * placeholder time and cuts it in two, and keep writes the first part, the real time and the
 * second part. The handler reaches the plan through an atomic pointer and runs on the thread's
 * alternate stack where there is one. It then restores the default action, which ends the process
 * by the same signal.
 */
#include "report/crash_signal_report.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/os/files.h"
#include "report/crash_hook.h"
#include "report/store.h"
#include "text/hex.h"

namespace qen::report::crash_hook {

namespace {

// The creation time the plan is laid out with; its text is cut out of the file and replaced at the crash.
constexpr std::string_view kPlaceholderTime = "1970-01-01T00:00:00Z";

// Writes everything unless the system refuses; false then.
bool write_all(int fd, const char* data, std::size_t size) noexcept {
  // A write may take only part of the data: if 60 of 100 bytes are taken, the next round starts at
  // byte 60 with 40 left.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Uses write on the descriptor, because stdio may hold a lock or a half-changed buffer at the
// point where the signal struck.
void print_not_kept(std::string_view text) noexcept {
  (void)(write_all(STDERR_FILENO, report::kNotKeptPrefix.data(), report::kNotKeptPrefix.size()) &&
         write_all(STDERR_FILENO, text.data(), text.size()) && write_all(STDERR_FILENO, "\n", 1));
}

bool fill_random(std::byte* out, std::size_t n) noexcept {
  while (n > 0) {
    const long got = ::syscall(SYS_getrandom, out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool is_report_name(const char* name) noexcept {
  // 37 is 32 hex digits plus the five characters of ".json". The ten-character temporary names
  // that keep creates do not match, so an unfinished write does not count towards the limit.
  if (std::strlen(name) != 37) return false;
  for (int i = 0; i < 32; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return std::memcmp(name + 32, ".json", 5) == 0;
}

// The record layout of getdents64.
struct LinuxDirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  // The name runs on past this one declared character to its zero byte, so d_reclen, not the
  // struct's size, leads to the next record.
  char d_name[1];
};

// The number of report files in the directory, or -1.
long count_reports(int dirfd) noexcept {
  alignas(8) char buf[2048];
  long count = 0;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dirfd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return count;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const LinuxDirent64*>(buf + off);
      if (is_report_name(d->d_name)) ++count;
      off += d->d_reclen;
    }
  }
}

// Opens the directory, creating it and its missing parents (mode 0700) when it does not exist.
int open_reports_dir(const std::string& dir) noexcept {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd;
  char path[PATH_MAX];
  if (dir.size() >= sizeof path) return -1;
  std::memcpy(path, dir.c_str(), dir.size() + 1);
  // Cuts the path at each slash and creates that prefix: "/a/b" gives "/a", then "/a/b" at the
  // closing zero byte. Starting at 1 skips the root slash, and EEXIST is accepted for parents
  // already there.
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (path[i] != '/' && path[i] != '\0') continue;
    const char saved = path[i];
    path[i] = '\0';
    if (::mkdir(path, 0700) != 0 && errno != EEXIST) return -1;
    path[i] = saved;
  }
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

// The C library's calendar functions are not async-signal-safe, so the date is computed by hand.
// The text has no closing zero byte and takes up to 30 characters for a four-digit year, which the
// caller's buffer must hold.
std::size_t format_created(const struct timespec& t, char* out) noexcept {
  // Days and seconds of the day, then the civil date (proleptic Gregorian).
  std::int64_t secs = t.tv_sec;
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Division rounds towards zero, so times before 1970 need a step back: -1 second gives day 0 and
  // rem -1, corrected to day -1 and 86399, or 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Counts from 1 March of year 0 in eras of 400 years, so that the leap day ends its year. For
  // day 0, z is 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, giving day 1, month 1 and
  // year 369 + 1600 + 1 = 1970.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  std::size_t n = 0;
  auto digits = [&](std::int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      out[n + static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    n += static_cast<std::size_t>(width);
  };
  digits(year, 4);
  out[n++] = '-';
  digits(month, 2);
  out[n++] = '-';
  digits(day, 2);
  out[n++] = 'T';
  digits(rem / 3600, 2);
  out[n++] = ':';
  digits(rem / 60 % 60, 2);
  out[n++] = ':';
  digits(rem % 60, 2);
  const long nanos = t.tv_nsec;
  // Takes the shortest of three, six or nine digits that loses nothing: 120000000 ns gives ".120",
  // 5000 ns ".000005" and 1500 ns ".000001500".
  if (nanos != 0) {
    out[n++] = '.';
    if (nanos % 1000000 == 0) {
      digits(nanos / 1000000, 3);
    } else if (nanos % 1000 == 0) {
      digits(nanos / 1000, 6);
    } else {
      digits(nanos, 9);
    }
  }
  out[n++] = 'Z';
  return n;
}

// Does the allocating work ahead of a crash. A failure here does not stop the installation: its
// text stays in failure_, and keep prints it when a signal arrives.
SignalReportPlan SignalReportPlan::prepare(const report::CrashReporting& app, const report::InputOs& os) {
  SignalReportPlan plan;
  plan.dir_ = app.reports_dir.string();
  // A bare pointer, which stays valid because install_crash_hook puts a copy of the same shared
  // handle into a state that is never freed.
  plan.enabled_ = app.enabled.get();
  plan.io_failure_ = std::string(report::ReportError::io({}).message());
  report::CrashInput input{app.app_version,
                           os,
                           {},
                           std::nullopt,
                           contracts::EventSource::Shell,
                           contracts::ErrorCode::InternalError};
  auto event = report::sanitize_event(input);
  if (!event) {
    plan.failure_ = std::string(report::to_string(event.error()));
    return plan;
  }
  auto placeholder = json::parse_rfc3339(kPlaceholderTime);
  auto text = report::encode_report_file(report::ReportFile{report::kSanitizerVersion, *placeholder, *event});
  if (!text) {
    plan.failure_ = std::string(text.error().message());
    return plan;
  }
  const std::size_t at = text->find(kPlaceholderTime);
  plan.head_ = text->substr(0, at);
  plan.tail_ = text->substr(at + kPlaceholderTime.size());
  return plan;
}

SignalReportPlan::Outcome SignalReportPlan::keep(const struct timespec& now) const noexcept {
  if (enabled_ == nullptr || !enabled_->load(std::memory_order_acquire)) return Outcome::NotKept;
  if (!failure_.empty()) {
    print_not_kept(failure_);
    return Outcome::Failed;
  }
  const std::string_view io_failure = io_failure_;

  const int dirfd = open_reports_dir(dir_);
  if (dirfd < 0) {
    print_not_kept(io_failure);
    return Outcome::Failed;
  }
  const long count = count_reports(dirfd);
  if (count < 0) {
    ::close(dirfd);
    print_not_kept(io_failure);
    return Outcome::Failed;
  }
  if (count >= static_cast<long>(report::kMaxStoredReports)) {
    ::close(dirfd);
    return Outcome::NotKept;
  }

  // The id and the temporary name from the system generator.
  std::array<std::byte, 16 + 6> random{};
  // The store's temporary name: the replacing writes' prefix and six letters or digits.
  static_assert(os::kReplaceTempPrefix.size() == 4 && os::kTempNameRandomChars == 6);
  char name[38];
  char tmp[11];
  bool ok = fill_random(random.data(), random.size());
  if (ok) {
    text::lower_hex_into(std::span(random.data(), 16), std::span(name, 32));
    std::memcpy(name + 32, ".json", 6);
    constexpr char alnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::memcpy(tmp, os::kReplaceTempPrefix.data(), 4);
    // Each of the last six random bytes picks one of 62 characters: byte 130 gives 130 % 62 = 6,
    // which is "G".
    for (int i = 0; i < 6; ++i) tmp[4 + i] = alnum[std::to_integer<unsigned>(random[16 + i]) % 62];
    tmp[10] = '\0';
  }

  if (ok) {
    // The report gets its final name only after its data is synced and closed, so a reader never
    // finds a half-written file under a report name. O_EXCL refuses a temporary name already in
    // use.
    const int fd = ::openat(dirfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ok = fd >= 0;
    if (ok) {
      char created[40];
      const std::size_t created_len = format_created(now, created);
      ok = write_all(fd, head_.data(), head_.size()) && write_all(fd, created, created_len) &&
           write_all(fd, tail_.data(), tail_.size()) && ::fsync(fd) == 0;
      // The close stands first so that it runs even after a failed write; the other order would
      // leak the descriptor.
      ok = ::close(fd) == 0 && ok;
      ok = ok && ::renameat(dirfd, tmp, dirfd, name) == 0;
      if (!ok) ::unlinkat(dirfd, tmp, 0);
    }
  }
  if (ok) ::fsync(dirfd);
  ::close(dirfd);
  if (!ok) {
    print_not_kept(io_failure);
    return Outcome::Failed;
  }
  return Outcome::Kept;
}

// ---- The fatal-signal handler -----------------------------------------------------------------------------

namespace {

// The installed plan, never freed: the handler may read it until the process is gone.
std::atomic<const SignalReportPlan*> installed_plan{nullptr};

// Set while one signal report is being written; a second fatal signal meanwhile keeps none.
std::atomic<bool> signal_report_running{false};

constexpr std::array<int, 5> kFatalSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void on_fatal_signal(int sig, siginfo_t*, void*) {
  const int saved_errno = errno;
  const SignalReportPlan* plan = installed_plan.load(std::memory_order_acquire);
  // The order of the tests matters: an abort raised by the terminate path neither takes the flag
  // nor uses up a report slot. The flag is not cleared afterwards, so at most one signal in a
  // process gets to write a report.
  if (plan != nullptr && !detail::in_terminate_path() && !signal_report_running.exchange(true)) {
    if (detail::claim_report_slot()) {
      struct timespec now {};
      ::clock_gettime(CLOCK_REALTIME, &now);
      (void)plan->keep(now);
    }
  }
  // The default action, raised again: pending until this handler returns, then the process ends by
  // the signal (a fault that is not raised again recurs when the instruction runs again).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = saved_errno;
}

// ---- Alternate signal stacks ------------------------------------------------------------------------------

class AltStack {
 public:
  AltStack() {
    const long page = ::sysconf(_SC_PAGESIZE);
    // At least 64 KiB, even if sysconf returns -1, then rounded up to whole pages: 70000 with
    // 4096-byte pages becomes 18 pages, or 73728 bytes.
    const long wanted = std::max<long>(::sysconf(_SC_SIGSTKSZ), 64 * 1024);
    size_ = static_cast<std::size_t>((wanted + page - 1) / page * page);
    guard_ = static_cast<std::size_t>(page);
    void* base = ::mmap(nullptr, size_ + guard_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return;
    ::mprotect(base, guard_, PROT_NONE);  // an overflow of the signal stack itself faults, not corrupts
    base_ = base;
    stack_t st{};
    st.ss_sp = static_cast<char*>(base) + guard_;
    st.ss_size = size_;
    st.ss_flags = 0;
    if (::sigaltstack(&st, nullptr) != 0) release();
  }
  ~AltStack() {
    if (base_ == nullptr) return;
    stack_t current{};
    // Other code may have set its own stack since, and that one is left alone. This one must be
    // switched off before it is unmapped, or a later signal would run on missing memory.
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char*>(base_) + guard_) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
    release();
  }
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;

 private:
  void release() {
    ::munmap(base_, size_ + guard_);
    base_ = nullptr;
  }
  void* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t guard_ = 0;
};

}  // namespace

void install_signal_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  thread_local AltStack stack;
}

namespace detail {

void install_fatal_signal_handlers(const SignalReportPlan* plan) {
  // Published before the handlers are installed, so that a signal arriving at once already finds
  // the plan.
  installed_plan.store(plan, std::memory_order_release);
  install_signal_stack();
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  // SA_ONSTACK lets the handler run when an overflow has used up the normal stack. Without
  // SA_NODEFER the signal is blocked during its own handler, which keeps the raise there pending
  // until it returns.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace detail

}  // namespace qen::report::crash_hook
