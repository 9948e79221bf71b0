// Start-up of the program to the main page's first paint, and its memory, against WebKitGTK's
// MiniBrowser opening the same built interface (served to it over loopback HTTP), alternating in one run
// under a private X server. Both run with a fresh ephemeral web context (MiniBrowser with --private).
//
// First paint: the time from starting the program until a solid patch of the page shows on the screen at
// its settled place. Each program's patch is found once, from a settled warm-up run: the point nearest
// the middle of its window whose 5 x 5 neighbourhood has one colour that is neither the screen's black
// nor the white of an empty web view. Memory: the summed proportional set
// size of the program and every process below it, three seconds after the first paint.
// Both share one home, so the GL shader cache that Mesa keeps there is warm after the first runs, as on a
// user's machine (without it each start compiles the software renderer's shaders again, which takes
// longer than everything else together).
// Goals: MiniBrowser's time / ours >= 0.9, our memory <= 1.2 x MiniBrowser's.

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
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_server/http_server.h"
#include "tests/support/xvfb/xvfb.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
constexpr int kScreenW = 1600, kScreenH = 1200;

unsigned long pixel_at(Display* d, int x, int y) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return 0;
  const unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
  XDestroyImage(img);
  return p;
}

struct Patch {
  int x = 0, y = 0;
  unsigned long colour = 0;
};

// The settled screen's solid patch of the page nearest the middle of the program's window (see the
// file's comment); the window is the box of everything that is not the screen's black.
std::optional<Patch> find_patch(Display* d) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, kScreenW, kScreenH, AllPlanes, ZPixmap);
  if (!img) return std::nullopt;
  auto at = [&](int x, int y) { return XGetPixel(img, x, y) & 0xffffff; };
  int x0 = kScreenW, y0 = kScreenH, x1 = -1, y1 = -1;
  for (int y = 0; y < kScreenH; y += 2)
    for (int x = 0; x < kScreenW; x += 2)
      if (at(x, y) != 0) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
  std::optional<Patch> found;
  if (x1 > x0 + 10 && y1 > y0 + 10) {
    const int cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    auto solid = [&](int x, int y) -> std::optional<unsigned long> {
      if (x < x0 + 2 || y < y0 + 2 || x > x1 - 2 || y > y1 - 2) return std::nullopt;
      const unsigned long c = at(x, y);
      if (c == 0x000000 || c == 0xffffff) return std::nullopt;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
          if (at(x + dx, y + dy) != c) return std::nullopt;
      return c;
    };
    // Square rings around the middle, nearest first.
    for (int r = 0; !found && r < std::max(x1 - x0, y1 - y0); r += 3) {
      for (int dx = -r; !found && dx <= r; dx += 3)
        for (const int dy : {-r, r})
          if (auto c = solid(cx + dx, cy + dy); c && !found) found = Patch{cx + dx, cy + dy, *c};
      for (int dy = -r; !found && dy <= r; dy += 3)
        for (const int dx : {-r, r})
          if (auto c = solid(cx + dx, cy + dy); c && !found) found = Patch{cx + dx, cy + dy, *c};
    }
  }
  XDestroyImage(img);
  return found;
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

pid_t launch(const std::vector<std::string>& argv, const std::string& display, const std::string& bus,
             const fs::path& home) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::chdir(home.c_str());
    std::vector<std::string> env = {"DISPLAY=" + display,
                                    "HOME=" + home.string(),
                                    "LANG=C.UTF-8",
                                    "NO_AT_BRIDGE=1",
                                    "GTK_A11Y=none",
                                    "DBUS_SESSION_BUS_ADDRESS=" + bus,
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

void end(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

struct Env {
  std::string display;
  std::string bus;
  fs::path home;
};

// Nothing of an earlier run may still be on the screen.
void wait_blank(Display* x) {
  const auto by = Clock::now() + 10s;
  while (Clock::now() < by && (pixel_at(x, 600, 400) != 0 || pixel_at(x, 100, 100) != 0))
    std::this_thread::sleep_for(5ms);
}

// A settled run: the program's patch.
std::optional<Patch> learn(const std::vector<std::string>& argv, Display* x, const Env& env) {
  wait_blank(x);
  const pid_t pid = launch(argv, env.display, env.bus, env.home);
  std::this_thread::sleep_for(5s);
  auto patch = find_patch(x);
  end(pid);
  return patch;
}

struct Sample {
  double paint_ms = -1;
  double pss_mib = 0;
};

Sample run_once(const std::vector<std::string>& argv, const Patch& patch, Display* x, const Env& env) {
  wait_blank(x);
  const auto start = Clock::now();
  const pid_t pid = launch(argv, env.display, env.bus, env.home);
  Sample s;
  while (Clock::now() - start < 30s) {
    if (pixel_at(x, patch.x, patch.y) == patch.colour) {
      s.paint_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(3s);
  s.pss_mib = tree_pss(pid) / (1024.0 * 1024.0);
  end(pid);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string content_type(const fs::path& p) {
  const std::string e = p.extension().string();
  if (e == ".html") return "text/html; charset=utf-8";
  if (e == ".js") return "text/javascript; charset=utf-8";
  if (e == ".css") return "text/css; charset=utf-8";
  if (e == ".json") return "application/json";
  if (e == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

void BM_StartupAndMemoryAgainstMiniBrowser(benchmark::State& state) {
  auto xvfb = qen::test_support::XvfbServer::start(kScreenW, kScreenH);
  if (!xvfb) {
    state.SkipWithError(xvfb.error().c_str());
    return;
  }
  Display* x = XOpenDisplay(xvfb->display().c_str());
  const fs::path home = fs::temp_directory_path() / ("qen-app-bench-" + std::to_string(::getpid()));
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const Env env{xvfb->display(), xvfb->session_bus(), home};

  // The same built interface for MiniBrowser, over loopback HTTP.
  qen::test_support::HttpServer server;
  const fs::path ui = QEN_EMBEDDED_UI_DIR;
  for (const auto& e : fs::recursive_directory_iterator(ui)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string path = "/" + fs::relative(e.path(), ui).generic_string();
    qen::test_support::ScriptedResponse r{.status = 200, .headers = {{"Content-Type", content_type(e.path())}}, .body = body};
    server.route(path, r);
    if (path == "/index.html") server.route("/", r);
  }
  const std::vector<std::string> ours = {QEN_PRODUCT_PROGRAM};
  const std::vector<std::string> mini = {kMiniBrowser, "--private", server.origin("127.0.0.1") + "/"};

  // One settled run each: where and what the first paint is; also warms the page cache.
  const auto our_patch = learn(ours, x, env);
  const auto mini_patch = learn(mini, x, env);
  if (!our_patch || !mini_patch) {
    state.SkipWithError("no solid patch of the page was found on the screen");
    XCloseDisplay(x);
    fs::remove_all(home);
    return;
  }
  std::vector<double> our_paint, mini_paint, our_pss, mini_pss;
  bool ours_first = true;
  for (auto _ : state) {
    Sample a, b;
    if (ours_first) {
      a = run_once(ours, *our_patch, x, env);
      b = run_once(mini, *mini_patch, x, env);
    } else {
      b = run_once(mini, *mini_patch, x, env);
      a = run_once(ours, *our_patch, x, env);
    }
    ours_first = !ours_first;
    our_paint.push_back(a.paint_ms);
    mini_paint.push_back(b.paint_ms);
    our_pss.push_back(a.pss_mib);
    mini_pss.push_back(b.pss_mib);
    state.SetIterationTime(std::max(a.paint_ms, 0.0) / 1000.0);
  }
  const double op = median(our_paint), mp = median(mini_paint), om = median(our_pss), mm = median(mini_pss);
  state.counters["ours_paint_ms"] = op;
  state.counters["minibrowser_paint_ms"] = mp;
  state.counters["speed_ratio"] = op > 0 ? mp / op : 0;  // goal >= 0.9
  state.counters["ours_pss_mib"] = om;
  state.counters["minibrowser_pss_mib"] = mm;
  state.counters["memory_ratio"] = mm > 0 ? om / mm : 0;  // goal <= 1.2
  XCloseDisplay(x);
  fs::remove_all(home);
}

BENCHMARK(BM_StartupAndMemoryAgainstMiniBrowser)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
