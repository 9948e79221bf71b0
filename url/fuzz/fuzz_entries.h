#pragma once
// The body of the URL parser's fuzz target. It reads one input and checks the invariants that must hold
// whatever the input is; it returns false when one is broken. The libFuzzer target aborts on false; the
// test suite replays the seed corpus through the same function.

#include <string_view>

namespace qen::url::fuzz {

// The whole input as an absolute URL; when it holds a line feed, also the text before it as a reference
// against the text after it as the base. A URL that parses serialises to printable ASCII and parses
// back from its serialisation to the same URL, part by part: parse(serialise(parse(x))) == parse(x).
// The input as a bare host: a host that parses parses back from its serialisation to the same host.
bool url(std::string_view input);

}  // namespace qen::url::fuzz
