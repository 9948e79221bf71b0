// The smallest application of the web-view layer, for the start-up benchmark: one main window of
// 1024 x 768 whose web view loads the address given as the only argument, with the layer's own set-up
// (ephemeral context, IPC bridge, permission check) as the product has it.

#include <string>
#include <vector>

#include "platform/webview/webview.h"

int main(int argc, char** argv) {
  namespace wv = qen::webview;
  if (argc != 2) return 2;
  const std::string url = argv[1];
  wv::AppConfig config;
  config.identifier = "qen.webview.bench";
  wv::Builder b(std::move(config));
  b.permissions(wv::Permissions{}.allow("ping", wv::local_webviews({"main"})));
  b.command("ping", [](wv::App&, wv::Invocation, wv::Reply r) { r.resolve("null"); });
  b.setup([url](wv::App& app) -> std::expected<void, std::string> {
    wv::WindowOptions wo;
    wo.label = "main";
    wo.title = "bench";
    wo.inner_size = {1024, 768};
    auto w = app.create_window(std::move(wo), [](wv::Window& w, wv::WindowEvent e) {
      if (e == wv::WindowEvent::Destroyed) w.app().exit(0);
    });
    if (!w) return std::unexpected(w.error().text());
    wv::WebViewOptions vo;
    vo.label = "main";
    vo.url = url;
    auto v = w->set_content(std::move(vo));
    if (!v) return std::unexpected(v.error().text());
    return {};
  });
  return b.run(std::vector<std::string>(argv, argv + argc));
}
