// The web-view layer under a private X server, through its test program (the probe): IPC and
// permissions, events, child views and their placement on screen, schemes, navigation and new windows,
// dialogs, links, file drops, single instance and the application's end.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>

#include "tests/platform/webview/probe_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb/xvfb.h"

namespace qen::webview::testing {
namespace {

namespace fs = std::filesystem;
using test_support::capture_screen;
using test_support::XvfbServer;

// Colours are written as 0xRRGGBB, the form in which wait_colours compares and prints pixels.
// kViewerColour is the background that colour_page writes as #ff8000, so the two have to change
// together; kMainColour is what the screen tests expect wherever the main page shows.
constexpr std::uint32_t kMainColour = 0x204080;
constexpr std::uint32_t kViewerColour = 0xff8000;
constexpr const char* kViewerA = "0f8e1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";
constexpr const char* kViewerB = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";

// With no margin and the full height coloured, a point just inside the view's edge already shows
// the colour, which the placement tests sample. The word at the top left is drawn over it, so a
// sampled point has to miss its letters. The extra text goes into the body as raw HTML.
std::string colour_page(const std::string& extra = "") {
  return "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
         "<body style=\"margin:0;background:#ff8000;height:100vh\">viewer" +
         extra + "</body></html>";
}

// A 1x1 PNG.
const std::string kPng(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
    "c\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae"
    "B`\x82",
    67);

// Looks the name up with a default, so an object without "ev" is simply no match instead of an
// exception.
bool is_ev(const json& e, const std::string& ev) { return e.value("ev", "") == ev; }

// Each test gets a runtime, an X server and a home directory of its own and starts its probes with
// them. Tests talk to a probe in two ways: request() gives the answer to one operation, while
// wait_for() and count() look through the events it has sent, including those that came earlier.
class WebViewApp : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, so a body can rely on xvfb_ being set. TearDown
  // still runs after a skip and then finds no probes.
  void SetUp() override {
    auto x = XvfbServer::start();
    if (!x) GTEST_SKIP() << "no X server can be started: " << x.error();
    xvfb_.emplace(std::move(*x));
    fs::create_directories(home_ / "viewers");
  }
  // The probes go first, while the X server, the home directory and the runtime they use are still
  // there.
  void TearDown() override { probes_.clear(); }

  const std::string& display() const { return xvfb_->display(); }

  // A name may hold subdirectories, which are created on the way. The files are written in binary
  // mode so that the bytes of an image arrive unchanged. An empty map creates nothing, not even
  // the viewer's directory.
  void make_viewer(const std::string& id, const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) {
      const fs::path p = home_ / "viewers" / id / name;
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << content;
    }
  }

  // Starts a probe and waits until its main page has loaded.
  ProbeProcess& launch(std::vector<std::string> extra = {}, bool wait_ready = true) {
    std::vector<std::string> args{"--viewers", (home_ / "viewers").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // The vector holds pointers, so the reference returned here stays valid when a later launch
    // makes the vector grow.
    probes_.push_back(ProbeProcess::start(rt_, {args, probe_environment(display(), home_, xvfb_->session_bus()), home_}));
    ProbeProcess& p = *probes_.back();
    // Without the wait, a caller can watch a start that is meant to fail. The checks are EXPECT
    // because gtest's ASSERT macros return without a value, which a function that returns a
    // reference cannot do.
    if (wait_ready) {
      EXPECT_TRUE(p.wait_ev("ready")) << p.stderr_text();
      EXPECT_TRUE(main_loaded(p)) << p.stderr_text();
    }
    return p;
  }

  // An event that arrived before the call counts as well, so for a view that has loaded once this
  // returns at once. A test that reloads a page has to count the events instead, as the menu test
  // does.
  static bool loaded(ProbeProcess& p, const std::string& label) {
    return p
        .wait_for([&](const json& e) {
          return is_ev(e, "load") && e["label"] == label && e["stage"] == "finished";
        })
        .has_value();
  }
  static bool main_loaded(ProbeProcess& p) { return loaded(p, "main"); }

  static json eval(ProbeProcess& p, const std::string& label, const std::string& js) {
    return p.request({{"op", "eval"}, {"label", label}, {"js", js}});
  }

  // Runs `expr` (awaited) in a page and returns what it reported: {tag, value} or {tag, error}.
  static json page_value(ProbeProcess& p, const std::string& label, const std::string& tag,
                         const std::string& expr) {
    // The tag ties the report to this call. Since earlier events match too, a tag used twice in
    // one probe would find the first answer again, so loops number their tags.
    EXPECT_TRUE(eval(p, label, report_js(tag, expr))["ok"]);
    auto e = p.wait_for(reported(tag));
    if (!e) return json{{"missing", tag}};
    return (*e)["args"];
  }

  // The rectangle is x, y, width and height within the main window. A failed ASSERT leaves only
  // this helper, not the test that called it, so later failures in a test can follow from one
  // here. The label must not have loaded in this probe before, or the wait for its load proves
  // nothing.
  static void add_child(ProbeProcess& p, const std::string& label, const std::string& url,
                        std::vector<int> rect, bool bridge = true) {
    auto r = p.request({{"op", "child"}, {"label", label}, {"url", url}, {"rect", rect}, {"bridge", bridge}});
    ASSERT_TRUE(r["ok"]) << r.dump();
    ASSERT_TRUE(loaded(p, label));
  }

  // The dialog's state once it is up (it is created on the event-loop thread after the post); null when
  // none came.
  static json open_dialog(ProbeProcess& p) {
    json state;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Each pass is a request to the probe and back, which paces the loop without a sleep. A null
    // state means that the dialog is not up yet.
    while (state.is_null() && std::chrono::steady_clock::now() < deadline)
      state = p.request({{"op", "dialog-state"}})["value"];
    return state;
  }

  // Gives the screen position of the window with this title. Page coordinates are added to it:
  // with an origin of (40, 30), the page point (250, 250) is sampled or clicked at (290, 280).
  static std::pair<int, int> origin(ProbeProcess& p, const std::string& title = "probe main") {
    auto d = p.request({{"op", "describe"}, {"window", title}});
    return {d["value"]["origin"][0], d["value"]["origin"][1]};
  }

  // Polls the screen until every point shows its colour; the last screenshot's colours on failure.
  std::string wait_colours(const std::vector<std::tuple<int, int, std::uint32_t>>& points) {
    // The screen can lag behind the answer to a request, so one screenshot might be too early; the
    // loop takes new ones for up to 20 seconds. The result is empty on success, and a failed
    // capture ends the wait at once with its own text.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      auto shot = capture_screen(display());
      if (!shot) return shot.error();
      bool all = true;
      last.clear();
      for (const auto& [x, y, colour] : points) {
        // The longest text is 35 characters, with two numbers of 11 characters and eight
        // hexadecimal digits, so it fits together with its end mark.
        char buf[64];
        std::snprintf(buf, sizeof buf, "(%d,%d)=%06x ", x, y, shot->pixel(x, y));
        last += buf;
        all = all && shot->pixel(x, y) == colour;
      }
      if (all) return {};
    }
    return "screen shows " + last;
  }

  // Members are destroyed in reverse order, so the runtime, on which the probes are started, goes
  // last.
  runtime::Runtime rt_{2};
  std::optional<XvfbServer> xvfb_;
  // Short: the single-instance socket lies below it and socket paths are limited to 107 bytes.
  test_support::TempDir home_dir_{"qen-wv"};
  // Taken from home_dir_, which therefore has to be declared before it.
  fs::path home_ = home_dir_.path();
  std::vector<std::unique_ptr<ProbeProcess>> probes_;
};

// ---------------------------------------------------------------------------------------------------
// IPC

TEST_F(WebViewApp, CommandsAnswerThePagesPromise) {
  auto& p = launch();
  // args is JavaScript source that is pasted into the call, not JSON. That allows unquoted keys
  // and the word undefined, which the second echo case expects to arrive as an empty object.
  struct Case {
    const char* command;
    const char* args;
    json expected;  // {value: ...} or {error: ...}
  };
  const std::vector<Case> cases = {
      {"echo",
       R"({a: [1, 'x'], q: '"<\/script>\u2028é'})",
       {{"value", {{"a", {1, "x"}}, {"q", "\"</script>\u2028é"}}}}},
      {"echo", "undefined", {{"value", json::object()}}},
      {"fail", "{}", {{"error", {{"code", "INTERNAL_ERROR"}, {"params", json::object()}}}}},
      {"silent", "{}", {{"error", "the command ended without an answer"}}},
      // A name that is no command is unknown before it is refused, also when it differs from one only in
      // letter case or by a blank; a command without a grant is refused.
      {"nope", "{}", {{"error", "command nope not found"}}},
      {"Echo", "{}", {{"error", "command Echo not found"}}},
      {"echo ", "{}", {{"error", "command echo  not found"}}},
      {"secret", "{}", {{"error", "Command secret not allowed by ACL"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string tag = "case-" + std::to_string(n++);
    json got = page_value(p, "main", tag,
                          "window.__qen_ipc.invoke('" + std::string(c.command) + "', " + c.args + ")");
    // The tag is the test's own addition to the report. Without it the rest is compared whole,
    // which also catches an answer that holds more than the expected value or error.
    got.erase("tag");
    EXPECT_EQ(got, c.expected) << c.command << " " << c.args;
  }
  // A command without a grant never reaches its handler.
  EXPECT_EQ(p.count([](const json& e) { return is_ev(e, "command") && e["name"] == "secret"; }), 0u);
  // The handler saw who called it.
  auto echo = p.wait_for([](const json& e) { return is_ev(e, "command") && e["name"] == "echo"; });
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["label"], "main");
  EXPECT_EQ((*echo)["window"], "main");
  EXPECT_EQ((*echo)["url"], "app://main/index.html");
}

TEST_F(WebViewApp, CallsFromViewsWithoutAGrantAreRefusedBeforeTheyRun) {
  make_viewer(kViewerA, {{"index.html", colour_page()}});
  auto& p = launch();
  const std::string viewer = std::string("viewer-") + kViewerA;
  // A viewer lying over the main window: its window is "main", but the grant names the web view.
  add_child(p, viewer, std::string("qen://") + kViewerA + "/index.html", {100, 100, 200, 150});
  json got = page_value(p, viewer, "from-viewer", "window.__qen_ipc.invoke('echo', {})");
  EXPECT_EQ(got["error"], "Command echo not allowed by ACL");
  EXPECT_EQ(p.count([&](const json& e) { return is_ev(e, "command") && e["name"] == "echo"; }), 0u);

  // A page not served by the application's schemes is remote: local grants do not admit it, a remote
  // grant whose pattern matches its URL does.
  const fs::path remote = home_ / "remote-ok" / "page.html";
  fs::create_directories(remote.parent_path());
  std::ofstream(remote) << "<!doctype html><html><body>remote</body></html>";
  add_child(p, "remote", "file://" + remote.string(), {400, 100, 200, 150});
  // Nothing the page could report through is granted to it but the remote command.
  ASSERT_TRUE(
      eval(p, "remote",
           "window.__qen_ipc.invoke('echo', {}).then(() => 'ran', (e) => e)"
           ".then((echo) => window.__qen_ipc.invoke('remote-echo', {from: location.protocol, echo}))")["ok"]);
  // The refusal of echo becomes the value of the chain's first step and is passed on as an
  // argument of remote-echo. One event so carries both results: the refused call in "echo" and the
  // page's own protocol in "from".
  auto remote_call =
      p.wait_for([](const json& e) { return is_ev(e, "command") && e["name"] == "remote-echo"; });
  ASSERT_TRUE(remote_call);
  EXPECT_EQ((*remote_call)["args"], (json{{"from", "file:"}, {"echo", "Command echo not allowed by ACL"}}));
  EXPECT_EQ((*remote_call)["label"], "remote");
}

TEST_F(WebViewApp, AViewWithoutTheBridgeHasNoneAndWhatItPostsIsStillChecked) {
  make_viewer(kViewerA, {{"index.html", colour_page()}});
  auto& p = launch();
  const std::string viewer = std::string("viewer-") + kViewerA;
  add_child(p, viewer, std::string("qen://") + kViewerA + "/index.html", {100, 100, 200, 150}, false);
  // The page posts to the message handler itself; "report" is granted to every view.
  ASSERT_TRUE(eval(p, viewer,
                   "const h = window.webkit.messageHandlers.qen;"
                   "h.postMessage({cmd: 'echo', args: {}}).then((echo) => h.postMessage({cmd: 'report', "
                   "args: {tag: 'no-bridge', value: {bridge: typeof window.__qen_ipc, echo}}}));")["ok"]);
  auto got = p.wait_for(reported("no-bridge"));
  ASSERT_TRUE(got);
  // Posted without the bridge, a refused call resolves with an object that holds the text under
  // "err". The bridge's invoke rejects with the bare text instead, which is why other tests look
  // for it under "error".
  EXPECT_EQ((*got)["args"]["value"], (json{{"bridge", "undefined"}, {"echo", {{"err", "Command echo not allowed by ACL"}}}}));
  EXPECT_EQ(p.count([&](const json& e) { return is_ev(e, "command") && e["name"] == "echo"; }), 0u);
}

// ---------------------------------------------------------------------------------------------------
// The layer's own commands

TEST_F(WebViewApp, TheVersionAndThemeCommandsAnswerTheMainPage) {
  make_viewer(kViewerA, {{"index.html", colour_page()}});
  auto& p = launch();
  EXPECT_EQ(page_value(p, "main", "version", "window.__qen_ipc.invoke('plugin:app|version', {})")["value"], "0.1.12");
  // Read before the first change, because the case with null has to bring exactly this setting
  // back.
  const bool system_dark = p.request({{"op", "theme-state"}})["value"]["prefer_dark"];
  struct Case {
    std::string args;
    json answer;  // {value} or {error}
    bool dark;    // the toolkit's setting afterwards
  };
  // The order matters. Dark, light, dark makes the setting change whatever it was at the start,
  // null then gives up the override, and the two invalid themes must leave that result alone. With
  // a light system the settings are true, false, true, false, false, false.
  const std::vector<Case> cases = {
      {"{theme: 'dark'}", {{"value", nullptr}}, true},
      {"{theme: 'light'}", {{"value", nullptr}}, false},
      {"{theme: 'dark'}", {{"value", nullptr}}, true},
      {"{theme: null}", {{"value", nullptr}}, system_dark},
      {"{theme: 'blue'}", {{"error", "invalid arguments: the theme is not \"light\", \"dark\" or null"}}, system_dark},
      {"{theme: 1}", {{"error", "invalid arguments: the theme is not \"light\", \"dark\" or null"}}, system_dark},
  };
  int n = 0;
  for (const auto& c : cases) {
    // n numbers the theme and the scheme reports together, so no tag comes twice however often the
    // loop below polls. The first case sends theme-0 and then scheme-1.
    json got = page_value(p, "main", "theme-" + std::to_string(n++),
                          "window.__qen_ipc.invoke('plugin:window|set_theme', " + c.args + ")");
    got.erase("tag");
    EXPECT_EQ(got, c.answer) << c.args;
    EXPECT_EQ(p.request({{"op", "theme-state"}})["value"]["prefer_dark"], c.dark) << c.args;
    // The page sees the theme as its preferred colour scheme.
    json scheme;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      scheme = page_value(p, "main", "scheme-" + std::to_string(n++),
                          "matchMedia('(prefers-color-scheme: dark)').matches")["value"];
      if (scheme == c.dark) break;
    }
    EXPECT_EQ(scheme, c.dark) << c.args;
  }
  // Granted to the main page only.
  const std::string viewer = std::string("viewer-") + kViewerA;
  add_child(p, viewer, std::string("qen://") + kViewerA + "/index.html", {100, 100, 200, 150});
  for (const std::string cmd : {"plugin:app|version", "plugin:window|set_theme", "plugin:menu|new"})
    EXPECT_EQ(page_value(p, viewer, "viewer-" + cmd, "window.__qen_ipc.invoke('" + cmd + "', {theme: 'dark'})")["error"],
              "Command " + cmd + " not allowed by ACL");
  // One capital letter makes this an unknown name, so even the main page gets "not found" and not
  // a refusal.
  EXPECT_EQ(page_value(p, "main", "unknown", "window.__qen_ipc.invoke('plugin:app|Version', {})")["error"],
            "command plugin:app|Version not found");
}

TEST_F(WebViewApp, APopUpMenuAnswersWithTheChosenItemOrNull) {
  auto& p = launch();
  json made = page_value(p, "main", "menu-new",
                         "window.__qen_ipc.invoke('plugin:menu|new', {items: [{id: 'copy', text: 'Copy the link'}, "
                         "{id: 'open', text: 'Open in the browser'}]})");
  ASSERT_TRUE(made["value"].contains("rid")) << made.dump();
  const int rid = made["value"]["rid"];
  const auto [ox, oy] = origin(p);
  test_support::XPointer pointer(display());
  ASSERT_TRUE(pointer.ok());

  // popup settles only once an item is chosen or the menu is dismissed, so page_value, which waits
  // for the answer, would block before the test could click. The call is started with eval and
  // reports under the tag later; meanwhile the lambda asks for the items until both are there.
  auto open_menu = [&](const std::string& tag) {
    pointer.move(ox + 300, oy + 200);
    EXPECT_TRUE(eval(p, "main",
                     "window.__qen_ipc.invoke('plugin:menu|popup', {rid: " + std::to_string(rid) +
                         "}).then((v) => window.__qen_ipc.invoke('report', {tag: '" + tag + "', value: v}))")["ok"]);
    json items;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && items.size() < 2)
      items = p.request({{"op", "menu-items"}})["value"];
    return items;
  };
  json items = open_menu("menu-1");
  ASSERT_EQ(items.size(), 2u) << items.dump();
  EXPECT_EQ(items[0]["label"], "Copy the link");
  EXPECT_EQ(items[1]["label"], "Open in the browser");
  // The rectangle is in screen coordinates as x, y, width and height, and the click goes to its
  // middle. For {300, 230, 180, 24} that is (390, 242).
  const json r = items[1]["rect"];
  pointer.click(r[0].get<int>() + r[2].get<int>() / 2, r[1].get<int>() + r[3].get<int>() / 2);
  auto chosen = p.wait_for(reported("menu-1"));
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)["args"]["value"], (json{{"id", "open"}}));

  // A click beside the menu dismisses it.
  ASSERT_EQ(open_menu("menu-2").size(), 2u);
  pointer.click(ox + 900, oy + 600);
  auto dismissed = p.wait_for(reported("menu-2"));
  ASSERT_TRUE(dismissed);
  EXPECT_EQ((*dismissed)["args"]["value"], (json{{"id", nullptr}}));

  struct Case {
    std::string args;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"{rid: 999}", "the menu does not exist"},
                                         {"{rid: 'x'}", "the menu does not exist"},
                                         {"{}", "the menu does not exist"}})
    EXPECT_EQ(page_value(p, "main", "bad-popup", "window.__qen_ipc.invoke('plugin:menu|popup', " + c.args + ")")["error"],
              c.error);
  EXPECT_EQ(page_value(p, "main", "bad-new", "window.__qen_ipc.invoke('plugin:menu|new', {items: [{id: 1}]})")["error"],
            "invalid arguments: the items are not a list of {id, text}");
  // A new document drops the page's menus.
  auto main_loads = [&] {
    return p.count([](const json& e) { return is_ev(e, "load") && e["label"] == "main" && e["stage"] == "finished"; });
  };
  // Taken before the reload, since the finished load from the start stays among the events.
  // Waiting for just another such event would succeed at once with the old one.
  const auto loads_before = main_loads();
  ASSERT_TRUE(eval(p, "main", "location.reload()")["ok"]);
  // Waiting for an event that is not expected to come serves as a pause of 50 ms between two looks
  // at the count.
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       main_loads() == loads_before && std::chrono::steady_clock::now() < deadline;)
    p.wait_ev("never", 50ms);
  ASSERT_GT(main_loads(), loads_before);
  EXPECT_EQ(page_value(p, "main", "after-reload",
                       "window.__qen_ipc.invoke('plugin:menu|popup', {rid: " + std::to_string(rid) + "})")["error"],
            "the menu does not exist");
}

// ---------------------------------------------------------------------------------------------------
// Events

TEST_F(WebViewApp, EventsReachOnlyTheirLabelledView) {
  auto& p = launch();
  add_child(p, "side", "app://main/side.html", {600, 400, 200, 100});
  // The report comes after listen has settled, so both pages are subscribed before the first event
  // is emitted.
  for (const std::string label : {"main", "side"}) {
    json got =
        page_value(p, label, "listening-" + label,
                   "window.__qen_ipc.listen('ping', (m) => window.__qen_ipc.invoke('report', {tag: 'got-" +
                       label + "', value: m})).then(() => true)");
    ASSERT_EQ(got["value"], true) << got.dump();
  }
  // If this payload were pasted into a script unescaped, its quotes would end the string early and
  // the rest could run as code. Comparing the received value with it whole shows that it arrives
  // as data.
  const json tricky = {{"n", 1}, {"text", "q\"</script>\u2028é'); alert(1); ('"}};
  auto got_on = [&](const std::string& label, int n) {
    return p.wait_for([=](const json& e) {
      return reported("got-" + label)(e) && e["args"]["value"]["n"] == n;
    });
  };
  ASSERT_TRUE(p.request({{"op", "emit"}, {"label", "side"}, {"event", "ping"}, {"payload", tricky}})["ok"]);
  auto first = got_on("side", 1);
  ASSERT_TRUE(first);
  // The handler receives the payload itself.
  EXPECT_EQ((*first)["args"]["value"], tricky);
  ASSERT_TRUE(
      p.request({{"op", "emit"}, {"label", "main"}, {"event", "ping"}, {"payload", {{"n", 2}}}})["ok"]);
  ASSERT_TRUE(got_on("main", 2));
  ASSERT_TRUE(
      p.request({{"op", "emit"}, {"label", "side"}, {"event", "ping"}, {"payload", {{"n", 3}}}})["ok"]);
  ASSERT_TRUE(got_on("side", 3));
  // Each view's page sees its events in order, so nothing else can still be on its way.
  EXPECT_EQ(p.count(reported("got-main")), 1u);
  // The three pings were n=1 and n=3 for "side" and n=2 for "main", which gives one report on main
  // and two on side. A broadcast would give three on each.
  EXPECT_EQ(p.count(reported("got-side")), 2u);

  // An unsubscribed listener hears nothing more; events of other names do not reach a listener.
  json un =
      page_value(p, "main", "unlistened",
                 "window.__qen_ipc.listen('pong', () => window.__qen_ipc.invoke('report', {tag: 'pong'}))"
                 ".then((un) => un()).then(() => true)");
  ASSERT_EQ(un["value"], true);
  ASSERT_TRUE(p.request({{"op", "emit"}, {"label", "main"}, {"event", "pong"}, {"payload", nullptr}})["ok"]);
  // This ping follows the pong to the same view and serves as a marker. Events arrive in order, so
  // once n=4 is reported a pong report would have been there too, and the count of 0 below is
  // final.
  ASSERT_TRUE(
      p.request({{"op", "emit"}, {"label", "main"}, {"event", "ping"}, {"payload", {{"n", 4}}}})["ok"]);
  ASSERT_TRUE(got_on("main", 4));
  EXPECT_EQ(p.count(reported("pong")), 0u);
}

// ---------------------------------------------------------------------------------------------------
// Child views

TEST_F(WebViewApp, ChildViewShowsItsSchemePageInItsRectangle) {
  make_viewer(kViewerA, {{"index.html", colour_page()}});
  auto& p = launch();
  const std::string viewer = std::string("viewer-") + kViewerA;
  add_child(p, viewer, std::string("qen://") + kViewerA + "/index.html", {100, 150, 300, 200});
  const auto [ox, oy] = origin(p);
  ASSERT_GE(ox, 0);
  // The view covers x 100 to 400 and y 150 to 350. The points (105, 155) and (395, 345) lie 5
  // pixels inside opposite corners, (95, 250) lies 5 pixels to its left and (250, 355) 5 pixels
  // below it, so a shift of more than that is noticed.
  std::string failed = wait_colours({{ox + 250, oy + 250, kViewerColour},
                                     {ox + 105, oy + 155, kViewerColour},
                                     {ox + 395, oy + 345, kViewerColour},
                                     {ox + 95, oy + 250, kMainColour},
                                     {ox + 250, oy + 355, kMainColour},
                                     {ox + 700, oy + 600, kMainColour}});
  EXPECT_EQ(failed, "");

  // Moved and resized, it leaves no stale picture behind; hidden, the page below shows again.
  ASSERT_TRUE(p.request({{"op", "bounds"}, {"label", viewer}, {"rect", {500, 300, 200, 100}}})["ok"]);
  // The new rectangle has its middle at (600, 350). The middle of the old one, (250, 250), lies
  // outside it and must show the main page again.
  failed = wait_colours({{ox + 600, oy + 350, kViewerColour}, {ox + 250, oy + 250, kMainColour}});
  EXPECT_EQ(failed, "");
  auto d = p.request({{"op", "describe"}, {"label", viewer}});
  EXPECT_EQ(d["value"]["view"]["bounds"], (json{500, 300, 200, 100}));
  EXPECT_EQ(d["value"]["view"]["window"], "main");
  ASSERT_TRUE(p.request({{"op", "hide"}, {"label", viewer}})["ok"]);
  EXPECT_EQ(wait_colours({{ox + 600, oy + 350, kMainColour}}), "");
  // No rectangle is sent, so the view has to come back where it was before it was hidden.
  ASSERT_TRUE(p.request({{"op", "show"}, {"label", viewer}})["ok"]);
  EXPECT_EQ(wait_colours({{ox + 600, oy + 350, kViewerColour}}), "");
}

TEST_F(WebViewApp, DetachedViewKeepsItsPageAndTheMainWindowEndsTheApp) {
  make_viewer(kViewerA, {{"index.html", colour_page()}});
  auto& p = launch();
  const std::string viewer = std::string("viewer-") + kViewerA;
  add_child(p, viewer, std::string("qen://") + kViewerA + "/index.html", {100, 150, 300, 200});
  // The mark lives in the page's global object, which a reload would throw away, so it can be
  // looked for again after the detach.
  ASSERT_EQ(page_value(p, viewer, "marked", "window.__mark = 42")["value"], 42);

  ASSERT_TRUE(p.request({{"op", "detach"}, {"label", viewer}})["ok"]);
  auto d = p.request({{"op", "describe"}, {"label", viewer}, {"window", "probe " + viewer}});
  EXPECT_EQ(d["value"]["windows"]["main"]["webviews"], (json{"main"}));
  EXPECT_EQ(d["value"]["windows"][viewer]["webviews"], (json{viewer}));
  EXPECT_EQ(d["value"]["view"]["window"], viewer);
  // The same document, not a reload.
  EXPECT_EQ(page_value(p, viewer, "after", "window.__mark")["value"], 42);
  EXPECT_EQ(p.count([&](const json& e) {
    return is_ev(e, "load") && e["label"] == viewer && e["stage"] == "started";
  }),
            1u);
  // It fills its own window.
  const auto [vx, vy] = origin(p, "probe " + viewer);
  // The far point needs a window more than 630 pixels wide and 470 high, and the view stretched
  // over it instead of keeping its 300 by 200.
  EXPECT_EQ(wait_colours({{vx + 5, vy + 5, kViewerColour}, {vx + 630, vy + 470, kViewerColour}}), "");

  // Closing the main window ends the application with 0, the detached window notwithstanding.
  ASSERT_TRUE(p.request({{"op", "close-window"}, {"label", "main"}})["ok"]);
  // Events received before the exit can still be read afterwards, so the check for the destroyed
  // window may come last.
  auto status = p.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (os::ExitStatus{0, 0})) << p.stderr_text();
  EXPECT_TRUE(p.wait_for(
      [](const json& e) { return is_ev(e, "window") && e["label"] == "main" && e["event"] == "destroyed"; }));
}

TEST_F(WebViewApp, FocusMovesBetweenTheMainViewAndAChild) {
  auto& p = launch();
  add_child(p, "side", "app://main/side.html", {600, 400, 200, 100});
  auto focused = [&](const std::string& label, const std::string& tag) {
    return page_value(p, label, tag, "document.hasFocus()")["value"];
  };
  int round = 0;  // every report needs a tag of its own
  for (const std::string target : {"side", "main", "side"}) {
    ASSERT_TRUE(p.request({{"op", "focus"}, {"label", target}})["ok"]);
    const std::string other = target == "side" ? "main" : "side";
    // Focus moves on the event loop; poll until both pages agree.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    json mine, theirs;
    // The two pages are asked one after the other and can disagree while the focus is on its way,
    // so both answers have to fit in the same round. The body runs before the time is checked, so
    // both values are set when they are compared below.
    do {
      ++round;
      mine = focused(target, "focus-" + std::to_string(round));
      theirs = focused(other, "other-" + std::to_string(round));
    } while (std::chrono::steady_clock::now() < deadline && !(mine == true && theirs == false));
    EXPECT_EQ(mine, true) << target;
    EXPECT_EQ(theirs, false) << target;
  }
}

TEST_F(WebViewApp, ClosedChildViewIsGoneAndItsLabelFree) {
  auto& p = launch();
  add_child(p, "side", "app://main/side.html", {600, 400, 200, 100});
  ASSERT_TRUE(p.request({{"op", "close-view"}, {"label", "side"}})["ok"]);
  auto d = p.request({{"op", "describe"}, {"label", "side"}});
  EXPECT_EQ(d["value"]["windows"]["main"]["webviews"], (json{"main"}));
  EXPECT_FALSE(d["value"].contains("view"));
  EXPECT_FALSE(p.request({{"op", "bounds"}, {"label", "side"}, {"rect", {0, 0, 10, 10}}})["ok"]);
  // The first call must succeed because closing gave the label back. The second, identical call
  // finds it taken again and gets the text of the error in "value".
  auto again = p.request(
      {{"op", "child"}, {"label", "side"}, {"url", "app://main/side.html"}, {"rect", {1, 1, 50, 50}}});
  EXPECT_TRUE(again["ok"]) << again.dump();
  auto twice = p.request(
      {{"op", "child"}, {"label", "side"}, {"url", "app://main/side.html"}, {"rect", {1, 1, 50, 50}}});
  EXPECT_EQ(twice["value"], "a window or web view with this label exists already");
}

// ---------------------------------------------------------------------------------------------------
// Schemes

TEST_F(WebViewApp, SchemeRequestsAreServedOffTheEventLoopThread) {
  auto& p = launch();
  // Started with eval, since page_value would wait for an answer that comes only after
  // release-slow.
  ASSERT_TRUE(eval(p, "main", report_js("slow", "fetch('/slow').then((r) => r.text())"))["ok"]);
  ASSERT_TRUE(p.wait_for([](const json& e) { return is_ev(e, "scheme") && e["url"] == "app://main/slow"; }));
  // While that request is held on the pool, the page and its commands go on.
  EXPECT_EQ(page_value(p, "main", "meanwhile", "window.__qen_ipc.invoke('echo', {x: 1})")["value"],
            (json{{"x", 1}}));
  // Read before the release, this shows that the fetch was still waiting when echo was answered.
  // Otherwise the test would prove nothing about the two running side by side.
  EXPECT_EQ(p.count(reported("slow")), 0u);
  ASSERT_TRUE(p.request({{"op", "release-slow"}})["ok"]);
  auto slow = p.wait_for(reported("slow"));
  ASSERT_TRUE(slow);
  EXPECT_EQ((*slow)["args"]["value"], "slow");
  const auto scheme_events = p.count([](const json& e) { return is_ev(e, "scheme"); });
  EXPECT_GE(scheme_events, 3u);  // the page, its script and the slow request
  // A scheme event without "ui_thread" counts as one from the event-loop thread, so a field that
  // goes missing fails the test instead of passing it.
  EXPECT_EQ(p.count([](const json& e) { return is_ev(e, "scheme") && e.value("ui_thread", true); }), 0u);
}

TEST_F(WebViewApp, SchemeResponsesCarryStatusHeadersAndTheirPolicy) {
  auto& p = launch();
  json got =
      page_value(p, "main", "headers",
                 "fetch('/index.html').then((r) => ({status: r.status, type: r.headers.get('content-type'), "
                 "nosniff: r.headers.get('x-content-type-options'), "
                 "policy: r.headers.get('content-security-policy') !== null}))");
  EXPECT_EQ(
      got["value"],
      (json{
          {"status", 200}, {"type", "text/html; charset=utf-8"}, {"nosniff", "nosniff"}, {"policy", true}}));
  EXPECT_EQ(page_value(p, "main", "missing", "fetch('/missing').then((r) => r.status)")["value"], 404);
  // The page's script came with nosniff and its type in the header map, so it ran.
  EXPECT_EQ(page_value(p, "main", "script", "window.__main_js === true")["value"], true);
  // The policy of the response is in force: no eval, no outside image.
  EXPECT_EQ(
      page_value(p, "main", "eval",
                 "(() => { try { eval('1'); return 'ran'; } catch (e) { return e.name; } })()")["value"],
      "EvalError");
  EXPECT_EQ(page_value(p, "main", "image",
                       "new Promise((ok) => { const i = new Image(); i.onload = () => ok('loaded'); "
                       "i.onerror = () => ok('blocked'); i.src = 'https://example.test/x.png'; })")["value"],
            "blocked");
  // The start-up scripts of the view ran before the page's, once in the top frame.
  EXPECT_EQ(page_value(p, "main", "init", "window.__probe_init")["value"], 1);
}

TEST_F(WebViewApp, ViewerPagesReachOnlyTheirOwnFiles) {
  make_viewer(kViewerA, {{"index.html", colour_page()}, {"own.json", "{}"}, {"own.png", kPng}});
  make_viewer(kViewerB, {{"index.html", colour_page()},
                         {"data.json", "{\"secret\":1}"},
                         {"pic.png", kPng},
                         {"code.js", "window.__b_ran = true;"}});
  auto& p = launch();  // no viewer policy: the scheme handler alone must keep the viewers apart
  const std::string a = kViewerA, b = kViewerB;
  const std::string viewer = "viewer-" + a;
  add_child(p, viewer, "qen://" + a + "/index.html", {100, 150, 300, 200});
  // Gives a script expression whose promise resolves on success and on failure, so that one
  // refused load does not end the async function around it. The element has to be added to the
  // document because a script element is loaded only then.
  auto element = [](const std::string& tag, const std::string& src) {
    return "new Promise((ok) => { const e = document.createElement('" + tag +
           "'); e.onload = () => ok('loaded'); "
           "e.onerror = () => ok('error'); e.src = '" +
           src + "'; document.body.appendChild(e); })";
  };
  // The loads run one after the other, and ranB is read last, after the foreign script has had its
  // chance to run. Both ends of the cross fetch become text: a rejection gives "failed", an answer
  // gives "status " and the number.
  json got = page_value(p, viewer, "reach",
                        "(async () => ({ownFetch: await fetch('qen://" + a +
                            "/own.json').then((r) => r.status), "
                            "crossFetch: await fetch('qen://" +
                            b +
                            "/data.json').then((r) => 'status ' + r.status, () => 'failed'), "
                            "ownImage: await " +
                            element("img", "qen://" + a + "/own.png") +
                            ", "
                            "crossImage: await " +
                            element("img", "qen://" + b + "/pic.png") +
                            ", "
                            "crossScript: await " +
                            element("script", "qen://" + b + "/code.js") +
                            ", "
                            "ranB: window.__b_ran === true}))()");
  EXPECT_EQ(got["value"], (json{{"ownFetch", 200},
                                {"crossFetch", "failed"},
                                {"ownImage", "loaded"},
                                {"crossImage", "error"},
                                {"crossScript", "error"},
                                {"ranB", false}}));
  // Those requests reached the handler as the viewer's own and were answered 404.
  EXPECT_GE(p.count([&](const json& e) {
    // The image and the script make two such requests, the least that is asked for here; whether
    // the fetch gets as far as the handler is left open.
    return is_ev(e, "scheme") && e["label"] == viewer && e.value("url", "").starts_with("qen://" + b) &&
           e["status"] == 404;
  }),
            2u);
}

// ---------------------------------------------------------------------------------------------------
// Navigation and new windows

TEST_F(WebViewApp, NewWindowsAreNeverOpened) {
  make_viewer(
      kViewerA,
      {{"index.html", colour_page("<a id=\"x\" target=\"_blank\" href=\"https://example.test/\">x</a>")}});
  auto& p = launch();
  const std::string viewer = std::string("viewer-") + kViewerA;
  add_child(p, viewer, std::string("qen://") + kViewerA + "/index.html", {100, 150, 300, 200});
  EXPECT_EQ(page_value(p, "main", "open", "window.open('app://main/side.html') === null")["value"], true);
  ASSERT_TRUE(eval(p, "main", "document.getElementById('blank').click()")["ok"]);
  ASSERT_TRUE(eval(p, viewer, "document.getElementById('x').click()")["ok"]);
  EXPECT_EQ(
      page_value(p, viewer, "viewer-open", "window.open('https://example.test/popup') === null")["value"],
      true);
  auto told = [&](const std::string& label, const std::string& url) {
    return p.wait_for(
        [=](const json& e) { return is_ev(e, "new-window") && e["label"] == label && e["url"] == url; });
  };
  EXPECT_TRUE(told("main", "app://main/side.html"));
  EXPECT_TRUE(told("main", "app://main/other.html"));
  EXPECT_TRUE(told(viewer, "https://example.test/"));
  EXPECT_TRUE(told(viewer, "https://example.test/popup"));
  auto d = p.request({{"op", "describe"}});
  EXPECT_EQ(d["value"]["windows"].size(), 1u);
  EXPECT_EQ(d["value"]["windows"]["main"]["webviews"], (json{"main", viewer}));
}

TEST_F(WebViewApp, RefusedNavigationLeavesThePage) {
  make_viewer(kViewerA, {{"index.html", colour_page()}});
  auto& p = launch();
  const std::string viewer = std::string("viewer-") + kViewerA;
  const std::string start = std::string("qen://") + kViewerA + "/index.html";
  add_child(p, viewer, start, {100, 150, 300, 200});
  ASSERT_TRUE(eval(p, viewer, "location.href = 'https://example.test/away'")["ok"]);
  // The refusal has to be waited for: asked too early, the page would give its old address simply
  // because nothing had been decided yet.
  ASSERT_TRUE(p.wait_for([&](const json& e) {
    return is_ev(e, "navigation") && e["label"] == viewer && e["url"] == "https://example.test/away" &&
           e["allowed"] == false;
  }));
  EXPECT_EQ(page_value(p, viewer, "where", "location.href")["value"], start);
}

// ---------------------------------------------------------------------------------------------------
// Dialogs

TEST_F(WebViewApp, MessageDialogAnswerReachesTheWaitingTask) {
  auto& p = launch();
  struct Case {
    json respond;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {{{"op", "dialog-respond"}, {"accept", true}}, "confirmed"},
      {{{"op", "dialog-respond"}, {"accept", false}}, "cancelled"},
      {{{"op", "dialog-respond"}, {"destroy", true}}, "no-answer"},
  };
  for (const auto& c : cases) {
    auto start = p.request({{"op", "message-dialog"},
                            {"owner", "main"},
                            {"title", "Open link?"},
                            {"message", "It goes to example.test"},
                            {"confirm", "Open in browser"},
                            {"cancel", "Cancel"}});
    // The request returns with an id while the dialog is still open, and the answer follows as an
    // event. Matching the id below matters because the answers of earlier rounds remain among the
    // events.
    const int id = start["id"];
    const json state = open_dialog(p);
    ASSERT_FALSE(state.is_null());
    EXPECT_EQ(state["title"], "Open link?");
    EXPECT_EQ(state["buttons"], (json{"Cancel", "Open in browser"}));
    EXPECT_TRUE(state["transient"]);
    EXPECT_TRUE(state["modal"]);
    ASSERT_TRUE(p.request(c.respond)["ok"]);
    auto answer = p.wait_for([id](const json& e) { return is_ev(e, "dialog-answer") && e["id"] == id; });
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["answer"], c.answer);
    EXPECT_EQ((*answer)["ui_thread"], false);
  }
}

TEST_F(WebViewApp, FileDialogGivesTheChosenPathOrNothing) {
  auto& p = launch();
  const fs::path file = home_ / "report.xbri";
  std::ofstream(file) << "x";
  for (const bool accept : {true, false}) {
    auto start = p.request({{"op", "open-dialog"}, {"owner", "main"}, {"title", "Choose report"}});
    const int id = start["id"];
    const json state = open_dialog(p);
    ASSERT_FALSE(state.is_null());
    EXPECT_EQ(state["title"], "Choose report");
    EXPECT_TRUE(state["transient"]);
    // Select the file, as a user would, and wait until the chooser shows it selected.
    ASSERT_TRUE(p.request({{"op", "dialog-respond"}, {"select", file.string()}})["ok"]);
    // The selection may take effect later than the request for it is answered. An empty body is
    // enough, since each pass waits for a reply from the probe.
    const auto selected_by = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < selected_by &&
           p.request({{"op", "dialog-state"}})["value"]["filename"] != file.string()) {
    }
    ASSERT_TRUE(p.request({{"op", "dialog-respond"}, {"accept", accept}})["ok"]);
    auto answer = p.wait_for([id](const json& e) { return is_ev(e, "dialog-answer") && e["id"] == id; });
    ASSERT_TRUE(answer);
    // The file is selected in both rounds, so the second shows that cancelling gives null even
    // with a selection.
    EXPECT_EQ((*answer)["answer"], accept ? json(file.string()) : json(nullptr));
  }
}

// ---------------------------------------------------------------------------------------------------
// Links

TEST_F(WebViewApp, LinksOpenWithTheDesktopsHandlerWithoutAShell) {
  // The desktop's browser for https is the probe itself, recording the address it was given.
  const fs::path record = home_ / "opened.txt";
  fs::create_directories(home_ / "data" / "applications");
  fs::create_directories(home_ / "config");
  // The Exec entry ends in %u, which the desktop replaces with the address, so the program started
  // as the browser gets it after --record-open and the file to write.
  std::ofstream(home_ / "data" / "applications" / "probe-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Probe browser\nExec=" << probe_path().string()
      << " --record-open " << record.string() << " %u\n";
  std::ofstream(home_ / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=probe-browser.desktop\n";
  auto& p = launch();
  // Wrapped in single quotes for a shell, the address would end at its own quote and touch pwned
  // would run, leaving that file in home_, the probe's working directory. Pasted in bare, the &
  // and the $( ) would be acted upon and the recorded line would differ.
  const std::string uri = "https://example.test/a?b=$(touch%20pwned)&c=';touch pwned;'";
  auto r = p.request({{"op", "open-uri"}, {"uri", uri}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && line.empty()) {
    std::ifstream in(record);
    std::getline(in, line);
  }
  EXPECT_EQ(line, uri);
  EXPECT_FALSE(fs::exists(home_ / "pwned"));
  auto bad = p.request({{"op", "open-uri"}, {"uri", "nohandler-scheme:x"}});
  EXPECT_FALSE(bad["ok"]);
  EXPECT_TRUE(bad["value"].get<std::string>().starts_with("could not open the address")) << bad.dump();
}

// ---------------------------------------------------------------------------------------------------
// Pointer input and file drops

TEST_F(WebViewApp, ClicksReachThePageThroughTheChildLayerAndTheChildItself) {
  make_viewer(kViewerA, {{"index.html", colour_page()}});
  auto& p = launch();
  const std::string viewer = std::string("viewer-") + kViewerA;
  add_child(p, viewer, std::string("qen://") + kViewerA + "/index.html", {400, 300, 200, 200});
  ASSERT_TRUE(eval(
      p, viewer,
      "document.addEventListener('click', () => window.__qen_ipc.invoke('report', {tag: 'viewer-click'}))")
                  ["ok"]);
  json box = page_value(p, "main", "button",
                        "(() => { const r = document.getElementById('go').getBoundingClientRect(); "
                        "return [r.x + r.width / 2, r.y + r.height / 2]; })()")["value"];
  const auto [ox, oy] = origin(p);
  test_support::XPointer pointer(display());
  ASSERT_TRUE(pointer.ok());
  // A click sent before the child is on screen could land on the main page instead, so the child's
  // middle has to show its colour first.
  EXPECT_EQ(wait_colours({{ox + 500, oy + 400, kViewerColour}}), "");
  pointer.click(ox + static_cast<int>(box[0].get<double>()), oy + static_cast<int>(box[1].get<double>()));
  EXPECT_TRUE(p.wait_for([](const json& e) {
    return is_ev(e, "command") && e["name"] == "echo" && e["args"] == json{{"clicked", true}};
  }));
  pointer.click(ox + 500, oy + 400);
  EXPECT_TRUE(p.wait_for(reported("viewer-click")));
}

TEST_F(WebViewApp, FilesDroppedFromOutsideArriveAsPaths) {
  auto& p = launch();
  // Promise.all settles when all three listeners are in place, so no event of the drag can come
  // too early. The tags are the event names themselves.
  json ready = page_value(p, "main", "drop-listening",
                          "Promise.all(['qen:drag-enter', 'qen:drag-leave', 'qen:drag-drop'].map((name) => "
                          "window.__qen_ipc.listen(name, (m) => window.__qen_ipc.invoke('report', "
                          "{tag: name, value: m})))).then(() => true)");
  ASSERT_EQ(ready["value"], true);
  // The source is put well to the right of the points used in the main view. Of its four addresses
  // only the first two should come out as paths.
  ASSERT_TRUE(p.request({{"op", "drag-source"},
                         {"x", 1300},
                         {"y", 100},
                         {"uris",
                          {"file:///tmp/a%20b.xbri", "file:///tmp/c.zip", "https://example.test/x",
                           "file:///tmp/%FF.zip"}}})["ok"]);
  auto mapped = p.wait_ev("drag-source-mapped");
  ASSERT_TRUE(mapped);
  // The place of the source is taken from the event and not from the position asked for, and the
  // press goes 60 pixels in from its corner.
  const int sx = (*mapped)["origin"][0].get<int>() + 60, sy = (*mapped)["origin"][1].get<int>() + 60;
  const auto [ox, oy] = origin(p);

  test_support::XPointer pointer(display());
  ASSERT_TRUE(pointer.ok());
  pointer.move(sx, sy);
  pointer.press();
  // Past the drag threshold, step by step until the drag has begun.
  for (int i = 1; i <= 40 && !p.wait_ev("drag-begin", 100ms); ++i) pointer.move(sx + i, sy + i);
  ASSERT_TRUE(p.wait_ev("drag-begin", 5s));
  // Other schemes and names that are not UTF-8 (no JSON text can carry them) are left out.
  const json paths = {"/tmp/a b.xbri", "/tmp/c.zip"};
  // Over the main view: the page hears of the files being dragged in.
  for (int i = 0; i < 50 && !p.wait_for(reported("qen:drag-enter"), 100ms); ++i)
    pointer.move(ox + 500 + i, oy + 400);
  auto enter = p.wait_for(reported("qen:drag-enter"), 5s);
  ASSERT_TRUE(enter);
  EXPECT_EQ((*enter)["args"]["value"]["paths"], paths);
  pointer.release();
  auto drop = p.wait_for(reported("qen:drag-drop"));
  ASSERT_TRUE(drop);
  EXPECT_EQ((*drop)["args"]["value"]["paths"], paths);
  // Without this wait the count below might be taken before a leave event had time to come.
  ASSERT_TRUE(p.wait_ev("drag-end"));
  // A drop is not a leave, and the page stays where it was.
  EXPECT_EQ(p.count(reported("qen:drag-leave")), 0u);
  EXPECT_EQ(page_value(p, "main", "still", "location.href")["value"], "app://main/index.html");
}

// ---------------------------------------------------------------------------------------------------
// Single instance and the application's life

TEST_F(WebViewApp, SecondLaunchHandsItsArgumentsToTheFirstAndExitsZero) {
  auto& first = launch({"--single-instance"});
  const fs::path other = home_ / "elsewhere";
  fs::create_directories(other);
  struct Case {
    std::vector<std::string> args;
  };
  for (const auto& c : std::vector<Case>{{{"report.xbri", "--flag", "two words"}}, {{}}}) {
    std::vector<std::string> args{"--single-instance"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // No display: a second launch must not need one.
    auto second = ProbeProcess::start(rt_, {args, probe_environment("", home_), other});
    auto status = second->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (os::ExitStatus{0, 0})) << second->stderr_text();
    EXPECT_FALSE(second->wait_ev("ready", 0ms));
    // The arguments are handed over whole, the program path and --single-instance included. The
    // first round expects the path, --single-instance, report.xbri, --flag and "two words", which
    // stays one argument. Matching on them also keeps the events of the two rounds apart.
    std::vector<std::string> expected{probe_path().string()};
    expected.insert(expected.end(), args.begin(), args.end());
    auto handed = first.wait_for(
        [&](const json& e) { return is_ev(e, "second-instance") && e["args"] == json(expected); });
    ASSERT_TRUE(handed);
    EXPECT_EQ((*handed)["cwd"], other.string());
  }
}

TEST_F(WebViewApp, AnInstanceThatEndedLeavesTheWayFree) {
  auto& first = launch({"--single-instance"});
  ::kill(first.pid(), SIGKILL);
  // SIGKILL leaves the program no chance to remove its socket. The exit is awaited so that the
  // next start cannot meet a process that still answers.
  ASSERT_TRUE(first.wait_exit());
  // Its socket file is still there; the next start takes over instead of handing over.
  auto& next = launch({"--single-instance"});
  // A start that handed over would exit without "ready", so this event tells the two outcomes
  // apart.
  EXPECT_TRUE(next.wait_ev("ready"));
}

TEST_F(WebViewApp, KnowsItsArgumentsAndResourceDirectory) {
  auto& p = launch({"a file.xbri"});
  auto ready = p.wait_ev("ready");
  ASSERT_TRUE(ready);
  // The list keeps the order in which launch builds it: the path, --viewers with its directory,
  // then the extra argument, whose blank does not split it.
  EXPECT_EQ((*ready)["args"],
            (json{probe_path().string(), "--viewers", (home_ / "viewers").string(), "a file.xbri"}));
  EXPECT_EQ((*ready)["resources"], probe_path().parent_path().string());
}

TEST_F(WebViewApp, FailedSetupEndsTheAppWithItsText) {
  // Passing false skips launch's wait for "ready", which a failed setup does not send.
  auto& p = launch({"--fail-setup"}, false);
  auto status = p.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (os::ExitStatus{1, 0}));
  EXPECT_NE(p.stderr_text().find("Failed to setup app: the probe was asked to fail\n"), std::string::npos)
      << p.stderr_text();
  EXPECT_FALSE(p.wait_ev("ready", 0ms));
}

}  // namespace
}  // namespace qen::webview::testing
