// The program end to end under a private X server: a fresh profile, the main window and its end,
// start-up failures, second launches with their files, and the main page driven through WebKitWebDriver
// with the commands it calls.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/manifest/trust.h"
#include "tests/desktop/app/program.h"
#include "tests/desktop/app/x_windows.h"
#include "tests/support/http_server/http_server.h"
#include "tests/support/loopback_net.h"
#include "tests/support/temp_dir.h"
#include "tests/support/webdriver/webdriver_client.h"
#include "tests/support/xvfb/xvfb.h"

namespace qen::desktop::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_support::TempDir;
using test_support::write_file;

constexpr const char* kTitle = "Dorla Report viewer";

// Entries below `root`, relative, directories with a trailing "/".
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(fs::relative(it->path(), root).string() + (it->is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> regular_files(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : tree(root))
    if (!e.ends_with("/")) out.push_back(e);
  return out;
}

class ProgramRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = test_support::XvfbServer::start();
    if (!x) GTEST_SKIP() << "no X server can be started: " << x.error();
    xvfb_.emplace(std::move(*x));
  }

  os::EnvironmentList env(const fs::path& home) const {
    return program_environment(xvfb_->display(), home, xvfb_->session_bus());
  }

  std::unique_ptr<Program> start(const fs::path& program, std::vector<std::string> args, const fs::path& home,
                                 const fs::path& cwd) {
    return Program::start(rt_, program, std::move(args), env(home), cwd);
  }

  // The main window, once it is mapped.
  std::optional<test_support::XWindowId> main_window(test_support::XSession& x, std::chrono::seconds patience = 30s) {
    const auto by = std::chrono::steady_clock::now() + patience;
    for (;;) {
      if (auto w = x.find_toplevel(kTitle)) return w;
      if (std::chrono::steady_clock::now() > by) return std::nullopt;
      ::usleep(20000);
    }
  }

  runtime::Runtime rt_{2};
  std::optional<test_support::XvfbServer> xvfb_;
  // Short: the single-instance socket lies below it and socket paths are limited to 107 bytes.
  TempDir home_{"qen-app"};
};

TEST_F(ProgramRun, AFreshProfileGetsItsDirectoriesAndTheWindowAndClosingTheWindowEndsIt) {
  auto program = start(product_path(), {}, home_.path(), home_.path());
  test_support::XSession x(xvfb_->display());
  ASSERT_TRUE(x.ok());
  const auto window = main_window(x);
  ASSERT_TRUE(window) << program->stderr_text();

  const std::vector<std::string> dirs = {"report.dorla.viewer/", "report.dorla.viewer/jobs/",
                                         "report.dorla.viewer/taxonomies/", "report.dorla.viewer/taxonomies/fetched/",
                                         "report.dorla.viewer/taxonomies/zips/", "report.dorla.viewer/viewer-cache/"};
  EXPECT_EQ(tree(home_ / "cache"), dirs);
  auto roaming = tree(home_ / "data");
  // The manifest service keeps its store in "manifest"; the program's own JSON files come only when
  // first written.
  std::erase_if(roaming, [](const std::string& e) { return e.starts_with("report.dorla.viewer/manifest/") && !e.ends_with("/"); });
  EXPECT_EQ(roaming, (std::vector<std::string>{"report.dorla.viewer/", "report.dorla.viewer/manifest/",
                                               "report.dorla.viewer/reports/", "report.dorla.viewer/updates/"}));
  for (const char* name : {"recent.json", "allowed-hosts.json", "settings.json"})
    EXPECT_FALSE(fs::exists(home_ / "data" / "report.dorla.viewer" / name)) << name;
  for (const fs::path& d : {home_ / "data/report.dorla.viewer", home_ / "cache/report.dorla.viewer",
                            home_ / "cache/report.dorla.viewer/jobs", home_ / "data/report.dorla.viewer/updates"}) {
    struct ::stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }

#if QEN_EMBEDS_FIXTURE_UI
  // The embedded page shows: the fixture's background fills the window.
  std::string seen;
  const auto painted_by = std::chrono::steady_clock::now() + 30s;
  bool painted = false;
  while (!painted && std::chrono::steady_clock::now() < painted_by) {
    auto shot = test_support::capture_screen(xvfb_->display());
    ASSERT_TRUE(shot) << shot.error();
    painted = shot->pixel(600, 400) == 0x2a5d8f;
  }
  EXPECT_TRUE(painted);
#endif

  // The window manager's close button: the window goes and the program ends with 0.
  x.request_close(*window);
  const auto status = program->wait_exit();
  ASSERT_TRUE(status) << program->stderr_text();
  EXPECT_EQ(*status, (os::ExitStatus{0, 0})) << program->stderr_text();
}

TEST_F(ProgramRun, StartUpFailuresStopTheProgramWithTheirLines) {
  const fs::path empty_resources = home_ / "empty-resources";
  fs::create_directories(empty_resources);
  const fs::path dir_resources = home_ / "dir-resources";
  fs::create_directories(dir_resources / "sidecar/python/bin/python3");
  const std::string current_key = manifest::load_builtin_manifest_trust()->keys.current().id;

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> files;  // placed below the home first
    std::string line;
    int exit_code;
    std::vector<std::string> files_after;  // the regular files below the home afterwards
    bool dirs_made;
  };
  const std::vector<Case> cases = {
      {"no generator", {"--resources", empty_resources.string()}, {},
       "Failed to setup app: this build has no assembled sidecar in its resources\n", 1, {}, false},
      {"a directory in the generator's place", {"--resources", dir_resources.string()}, {},
       "Failed to setup app: this build has no assembled sidecar in its resources\n", 1, {}, false},
      {"no manifest can be trusted",
       {"--resources", resource_dir().string(), "--origin", ""},
       {{"data/report.dorla.viewer/manifest/ratchet.json", "[\"" + current_key + "\"]"}},
       "Failed to setup app: no stored, installer or fetched manifest can be trusted\n", 1,
       {"data/report.dorla.viewer/manifest/ratchet.json"}, true},
      {"an http origin", {"--origin", "http://viewer.example.test/"}, {},
       "the release origin is checked at build time: the release origin is not https\n", 101, {}, false},
      {"an origin with a path", {"--origin", "https://viewer.example.test/releases/"}, {},
       "the release origin is checked at build time: the release origin is not a bare origin\n", 101, {}, false},
      {"an origin with a query", {"--origin", "https://viewer.example.test/?x=1"}, {},
       "the release origin is checked at build time: the release origin is not a bare origin\n", 101, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home("qen-app");
    for (const auto& [path, content] : c.files) {
      fs::create_directories((home / path).parent_path());
      write_file(home / path, content);
    }
    auto program = start(e2e_program_path(), c.args, home.path(), home.path());
    const auto status = program->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (os::ExitStatus{c.exit_code, 0})) << program->stderr_text();
    EXPECT_NE(program->stderr_text().find(c.line), std::string::npos) << program->stderr_text();
    std::vector<std::string> files;
    for (const auto& f : regular_files(home.path()))
      if (!f.starts_with("run/") && !f.starts_with(".")) files.push_back(f);
    EXPECT_EQ(files, c.files_after);
    EXPECT_EQ(fs::exists(home / "cache" / "report.dorla.viewer" / "jobs"), c.dirs_made);
    EXPECT_EQ(fs::exists(home / "data" / "report.dorla.viewer" / "reports"), c.dirs_made);
  }
}

// The program started by WebKitWebDriver, with automation on, its page driven through the driver.
class DrivenProgram : public ProgramRun {
 protected:
  void SetUp() override {
    ProgramRun::SetUp();
    if (IsSkipped()) return;
    if (::access(test_support::kWebKitWebDriver, X_OK) != 0)
      GTEST_SKIP() << "WebKitWebDriver is not installed (package webkit2gtk-driver)";
  }

  // Starts the driver and, through it, the program from `cwd` with `args` after the automation switch.
  void drive(std::vector<std::string> args, const fs::path& cwd) {
    port_ = test_support::free_loopback_port();
    driver_ = start(test_support::kWebKitWebDriver, {"--port=" + std::to_string(port_)}, home_.path(), cwd);
    args.insert(args.begin(), "--automation");
    auto session = test_support::WebDriverSession::create(port_, e2e_program_path().string(), args);
    ASSERT_TRUE(session) << session.error() << driver_->stderr_text();
    session_.emplace(std::move(*session));
    // The page is there once its bridge is.
    const auto by = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < by &&
           session_->execute("return document.readyState === 'complete' && typeof window.__qen_ipc === 'object'") != true) {
      ::usleep(20000);
    }
    ASSERT_EQ(session_->execute("return typeof window.__qen_ipc"), "object");
  }

  // The command's answer: {value} or {error}.
  json invoke(const std::string& command, const std::string& args) {
    return session_->execute_async("window.__qen_ipc.invoke('" + command + "', " + args +
                                   ").then((value) => done({value}), (error) => done({error}));");
  }

  // Reloads the page and waits until the new document has its bridge.
  void reload() {
    session_->execute("window.__before_reload = true; setTimeout(() => location.reload(), 0); return true");
    const auto by = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < by &&
           session_->execute("return window.__before_reload === undefined && document.readyState === 'complete' && "
                             "typeof window.__qen_ipc === 'object'") != true) {
      ::usleep(20000);
    }
    ASSERT_EQ(session_->execute("return window.__before_reload === undefined"), true);
  }

  void TearDown() override {
    if (session_) session_->end();
    session_.reset();
    driver_.reset();
  }

  int port_ = 0;
  std::unique_ptr<Program> driver_;  // the program's standard error arrives here too
  std::optional<test_support::WebDriverSession> session_;
};

TEST_F(DrivenProgram, TheDriverReadsTheEmbeddedPageAndEveryCommandReachesTheDispatcher) {
  test_support::HttpServer origin(test_support::pki());
  const std::string origin_text = origin.origin("releases.example.test") + "/";
  drive({"--resources", resource_dir().string(), "--loopback", "--ca", test_support::pki().ca_file().string(),
         "--origin", origin_text},
        home_.path());
  auto& s = *session_;
  EXPECT_EQ(s.url(), "app://main/");
  EXPECT_NE(s.execute("return navigator.userAgent").get<std::string>().find("(X11; Linux x86_64)"), std::string::npos);
  // The page reads its build version from its own origin under the main page's policy.
  EXPECT_TRUE(s.execute_async("fetch('/_app/version.json').then((r) => r.json()).then((v) => done(typeof v), "
                              "(e) => done(String(e)));") == "object");
#if QEN_EMBEDS_FIXTURE_UI
  EXPECT_EQ(s.title(), "Interface fixture");
  const json data = s.execute("return Object.assign({}, document.documentElement.dataset)");
  EXPECT_EQ(data, (json{{"boot", "inline"}, {"module", "started"}, {"version", "fixture-1"}}));
  auto app = s.wait_for("#app");
  ASSERT_TRUE(app);
  EXPECT_EQ(s.text_of(*app), "Interface fixture fixture-1 (inline)");
#endif

  // The start-up task asked the release origin for the manifest with the product's agent; the origin
  // has none, so the installer's stays in force.
  EXPECT_TRUE(driver_->wait_stderr("manifest fetch failed, keeping the local copy: ")) << driver_->stderr_text();
  const auto requests = origin.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/desktop/manifest/v1.json");
  EXPECT_EQ(requests[0].header("User-Agent"), "Dorla Report-viewer/0.1.12");

  // Each of the 35 commands is recognised, admitted and dispatched.
  const std::vector<std::string> commands = {
      "answer_consent", "cancel_job", "choose_report", "clear_cache", "clear_fetched_taxonomies", "close_viewer",
      "delete_taxonomy_set", "discard_crash_report", "dismiss_message", "export_net_log", "get_settings",
      "get_storage_usage", "get_update_status", "install_update", "list_allowed_hosts", "list_crash_reports",
      "list_licenses", "list_messages", "list_net_log", "list_recent", "move_focus", "open_download_page",
      "open_message_link", "open_report", "open_source_link", "open_viewer_window", "pick_report_file",
      "preview_crash_report", "record_ui_error", "remove_recent", "revoke_allowed_host", "send_crash_report",
      "set_settings", "show_viewers", "ui_ready"};
  for (const auto& c : commands) {
    const json got = invoke(c, "{request: {}}");
    SCOPED_TRACE(c + ": " + got.dump());
    ASSERT_TRUE(got.contains("value") || got.contains("error"));
    if (got.contains("error") && got["error"].is_string()) {
      const std::string e = got["error"];
      EXPECT_EQ(e.find("not found"), std::string::npos);
      EXPECT_EQ(e.find("not allowed by ACL"), std::string::npos);
    }
  }
  struct Case {
    std::string command;
    std::string args;
    json answer;
  };
  const std::vector<Case> cases = {
      {"ui_ready", "{request: {}}", {{"value", json::object()}}},
      {"Ui_ready", "{request: {}}", {{"error", "command Ui_ready not found"}}},
      {"ui_ready ", "{request: {}}", {{"error", "command ui_ready  not found"}}},
      {"open_report", "{request: {path: '/r.xbri', extra: 1}}",
       {{"error", "invalid args `request` for command `open_report`: unknown field `extra`, expected `path`"}}},
      {"open_report", "{}",
       {{"error", "invalid args `request` for command `open_report`: command open_report missing required key request"}}},
      {"open_report", "{request: {path: '/r.xbri'}}", {{"error", {{"code", "INTERNAL_ERROR"}, {"params", json::object()}}}}},
      {"cancel_job", "{request: {jobId: 'nope'}}",
       {{"error",
         "invalid args `request` for command `cancel_job`: doesn't match pattern "
         "\"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$\""}}},
      {"plugin:app|version", "{}", {{"value", "0.1.12"}}},
      {"plugin:window|set_theme", "{theme: null}", {{"value", nullptr}}},
      {"plugin:window|close", "{}", {{"error", "command plugin:window|close not found"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(c.command, c.args), c.answer) << c.command << " " << c.args;
  // An event subscription holds.
  EXPECT_EQ(s.execute_async("window.__qen_ipc.listen('messages-changed', () => {}).then((un) => done(typeof un));"),
            "function");
}

TEST_F(DrivenProgram, ASecondLaunchHandsItsFilesToTheFirstWhichWaitsForThePage) {
  const fs::path first_dir = home_ / "first";
  const fs::path second_dir = home_ / "second";
  fs::create_directories(first_dir);
  fs::create_directories(second_dir);
  // Only the second launch's own directory holds the file its relative name names.
  write_file(second_dir / "report.xbri", "report");
  drive({"--resources", resource_dir().string(), "--origin", ""}, first_dir);
  test_support::XSession x(xvfb_->display());
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(main_window(x));
  x.take_focus();
  EXPECT_EQ(x.focused_title(), "test focus sink");

  const std::string refused = "could not open a file from the OS: INTERNAL_ERROR";
  auto launch = [&](std::vector<std::string> files) {
    std::vector<std::string> args = {"--resources", resource_dir().string(), "--origin", ""};
    args.insert(args.end(), files.begin(), files.end());
    auto second = start(e2e_program_path(), args, home_.path(), second_dir);
    const auto status = second->wait_exit();
    ASSERT_TRUE(status) << second->stderr_text();
    EXPECT_EQ(*status, (os::ExitStatus{0, 0})) << second->stderr_text();
  };
  launch({"report.xbri", "missing.xbri"});
  // The first instance comes forward.
  const auto by = std::chrono::steady_clock::now() + 20s;
  while (x.focused_title() != kTitle && std::chrono::steady_clock::now() < by) ::usleep(20000);
  EXPECT_EQ(x.focused_title(), kTitle);

#if QEN_EMBEDS_FIXTURE_UI
  // The tests' own page never reports ready by itself, so the test does it for the page.
  // The file waits for the page; its ready starts it (the jobs bridge refuses every job in this build,
  // which is how the start shows).
  EXPECT_EQ(driver_->stderr_count(refused), 0u);
  EXPECT_EQ(invoke("ui_ready", "{request: {}}"), (json{{"value", json::object()}}));
  EXPECT_TRUE(driver_->wait_stderr(refused)) << driver_->stderr_text();
  // A second ready starts nothing; files that come later start at once.
  EXPECT_EQ(invoke("ui_ready", "{request: {}}"), (json{{"value", json::object()}}));
  launch({(second_dir / "report.xbri").string()});
  const auto two_by = std::chrono::steady_clock::now() + 20s;
  while (driver_->stderr_count(refused) < 2 && std::chrono::steady_clock::now() < two_by) ::usleep(20000);
  EXPECT_EQ(driver_->stderr_count(refused), 2u) << driver_->stderr_text();

  // A new load of the page: files wait again for its own ready.
  reload();
  launch({"report.xbri"});
  EXPECT_EQ(driver_->stderr_count(refused), 2u);
  EXPECT_EQ(invoke("ui_ready", "{request: {}}"), (json{{"value", json::object()}}));
  const auto three_by = std::chrono::steady_clock::now() + 20s;
  while (driver_->stderr_count(refused) < 3 && std::chrono::steady_clock::now() < three_by) ::usleep(20000);
  EXPECT_EQ(driver_->stderr_count(refused), 3u) << driver_->stderr_text();
#else
  // The interface reports ready by itself once its subscriptions hold: the file starts then.
  EXPECT_TRUE(driver_->wait_stderr(refused)) << driver_->stderr_text();
#endif
}

}  // namespace
}  // namespace qen::desktop::testing
