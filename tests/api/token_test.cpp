#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/service.h"

namespace {

using zi::api::token_of;

const std::string k21 = "zv_abcdefghijklmnopqr";  // 21 characters

TEST(TokenOfTest, Table) {
  ASSERT_EQ(k21.size(), 21u);
  struct Case {
    std::string link;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {k21, k21},
      {k21.substr(0, 20), std::nullopt},
      {"  \t" + k21 + " \r\n", k21},
      {"\n" + k21.substr(0, 20) + "\n", std::nullopt},
      {"\u00A0" + k21 + "\u3000", k21},
      {"\u2028\u205F" + k21 + "\u0085\u202F", k21},
      {"https://zezevid.com/upload/" + k21, k21},
      {"https://zezevid.com/upload/ " + k21 + " ", k21},
      {"https://zezevid.com/upload#" + k21, k21},
      {"https://zezevid.com/upload?token=" + k21, k21},
      {"https://zezevid.com/upload/" + k21 + "/", std::nullopt},
      {"https://zezevid.com/upload?token=" + k21 + "&lang=en", std::nullopt},
      {"https://zezevid.com/upload/", std::nullopt},
      {"", std::nullopt},
      {"https://zezevid.com/", std::nullopt},
      {k21 + ".", std::nullopt},
      {k21 + "+x", std::nullopt},
      {k21 + "\u00E9", std::nullopt},
      {"ZV_abcdefghijklmnopqr", std::nullopt},
      {"xv_abcdefghijklmnopqr", std::nullopt},
      {"zv-abcdefghijklmnopqr", std::nullopt},
      {"zv_ABC-def_0123456789", "zv_ABC-def_0123456789"},
      {"zv_abc defghijklmnopqr", std::nullopt},
      {k21 + "\x80", std::nullopt},  // a stray byte is not white space
      {"\xC2" + k21, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(token_of(c.link), c.token) << c.link;
}

}  // namespace
