// A program that does one piece of update work and is killed (SIGKILL) by the crash tests at a random
// moment, as a user's machine might stop at any point:
//
//   update_crash_helper stage   <origin> <ca file> <roaming root> <install root> <pubkey>
//   update_crash_helper install <origin> <ca file> <roaming root> <install root> <pubkey>
//
// "stage" checks the feed and downloads and stages what it offers; "install" runs the staged-update
// decision without the gate (the install command's road). The running version is 1.0.0. Exit status 0
// when the work succeeded.

#include <cstdio>
#include <string>

#include "platform/runtime/runtime.h"
#include "tests/support/loopback_net.h"
#include "updates/check.h"
#include "updates/decision.h"
#include "updates/download.h"
#include "updates/service.h"

using namespace qen;

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fputs("usage: update_crash_helper stage|install <origin> <ca> <roaming> <install root> <pubkey>\n", stderr);
    return 2;
  }
  const std::string mode = argv[1];
  auto origin = fetcher::new_first_party_origin(test_support::parse_url(argv[2]));
  fetcher::HttpClientOptions options;
  options.resolver = test_support::loopback_resolver();
  options.ca_file = argv[3];
  auto fetcher = fetcher::build_http_client(egress::NetLog(), options);
  if (!origin || !fetcher) return 3;

  updates::UpdaterSetup setup{*origin,
                              *fetcher,
                              argv[4],
                              manifest::AppVersion{1, 0, 0},
                              std::string(R"({"updater":{"pubkey":")") + argv[6] + R"(","requireSignedVersion":true}})",
                              updates::InstallLayout{argv[5], std::string(updates::kProgramName)},
                              {}};
  auto service = updates::setup_updater(setup);
  if (!service) return 4;

  runtime::Runtime rt(2);
  if (mode == "stage") {
    auto checked = rt.block_on(updates::check_update_feed(service));
    const auto* offer = std::get_if<updates::check::Offer>(&checked);
    if (!offer) return 5;
    return rt.block_on(updates::download_and_stage_update(service, offer->version)) ? 0 : 6;
  }
  if (mode == "install") {
    auto decided = rt.block_on(updates::install_staged_update(service, {}));
    return decided && std::holds_alternative<updates::outcome::Installed>(*decided) ? 0 : 7;
  }
  return 2;
}
