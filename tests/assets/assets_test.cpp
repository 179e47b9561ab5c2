#include "assets/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const char* const kKeys[] = {"/assets/index-zq-sTKDA.css", "/index.html",
                             "/assets/index-CBHs8LVZ.js", "/icon.svg"};

Bytes ui_file(const std::string& key) {
  const char* root = std::getenv("ZI_SOURCE_DIR");
  EXPECT_NE(root, nullptr) << "ZI_SOURCE_DIR is not set";
  std::ifstream in(std::string(root ? root : ".") + "/ui" + key, std::ios::binary);
  EXPECT_TRUE(in) << key;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string base64(const unsigned char* p, std::size_t n) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    unsigned v = p[i] << 16 | (i + 1 < n ? p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += i + 1 < n ? abc[v >> 6 & 63] : '=';
    out += i + 2 < n ? abc[v & 63] : '=';
  }
  return out;
}

TEST(Assets, TableListsTheFourKeysInOrderWithTheirTypes) {
  auto table = zi::assets::list();
  ASSERT_EQ(table.size(), 4u);
  const char* const types[] = {"text/css", "text/html; charset=utf-8", "text/javascript",
                               "image/svg+xml"};
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].key, kKeys[i]);
    EXPECT_FALSE(table[i].stored.empty());
    EXPECT_EQ(table[i].content_type, types[i]);
    EXPECT_EQ(zi::assets::content_type(kKeys[i]), types[i]);
  }
  EXPECT_FALSE(zi::assets::content_type("/missing.css"));
}

TEST(Assets, FetchGivesTheFileBytesOfEveryKey) {
  for (const char* key : kKeys) {
    auto got = zi::assets::fetch(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, ui_file(key)) << key;
  }
}

TEST(Assets, FetchOfAnyOtherKeyGivesNothing) {
  for (const char* key : {"index.html", "assets/index-CBHs8LVZ.js", "/", "", "/index.htm",
                          "/index.html/", "/INDEX.HTML", "/assets/", "//index.html"}) {
    EXPECT_FALSE(zi::assets::fetch(key)) << key;
  }
}

TEST(Assets, EachFetchDecodesIntoItsOwnBuffer) {
  auto a = zi::assets::fetch("/index.html");
  auto b = zi::assets::fetch("/index.html");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(a->data(), b->data());
  (*a)[0] ^= 0xff;  // changing one copy leaves the next fetch as it was
  EXPECT_EQ(*zi::assets::fetch("/index.html"), *b);
}

TEST(Assets, DecodeRefusesStreamsThatAreNotExactlyOneValidStream) {
  auto stored = zi::assets::list()[2].stored;  // the largest entry
  Bytes valid(stored.begin(), stored.end());
  ASSERT_TRUE(zi::assets::decode_brotli(valid));

  Bytes cut(valid.begin(), valid.end() - 1);
  Bytes trailing = valid;
  trailing.push_back(0);
  Bytes half(valid.begin(), valid.begin() + valid.size() / 2);
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"garbage", {0xff, 0xff, 0xff, 0xff, 0x00, 0x13, 0x37}},
      {"plain text", Bytes{'<', 'h', 't', 'm', 'l', '>'}},
      {"cut by one byte", cut},
      {"cut in half", half},
      {"followed by another byte", trailing},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(zi::assets::decode_brotli(c.bytes)) << c.name;
  }
}

TEST(Assets, DecodeGrowsFarPastTheStoredSize) {
  std::string text(300000, 'a');
  for (std::size_t i = 0; i < text.size(); i += 97) text[i] = static_cast<char>('b' + i % 13);
  Bytes stream(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = stream.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    stream.data()));
  stream.resize(size);
  ASSERT_LT(stream.size(), text.size() / 10);
  auto out = zi::assets::decode_brotli(stream);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::string(out->begin(), out->end()), text);
}

TEST(Assets, ScriptHashIsTheHashSourceOfTheScript) {
  Bytes script = ui_file("/assets/index-CBHs8LVZ.js");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(script.data(), script.size(), digest);
  auto hashes = zi::assets::script_hashes();
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0], "'sha256-" + base64(digest, sizeof digest) + "'");
  EXPECT_EQ(hashes[0].size(), 53u);
  EXPECT_TRUE(zi::assets::page_hashes().empty());
}

TEST(Assets, WindowIconIsStraightRgba32By32) {
  auto icon = zi::assets::default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto px = [&](unsigned x, unsigned y) { return icon.rgba.subspan((y * 32 + x) * 4, 4); };
  for (auto [x, y] : {std::pair{0u, 0u}, {31u, 0u}, {0u, 31u}, {31u, 31u}}) {
    EXPECT_EQ(px(x, y)[3], 0) << x << "," << y;
  }
  EXPECT_EQ(px(16, 2)[3], 255);
  EXPECT_EQ(px(16, 16)[3], 255);
  // The frame is the near-black #0C0B1A. Its anti-aliased edge pixels keep
  // that colour once un-premultiplied, and red comes first.
  for (unsigned x = 0; x < 32; ++x) {
    auto p = px(x, 0);
    if (p[3] < 64) continue;
    EXPECT_NEAR(p[0], 0x0c, 2) << x;
    EXPECT_NEAR(p[1], 0x0b, 2) << x;
    EXPECT_NEAR(p[2], 0x1a, 2) << x;
  }
}

}  // namespace
