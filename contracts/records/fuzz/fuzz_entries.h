#pragma once

// The bodies of the fuzz targets of the readers of outside input. Each reads one input and checks the
// invariants that must hold whatever the input is; it returns false when one is broken. The libFuzzer
// targets abort on false; the test suite replays the seed corpora through the same functions.

#include <string_view>

namespace qen::contracts::fuzz {

// One line from the sidecar, decoded as the reply of each of the five methods. A notification or an
// error reply must decode the same whatever the method.
bool sidecar_line(std::string_view line);

// A command name, a line feed, then the JSON of its `request` argument. A decoded request must decode
// again from the same value; a refusal must have a text.
bool ui_request(std::string_view input);

// A manifest document. Reading is deterministic and a refusal has a text.
bool manifest(std::string_view document);

// A stored crash-report event. An event that reads must write (compact and pretty) to texts that read
// back to the same event, and writing the re-read event gives the same compact text.
bool desktop_event(std::string_view text);

}  // namespace qen::contracts::fuzz
