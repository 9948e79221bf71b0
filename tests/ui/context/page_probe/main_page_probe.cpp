// A small program of the web-view layer that serves the tests' own interface from its asset table the
// way the program does, and reports what the page ran. One option changes what is served:
//   --drop-page-hash   the page's own inline-script hash is left out of the policy
//   --alter-inline     one character of the inline script is changed in the served page
// The page's state is printed as one JSON line once it has loaded; then the program ends.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/webview/webview.h"
#include "ui/context/app_context.h"
#include "ui/context/main_page.h"

namespace qen::app_context {
const AssetTable& fixture_asset_table();
}

namespace {

namespace ac = qen::app_context;
namespace wv = qen::webview;

wv::SchemeResponse serve(const wv::SchemeRequest& r, bool drop_page_hash, bool alter_inline) {
  const auto& table = ac::fixture_asset_table();
  auto served = ac::serve_main_page(table, r.path, ac::kMainPagePolicy);
  if (served.served_path == "/index.html") {
    for (auto& [name, value] : served.headers) {
      if (name != "Content-Security-Policy" || !drop_page_hash) continue;
      // Only the script files' hashes: the page's own is missing.
      value = ac::policy_with_hashes(ac::kMainPagePolicy, table.script_hashes);
    }
    if (alter_inline) {
      const auto at = served.body.find("dataset.boot = 'inline'");
      if (at != std::string::npos) served.body.replace(at, 23, "dataset.boot = 'inlinf'");
    }
  }
  return wv::SchemeResponse{served.status, std::move(served.headers), std::move(served.body)};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  bool drop = false, alter = false;
  for (const auto& a : args) {
    drop = drop || a == "--drop-page-hash";
    alter = alter || a == "--alter-inline";
  }
  qen::runtime::Runtime rt(1);
  wv::AppConfig config;
  config.identifier = "qen.main-page.probe";
  wv::Builder b(std::move(config));
  b.scheme("app", [drop, alter](const wv::App&, const wv::SchemeRequest& r) { return serve(r, drop, alter); });
  b.command("report", [](wv::App& app, wv::Invocation call, wv::Reply reply) {
    std::cout << call.args_json << std::endl;
    reply.resolve("null");
    app.exit(0);
  });
  wv::Permissions p;
  p.allow("report", wv::local_webviews({"main"}));
  b.permissions(std::move(p));
  b.on_page_load([](wv::WebView& view, const wv::PageLoad& load) {
    if (load.stage != wv::LoadStage::Finished) return;
    // The module, when it ran, has fetched the version by the time this arrives; wait a moment for it.
    (void)view.eval(
        "setTimeout(() => window.__qen_ipc.invoke('report', {boot: document.documentElement.dataset.boot || null, "
        "module: document.documentElement.dataset.module || null, "
        "version: document.documentElement.dataset.version || null}), 500);");
  });
  b.setup([](wv::App& app) -> std::expected<void, std::string> {
    wv::WindowOptions w;
    w.label = "main";
    w.title = "main page probe";
    auto window = app.create_window(std::move(w));
    if (!window) return std::unexpected(window.error().text());
    wv::WebViewOptions v;
    v.label = "main";
    v.url = std::string(ac::kMainPageUrl);
    v.ipc_bridge = true;
    if (auto view = window->set_content(std::move(v)); !view) return std::unexpected(view.error().text());
    return {};
  });
  return b.run(args);
}
