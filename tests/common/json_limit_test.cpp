/*
 * Checks the two depth-limited JSON parsers against kJsonMaxDepth. parse_json_bounded refuses a
 * whole document that nests too deep or is not valid JSON, and otherwise agrees with json::parse.
 * parse_json_capped keeps the shallow part of a message and puts a discarded value where nesting
 * passes the limit. Inputs go up to a million levels deep.
 */
#include "common/json_limit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;

// Wraps inner in depth bracket pairs: nested(3) gives "[[[1]]]", three levels of arrays.
std::string nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonLimit, DeepDocumentsAreRefusedOrCappedWithoutRecursion) {
  struct Case {
    const char* name;
    std::string text;
    bool refused;  // parse_json_bounded gives discarded
  };
  // Objects count as levels just like arrays, so kJsonMaxDepth - 1 arrays around one object sits
  // exactly at the limit; brackets inside a string are text, not nesting.
  const Case cases[] = {
      {"scalar", "\"x\"", false},
      {"at the limit", nested(zi::kJsonMaxDepth), false},
      {"objects at the limit", nested(zi::kJsonMaxDepth - 1, "{\"a\":1}"), false},
      {"one past the limit", nested(zi::kJsonMaxDepth + 1), true},
      {"100,000 deep", nested(100000), true},
      {"1,000,000 deep objects", [] {
         std::string s;
         for (int i = 0; i < 1000000; ++i) s += "{\"a\":";
         return s + "1" + std::string(1000000, '}');
       }(), true},
      {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\"]", false},
      {"not JSON", "[1,", true},
      {"trailing text", "{} x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json bounded = zi::parse_json_bounded(c.text);
    EXPECT_EQ(bounded.is_discarded(), c.refused);
    if (!c.refused) {
      // Anything accepted must parse to the same value as the unlimited parser.
      EXPECT_EQ(bounded, json::parse(c.text));
    }
  }
}

TEST(JsonLimit, CappedParseKeepsTheRestAndMarksWhatLiesTooDeep) {
  const std::string text = "{\"cmd\":\"connect\",\"args\":{\"link\":" + nested(1000000) + ",\"other\":\"x\"}}";
  const json msg = zi::parse_json_capped(text);
  ASSERT_TRUE(msg.is_object());
  EXPECT_EQ(msg["cmd"], "connect");
  EXPECT_EQ(msg["args"]["other"], "x");
  // The link is still an array down to the limit (the message and its args
  // are the first two levels), with a discarded value where the next array
  // would have opened; copies and dumps stay shallow.
  const json link = msg["args"]["link"];
  const json* v = &link;
  std::size_t arrays = 0;
  while (v->is_array()) {
    ASSERT_EQ(v->size(), 1u);
    v = &(*v)[0];
    ++arrays;
  }
  EXPECT_TRUE(v->is_discarded());
  // The outer object and args take the first two levels, so the link holds kJsonMaxDepth - 2
  // arrays before the discarded value.
  EXPECT_EQ(arrays, zi::kJsonMaxDepth - 2);
  EXPECT_FALSE(msg.dump().empty());
  // Input that is not JSON gives a discarded result, not a partial one.
  EXPECT_TRUE(zi::parse_json_capped("{\"a\":").is_discarded());
}

}  // namespace
