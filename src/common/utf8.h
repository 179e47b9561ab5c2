// Byte strings (file and folder names) turned into UTF-8 text. Linux names are
// arbitrary bytes; every invalid sequence becomes one U+FFFD per maximal
// subpart, the replacement rule of the Unicode standard (chapter 3, "U+FFFD
// substitution of maximal subparts"), so the same bytes always give the same text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace zi {

namespace utf8_detail {

// Length of the well-formed sequence at the start of `s`, or 0 when it is not
// well-formed; then `*bad` is the length of its maximal subpart (at least 1).
inline std::size_t valid_prefix(std::string_view s, std::size_t* bad) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;       // no overlong forms
    else if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;       // no overlong forms
    else if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *bad = 1;  // a continuation byte, C0, C1 or F5..FF
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const bool ok = i < s.size() && byte(i) >= (i == 1 ? lo : 0x80) && byte(i) <= (i == 1 ? hi : 0xBF);
    if (!ok) {
      *bad = i;
      return 0;
    }
  }
  return len;
}

}  // namespace utf8_detail

inline bool is_valid_utf8(std::string_view bytes) {
  std::size_t bad = 0;
  while (!bytes.empty()) {
    const std::size_t n = utf8_detail::valid_prefix(bytes, &bad);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

inline std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t bad = 0;
  while (!bytes.empty()) {
    const std::size_t n = utf8_detail::valid_prefix(bytes, &bad);
    if (n > 0) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append("\xEF\xBF\xBD");  // U+FFFD
      bytes.remove_prefix(bad);
    }
  }
  return out;
}

// The text of a path as shown and stored: its native bytes, made valid UTF-8.
inline std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

}  // namespace zi
