#pragma once
// The rules for entry names: which names are safe relative paths on every system a package may travel
// to, and the form under which two names count as the same.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archive/input_error.h"

namespace qen::archive {

// Valid (nothing) or `UnsafeName`. The rules, on the decoded UTF-8 text (text that is not valid UTF-8 is
// unsafe):
// - one trailing "/" is ignored; the rest has at most 1024 characters;
// - it splits at "/" into components that are non-empty, at most 255 bytes long, neither "." nor "..",
//   and do not end with a space or a full stop;
// - no component holds a backslash, colon, "<", ">", double quote, "|", "?", "*", a control character
//   (U+0000-U+001F, U+007F-U+009F), U+200B-U+200F, U+202A-U+202E, U+2066-U+2069, a look-alike slash
//   (U+2215, U+2216, U+29F8, U+29F9, U+FF0F, U+FF3C) or U+FEFF;
// - the stem of a component (before its first full stop, ASCII-lowercased, trailing white space removed)
//   is none of the reserved device names ("con", "prn", "aux", "nul", "conin$", "conout$", "clock$",
//   "com0"-"com9", "com¹"-"com³", "lpt0"-"lpt9", "lpt¹"-"lpt³").
std::optional<ArchiveProblem> check_entry_name(std::string_view name);

// The name under which entries are compared: without one trailing "/", in NFC, fully lowercased (Unicode
// case mapping), in NFC again.
std::string comparison_name(std::string_view name);

// How an entry's external attributes classify it: nothing when it may be kept (no kind, a directory or a
// regular file), `SymbolicLink`, or `NotARegularFile` for devices, pipes, sockets and other types.
// `host_system` is the upper byte of "version made by" (0 MS-DOS, 3 Unix).
std::optional<ArchiveProblem> check_entry_kind(std::uint8_t host_system, std::uint32_t external_attributes);

}  // namespace qen::archive
