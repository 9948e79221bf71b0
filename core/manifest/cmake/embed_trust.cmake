# Build step: writes the source file that holds the built-in manifest trust data as constant bytes.
#   cmake -DCURRENT_KEY=<pub> -DNEXT_KEY=<pub> -DMANIFEST=<json> -DSIGNATURE=<minisig> -DOUT=<cpp>
#         -P embed_trust.cmake

function(qen_bytes_array name file out_var)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR length "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  # Twenty bytes a line.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){20})" "\\1\n    " body "${body}")
  set(${out_var} "constexpr unsigned char ${name}[${length} + 1] = {\n    ${body}0x00};\nconstexpr std::size_t ${name}_size = ${length};\n" PARENT_SCOPE)
endfunction()

qen_bytes_array(kCurrentKey ${CURRENT_KEY} current)
qen_bytes_array(kNextKey ${NEXT_KEY} next)
qen_bytes_array(kInstallerManifest ${MANIFEST} manifest)
qen_bytes_array(kInstallerSignature ${SIGNATURE} signature)

set(text "// Generated at build time from the configured manifest trust files. Do not edit.
#include \"core/manifest/builtin_trust_data.h\"

#include <cstddef>

namespace qen::manifest::builtin {
namespace {
${current}${next}${manifest}${signature}
std::string_view view(const unsigned char* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}
}  // namespace

std::string_view current_key_text() { return view(kCurrentKey, kCurrentKey_size); }
std::string_view next_key_text() { return view(kNextKey, kNextKey_size); }
std::string_view installer_manifest() { return view(kInstallerManifest, kInstallerManifest_size); }
std::string_view installer_signature() { return view(kInstallerSignature, kInstallerSignature_size); }

}  // namespace qen::manifest::builtin
")

# Only replace the file when its content changed, so that an unchanged build does not recompile it.
set(tmp "${OUT}.tmp")
file(WRITE ${tmp} "${text}")
file(COPY_FILE ${tmp} ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${tmp})
