#pragma once

// The bodies of the fuzz targets of the reference finders: text in, references out. Each checks the
// invariants that must hold whatever the text is and returns false when one is broken. The libFuzzer
// targets abort on false; the test suite replays the seed corpora through the same functions.

#include <string_view>

namespace qen::assets::fuzz {

// CSS text. The tokens tile the text (comments aside) in order; the references are in text order, do not
// overlap, lie inside the text (on UTF-8 boundaries when the text is valid UTF-8) and begin where a url,
// url( function or string begins; finding is deterministic; what resolves is https without credentials;
// pointing every reference at a local copy gives edits that fit.
bool css_references(std::string_view css);

// HTML text. Style blocks and link values lie inside the text, in order, without overlapping, on UTF-8
// boundaries; a link's href is the decoding of its raw value; the references of the document lie inside
// the text and their edits fit whenever they do not overlap; scanning is deterministic.
bool html_scan(std::string_view html);

}  // namespace qen::assets::fuzz
