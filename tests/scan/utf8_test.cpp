/*
 * Checks lossy_utf8 against a table in which each maximal ill-formed subpart becomes one
 * replacement character. is_valid_utf8 is checked with the same table, and path_text with native
 * paths.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

#define R "\xEF\xBF\xBD"  // U+FFFD

struct Utf8Case {
  const char* what;
  std::string bytes;
  std::string text;
};

class LossyUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(LossyUtf8, ReplacesEachMaximalSubpart) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(zi::lossy_utf8(c.bytes), c.text) << c.what;
  // A string is valid exactly when conversion leaves it unchanged, so every row also checks
  // validity without a column of its own.
  EXPECT_EQ(zi::is_valid_utf8(c.bytes), c.bytes == c.text) << c.what;
}

// Overlong forms, surrogates and values above the top code point get one replacement per byte. A
// truncated prefix gets one in all, and the byte that ends it is read afresh. The NUL row has an
// explicit length, since a literal would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, LossyUtf8,
    ::testing::Values(
        Utf8Case{"empty", "", ""},
        Utf8Case{"ascii with NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
        Utf8Case{"two bytes", "\xC3\xA9", "\xC3\xA9"},
        Utf8Case{"three bytes", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        Utf8Case{"four bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        Utf8Case{"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        Utf8Case{"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        Utf8Case{"overlong two bytes", "\xC0\xAF", R R},
        Utf8Case{"overlong three bytes", "\xE0\x80\xAF", R R R},
        Utf8Case{"overlong four bytes", "\xF0\x8F\xBF\xBF", R R R R},
        Utf8Case{"surrogate", "\xED\xA0\x80", R R R},
        Utf8Case{"above U+10FFFF", "\xF4\x90\x80\x80", R R R R},
        Utf8Case{"lead byte F5", "\xF5\x80", R R},
        Utf8Case{"byte FF", "x\xFFy", "x" R "y"},
        Utf8Case{"lone continuation", "\x80", R},
        Utf8Case{"two continuations", "\xBF\xBF", R R},
        Utf8Case{"truncated at end", "a\xF0\x9F\x98", "a" R},
        Utf8Case{"truncated two of three", "\xE2\x82", R},
        Utf8Case{"truncated before ascii", "\xE2\x82z", R "z"},
        Utf8Case{"truncated before a new lead", "\xC3\xC3\xA9", R "\xC3\xA9"},
        Utf8Case{"standard's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                 "a" R R R "b" R "c" R R "d"}));

TEST(PathText, ReplacesInvalidBytesOfTheNativePath) {
  EXPECT_EQ(zi::path_text("/media/u/CARD\xFF/DCIM"), "/media/u/CARD" R "/DCIM");
  EXPECT_EQ(zi::path_text("/photos/\xC3\xA9t\xC3\xA9.jpg"), "/photos/\xC3\xA9t\xC3\xA9.jpg");
}

}  // namespace
