#pragma once

// The body of the fuzz target of the minisign text readers (signature texts, public-key texts and their
// Base64). It reads one input every way and checks the invariants that must hold whatever the input is;
// it returns false when one is broken. The libFuzzer target aborts on false; the test suite replays the
// seed corpus through the same function.

#include <string_view>

namespace qen::manifest::fuzz {

// The input as a signature text (verified against a fixed key set and fixed data), as a public-key text
// and as Base64. Parsing is deterministic; what decodes encodes back to the same text; a parsed signature
// written out parses back to itself; a signature that does not parse is Malformed.
bool minisign_texts(std::string_view input);

}  // namespace qen::manifest::fuzz
