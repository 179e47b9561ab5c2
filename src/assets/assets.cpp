/*
 * Serves the constant asset table built with the program: lookups scan it by exact key, and each
 * fetch inflates the entry's stored Brotli bytes into a new buffer through decode_brotli. Nothing
 * here holds state between calls.
 */
#include "assets/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "assets/table.h"

namespace zi::assets {

namespace {

// Linear scan in table order; the first entry whose key matches exactly wins, and nullptr means no
// entry.
const Asset* find(std::string_view key) {
  for (const Asset& a : detail::kTable) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

struct DecoderFree {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stream) {
  // The deleter frees the decoder on every return path.
  std::unique_ptr<BrotliDecoderState, DecoderFree> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;

  // Start with room for as many bytes as are stored and grow as needed.
  std::vector<std::uint8_t> out(std::max<std::size_t>(stream.size(), 64));
  std::size_t used = 0;
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  for (;;) {
    std::size_t avail_out = out.size() - used;
    std::uint8_t* next_out = out.data() + used;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    // avail_out was counted from `used`, so this gives the total bytes written so far.
    used = out.size() - avail_out;
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Leftover input after a finished stream means trailing bytes, so the whole input is
        // refused.
        if (avail_in != 0) return std::nullopt;
        out.resize(used);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // Doubling keeps written bytes; next_out is rebuilt from `used` because resizing may move
        // the buffer.
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // all input was given: cut short
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> fetch(std::string_view key) {
  const Asset* a = find(key);
  if (!a) return std::nullopt;
  return decode_brotli(a->stored);
}

std::span<const Asset> list() { return detail::kTable; }

std::optional<std::string_view> content_type(std::string_view key) {
  const Asset* a = find(key);
  if (!a) return std::nullopt;
  return a->content_type;
}

std::span<const std::string_view> script_hashes() { return detail::kScriptHashTable; }

std::span<const PageHashes> page_hashes() { return {}; }

Icon default_window_icon() { return detail::kIcon; }

}  // namespace zi::assets
