/*
 * Turns a table path into the file's original bytes and gathers the script hashes a page's policy
 * needs. A file lookup finds its row by hash, then unpacks that row's stream anew on each call. A
 * page's hashes come from two places in the table, the list common to all pages and the page's own
 * row.
 */
#include "ui/context/asset_table.h"

#include <brotli/decode.h>

#include <memory>


namespace qen::app_context {

std::optional<std::string> brotli_decompress(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  // The buffer starts at the compressed size and doubles whenever the decoder asks for more room.
  std::string out(std::max<std::size_t>(compressed.size(), 64), '\0');
  std::size_t written = 0;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t avail_in = compressed.size();
  for (;;) {
    // Recomputed on each turn because resize can move the buffer; the decoder state and the input
    // position carry over.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
    std::size_t avail_out = out.size() - written;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    written = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return std::nullopt;  // bytes after the end of the stream
      out.resize(written);
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      // A 100-byte stream that unpacks to 350 bytes grows the buffer from 100 to 200 to 400, then
      // is cut to 350.
      out.resize(out.size() * 2);
      continue;
    }
    return std::nullopt;  // an error, or the stream ended before its last block
  }
}

std::optional<std::string> asset_lookup(const AssetTable& table, std::string_view path) {
  const AssetEntry* row = find_row(table.files, path);
  if (!row) return std::nullopt;
  return brotli_decompress(row->compressed);
}

std::vector<ScriptHash> page_script_hashes(const AssetTable& table, std::string_view page_path) {
  std::vector<ScriptHash> out(table.script_hashes.begin(), table.script_hashes.end());
  // A path without a page row still gets the shared hashes.
  if (const PageEntry* page = find_row(table.pages, page_path))
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  return out;
}

}  // namespace qen::app_context
