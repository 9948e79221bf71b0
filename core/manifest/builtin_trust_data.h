#pragma once
// The built-in manifest trust data as constant bytes. The build generates their definitions from the
// configured files (a release names its own keys, manifest and signature; a development build signs the
// installer manifest template with a throwaway key pair of its own).

#include <string_view>

namespace qen::manifest::builtin {

// The Current and the Next manifest-signing key: minisign public-key texts (comment line, key line).
std::string_view current_key_text();
std::string_view next_key_text();
// The installer manifest document and its minisign signature text (made with the Current key).
std::string_view installer_manifest();
std::string_view installer_signature();

}  // namespace qen::manifest::builtin
