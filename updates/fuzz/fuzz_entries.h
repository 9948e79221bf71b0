#pragma once

// The body of the fuzz target of the update feed and key readers. It reads one input every way and checks
// the invariants that must hold whatever the input is; it returns false when one is broken. The libFuzzer
// target aborts on false; the test suite replays the seed corpus through the same function.

#include <string_view>

namespace qen::updates::fuzz {

// The input as a feed document, as a semantic version, as a "pubkey" setting and as Base64 text. Reading
// is deterministic; a feed that reads has a version that parses to the version it holds and a download
// address that serialises and parses back to itself; a semantic version that parses is written back to
// exactly the input; decoded Base64 text is valid UTF-8.
bool update_texts(std::string_view input);

}  // namespace qen::updates::fuzz
