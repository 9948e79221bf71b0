#pragma once

// The body of the archive inspector's fuzz target. It inspects one input as an archive file and checks
// the invariants that must hold whatever the input is; it returns false when one is broken. The libFuzzer
// target aborts on false; the test suite replays the seed corpus through the same function.

#include <string_view>

namespace qen::archive::fuzz {

// The bytes of an archive file. Inspection refuses it with an archive problem or lists entries that keep
// to the limits and the name rules; a listed archive normalises, its package inspects clean with the
// same entries, and normalising the package again gives the same bytes.
bool inspect_archive_bytes(std::string_view bytes);

}  // namespace qen::archive::fuzz
