// The web user interface and the window icon, carried inside the program.
// The table is constant data built with the program; every fetch decodes a
// stored Brotli stream afresh, so fetches may run on any thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zi::assets {

// One entry of the table: its key (an absolute path such as "/index.html"),
// its stored (compressed) bytes and the content type to serve it with.
struct Asset {
  std::string_view key;
  std::span<const std::uint8_t> stored;
  std::string_view content_type;
};

// A raw picture: straight 8-bit RGBA, rows from top to bottom, no padding.
struct Icon {
  unsigned width = 0;
  unsigned height = 0;
  std::span<const std::uint8_t> rgba;
};

// The decompressed bytes of the asset under exactly `key`, in a new buffer;
// nothing for an unknown key or a stored stream that does not decode.
std::optional<std::vector<std::uint8_t>> fetch(std::string_view key);

// Every entry, in table order.
std::span<const Asset> list();

// The content type of the asset under `key`, or nothing for an unknown key.
std::optional<std::string_view> content_type(std::string_view key);

// Content-security hash sources ("'sha256-...'") of the page's scripts.
std::span<const std::string_view> script_hashes();

// Hash sources that belong to one page only; there are none.
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};
std::span<const PageHashes> page_hashes();

// The 32 x 32 default window icon (4,096 bytes).
Icon default_window_icon();

// Decodes one complete Brotli stream. Nothing when the bytes are not exactly
// one valid stream (corrupt, cut short, or followed by other bytes).
std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stream);

}  // namespace zi::assets
