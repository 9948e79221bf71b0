#include "desktop/app/run.h"

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <iostream>
#include <memory>

#include "desktop/app/os_opens.h"
#include "desktop/app/setup.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/state/managed.h"
#include "desktop/state/os_opens.h"
#include "platform/runtime/runtime.h"
#include "ui/context/app_context.h"
#include "ui/context/main_page.h"

namespace qen::desktop {

namespace {

constexpr std::size_t kContextStack = 8388608;

struct ContextJob {
  std::expected<app_context::AppContext, std::string> result = std::unexpected(std::string("not run"));
};

// The body of the context thread: the context, or why it could not be made (a failure here never
// crosses the thread's end).
void* make_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    auto context = app_context::generate_context(app_context::embedded_asset_table());
    if (context) {
      job->result = std::move(*context);
    } else {
      job->result = std::unexpected(std::string(app_context::to_string(context.error())));
    }
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  }
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
std::expected<app_context::AppContext, std::string> context_on_its_own_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  ContextJob job;
  pthread_t thread;
  const int made = pthread_create(&thread, &attr, make_context, &job);
  pthread_attr_destroy(&attr);
  if (made != 0) fatal_internal_error("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "gen-context");
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

}  // namespace

webview::Permissions command_permissions(const app_context::AppContext& context) {
  webview::Permissions p;
  for (const auto& g : context.grants) {
    webview::Grant grant;
    grant.context = g.local ? webview::ExecutionContext::Local : webview::ExecutionContext::Remote;
    grant.webviews = g.webview_patterns;
    grant.windows = g.window_patterns;
    p.allow(g.command, std::move(grant));
  }
  return p;
}

namespace {

webview::SchemeResponse serve_main_page(const app_context::AppContext& context, const webview::SchemeRequest& r) {
  auto served = app_context::serve_main_page(context.assets, r.path, context.main_page_policy);
  return webview::SchemeResponse{served.status, std::move(served.headers), std::move(served.body)};
}

}  // namespace

int run(RunOptions options) {
  // Writes to a closed pipe fail with EPIPE instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  runtime::Runtime rt;
  // The context is made below, before the loop runs; the scheme handler only reads it afterwards.
  auto context = std::make_shared<app_context::AppContext>();

  webview::AppConfig config;
  config.identifier = std::string(app_context::kIdentifier);
  config.automation = options.automation;
  config.version = std::string(app_context::kAppVersion);
  webview::Builder builder(std::move(config));

  // 1-2. A second start hands its arguments and working directory over here and ends.
  builder.single_instance(on_second_instance);
  // 3. When there is an update service: the updater facility with its defaults is registered here.
  // 4. The managed values.
  builder.manage(std::make_shared<OsOpens>());
  builder.manage(std::make_shared<Sending>());
  builder.manage(std::make_shared<ViewerWindows>());
  builder.manage(std::make_shared<ExternalLinks>());
  // 5. The viewer scheme "qen" is registered here with the viewer protocol, when the viewer windows
  // come. The main page's own scheme serves the embedded interface.
  builder.scheme(std::string(app_context::kMainPageScheme),
                 [context](const webview::App&, const webview::SchemeRequest& r) { return serve_main_page(*context, r); });
  // 6. With the menus: the menu-event listener. Then the page-load callback, the setup hook and the
  // commands.
  builder.on_page_load(on_main_page_load);
  SetupInputs setup;
  setup.release_origin = options.release_origin;
  setup.resource_dir = options.resource_dir;
  setup.resolver = options.resolver;
  setup.ca_file = options.ca_file;
  setup.automation = options.automation;
  setup.runtime = &rt;
  builder.setup([setup, context](webview::App& app) mutable {
    setup.product_name = context->identity.product_name;
    setup.identifier = context->identity.identifier;
    return setup_app(app, setup);
  });
  register_commands(builder, rt);

  // 7. The context.
  auto made = context_on_its_own_thread();
  if (!made) {
    std::cerr << "the generated application context failed during its creation: " << made.error() << std::endl;
    return 101;
  }
  *context = std::move(*made);

  // 8-9. The application from the builder and the context, and its event loop.
  builder.permissions(command_permissions(*context));
  return builder.run(std::move(options.arguments));
}

int main_entry(int argc, char** argv) {
  RunOptions options;
  options.arguments.assign(argv, argv + argc);
  return run(std::move(options));
}

}  // namespace qen::desktop
