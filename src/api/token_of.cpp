#include <cstddef>
#include <cstdint>

#include "api/service.h"
#include "common/utf8.h"

namespace zi::api {
namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point of one well-formed UTF-8 sequence.
std::uint32_t decode(std::string_view seq) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(seq[i])); };
  switch (seq.size()) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// Length of the white-space character at the start of `s`, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t bad = 0;
  const std::size_t n = utf8_detail::valid_prefix(s, &bad);
  return n > 0 && is_white_space(decode(s.substr(0, n))) ? n : 0;
}

// Length of the white-space character at the end of `s`, or 0. Invalid bytes
// are never white space, so trimming stops at them.
std::size_t trailing_space(std::string_view s) {
  for (std::size_t k = 1; k <= 4 && k <= s.size(); ++k) {
    const std::string_view tail = s.substr(s.size() - k);
    std::size_t bad = 0;
    if (utf8_detail::valid_prefix(tail, &bad) == k) return is_white_space(decode(tail)) ? k : 0;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::optional<std::string> token_of(std::string_view link) {
  std::string_view piece = trim(link);
  if (const std::size_t cut = piece.find_last_of("/#="); cut != std::string_view::npos)
    piece.remove_prefix(cut + 1);
  piece = trim(piece);
  if (piece.size() < 21 || !piece.starts_with(kTokenPrefix)) return std::nullopt;
  for (char c : piece)
    if (!token_char(c)) return std::nullopt;
  return std::string(piece);
}

}  // namespace zi::api
