#pragma once
// What the fetcher tests share: a runtime, the test PKI, loopback servers reachable under names in
// ".example.test", and resolvers that map those names to 127.0.0.1 (one lets loopback through, the other
// keeps the product's address policy). The loopback parts are tests/support/loopback_net's.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "egress/fetcher/fetcher.h"
#include "egress/net_log.h"
#include "egress/resolver.h"
#include "platform/runtime/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/http_server/http_server.h"
#include "tests/support/loopback_net.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "url/url.h"

namespace qen::fetcher::testing {

namespace fs = std::filesystem;
using test_support::dir_entries;
using test_support::eventually;
using test_support::HttpServer;
using test_support::loopback_resolver;
using test_support::parse_url;
using test_support::pki;
using test_support::product_policy_resolver;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::ScriptedResponse;
using test_support::TempDir;
using test_support::test_client_options;
using test_support::test_lookup;
using test_support::TestPki;
using test_support::write_file;

}  // namespace qen::fetcher::testing
