#pragma once
// The body of the host checks' fuzz target. It reads one input and checks the invariants that must hold
// whatever the input is; it returns false when one is broken. The libFuzzer target aborts on false; the
// test suite replays the seed corpus through the same function.

#include <string_view>

namespace qen::egress::fuzz {

// The input as a bare host text (`parse_target_host`) and as a URL (`check_url_host`). An accepted name is
// ASCII lower case without trailing dots, neither an address nor localhost, and its own normal form as a
// bare host and as the host of a URL; a URL's name is the same after the URL's serialisation is parsed
// again. A refused CONNECT host logged as an address reads back from that address's text.
bool host_check(std::string_view input);

}  // namespace qen::egress::fuzz
