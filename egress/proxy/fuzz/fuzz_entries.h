#pragma once
// The body of the proxy's request-head fuzz target. It reads one input and checks the invariants that
// must hold whatever the input is; it returns false when one is broken. The libFuzzer target aborts on
// false; the test suite replays the seed corpus through the same function.

#include <string_view>

namespace qen::proxy::fuzz {

// The input as the bytes a client sent. The reader parses its growing buffer again after every read, so
// the answer for the whole input must be the answer for any prefix that was already decided: a prefix
// is either incomplete or gets the same head (its leftover cut short) or the same refusal. A head has
// a method, a target, at most the header limit, and a leftover that ends the input; the head parses
// alone to itself.
bool request_head(std::string_view input);

}  // namespace qen::proxy::fuzz
