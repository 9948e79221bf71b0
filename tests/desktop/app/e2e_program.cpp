// The program as the end-to-end tests run it: the very `desktop::run` of the product, with the outside
// parts a test points at its own servers. Options come first, then the arguments the program sees after
// its path (its files):
//
//   qen_e2e_program [--resources DIR] [--origin TEXT] [--loopback] [--ca FILE] [--automation] [--] files...
//
// --loopback lets names under ".example.test" resolve to 127.0.0.1 and lets 127.0.0.1 through; --ca
// trusts the test CA instead of the system's. Unknown options are passed over.

#include <string>
#include <vector>

#include "desktop/app/run.h"
#include "tests/support/loopback_net.h"

int main(int argc, char** argv) {
  qen::desktop::RunOptions options;
  options.arguments.push_back(argv[0]);
  bool files_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (files_only || !a.starts_with("--")) {
      options.arguments.push_back(a);
    } else if (a == "--") {
      files_only = true;
    } else if (a == "--resources" && i + 1 < argc) {
      options.resource_dir = argv[++i];
    } else if (a == "--origin" && i + 1 < argc) {
      options.release_origin = argv[++i];
    } else if (a == "--ca" && i + 1 < argc) {
      options.ca_file = argv[++i];
    } else if (a == "--loopback") {
      options.resolver = qen::test_support::loopback_resolver();
    } else if (a == "--automation") {
      options.automation = true;
    }
  }
  return qen::desktop::run(std::move(options));
}
