// Start-up to first paint of a local page, and idle memory, of the smallest application of the web-view
// layer against WebKitGTK's MiniBrowser on the same page, in one run under a private X server. Both
// use an ephemeral web context (MiniBrowser with --private). First paint: the time from starting the
// program until the page's colour shows on the screen (polled with XGetImage). Idle memory: the summed
// proportional set size of the program and every process below it, three seconds after the first paint.
// The goal is at most 1.2 times MiniBrowser's figures in both.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/xvfb/xvfb.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned long kPageColour = 0x3366cc;
constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
constexpr int kSampleX = 500, kSampleY = 400;

unsigned long pixel_at(Display* d, int x, int y) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return 0;
  const unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
  XDestroyImage(img);
  return p;
}

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* dir = ::opendir("/proc");
  while (dirent* e = ::readdir(dir)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    out[pid] = ppid;
  }
  ::closedir(dir);
  return out;
}

// Summed PSS in bytes of `root` and its descendants.
double tree_pss(pid_t root) {
  const auto ppid = parents();
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : ppid)
      if (tree.contains(parent) && tree.insert(pid).second) grew = true;
  }
  double total = 0;
  for (const pid_t pid : tree) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("Pss:")) total += std::stod(line.substr(4)) * 1024;
  }
  return total;
}

struct Sample {
  double paint_ms = 0;
  double pss_mib = 0;
};

pid_t launch(const std::vector<std::string>& argv, const std::string& display, const fs::path& home) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<std::string> env = {"DISPLAY=" + display,
                                    "HOME=" + home.string(),
                                    "LANG=C.UTF-8",
                                    "NO_AT_BRIDGE=1",
                                    "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  return pid;
}

Sample run_once(const std::vector<std::string>& argv, const std::string& display, Display* x,
                const fs::path& home) {
  // Nothing of an earlier run may still show the colour.
  while (pixel_at(x, kSampleX, kSampleY) == kPageColour) std::this_thread::sleep_for(5ms);
  const auto start = Clock::now();
  const pid_t pid = launch(argv, display, home);
  Sample s;
  while (Clock::now() - start < 30s) {
    if (pixel_at(x, kSampleX, kSampleY) == kPageColour) {
      s.paint_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(3s);
  s.pss_mib = tree_pss(pid) / (1024.0 * 1024.0);
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_StartupAndIdleMemoryAgainstMiniBrowser(benchmark::State& state) {
  auto xvfb = qen::test_support::XvfbServer::start(1280, 1024);
  if (!xvfb) {
    state.SkipWithError(xvfb.error().c_str());
    return;
  }
  Display* x = XOpenDisplay(xvfb->display().c_str());
  const fs::path home = fs::temp_directory_path() / ("qen-wv-bench-" + std::to_string(::getpid()));
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const fs::path page = home / "page.html";
  std::ofstream(page) << "<!doctype html><html><head><meta charset=\"utf-8\"><title>bench</title></head>"
                         "<body style=\"margin:0;background:#3366cc;height:100vh\"><h1>A local page</h1>"
                         "<p>Start-up to first paint.</p></body></html>";
  const std::string url = "file://" + page.string();
  const std::vector<std::string> ours = {QEN_WEBVIEW_BENCH_APP, url};
  const std::vector<std::string> mini = {kMiniBrowser, "--private", url};

  // One warm-up of each so that both find the libraries and fonts in the page cache.
  run_once(ours, xvfb->display(), x, home);
  run_once(mini, xvfb->display(), x, home);
  std::vector<double> our_paint, mini_paint, our_pss, mini_pss;
  bool ours_first = true;
  for (auto _ : state) {
    Sample a, b;
    if (ours_first) {
      a = run_once(ours, xvfb->display(), x, home);
      b = run_once(mini, xvfb->display(), x, home);
    } else {
      b = run_once(mini, xvfb->display(), x, home);
      a = run_once(ours, xvfb->display(), x, home);
    }
    ours_first = !ours_first;
    our_paint.push_back(a.paint_ms);
    mini_paint.push_back(b.paint_ms);
    our_pss.push_back(a.pss_mib);
    mini_pss.push_back(b.pss_mib);
    state.SetIterationTime(a.paint_ms / 1000.0);
  }
  const double op = median(our_paint), mp = median(mini_paint), om = median(our_pss), mm = median(mini_pss);
  state.counters["ours_paint_ms"] = op;
  state.counters["minibrowser_paint_ms"] = mp;
  state.counters["paint_ratio"] = mp > 0 ? op / mp : 0;
  state.counters["ours_pss_mib"] = om;
  state.counters["minibrowser_pss_mib"] = mm;
  state.counters["memory_ratio"] = mm > 0 ? om / mm : 0;
  XCloseDisplay(x);
  fs::remove_all(home);
}

BENCHMARK(BM_StartupAndIdleMemoryAgainstMiniBrowser)
    ->UseManualTime()
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
