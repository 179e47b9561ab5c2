/*
 * Checks how a token map is read from and written to text, and how it is loaded from and saved to
 * a credential store. parse_tokens accepts text only when all of it is a single JSON object whose
 * members are all strings. Any other text gives no map at all. tokens_json writes the map as
 * compact JSON in key order, and parse_tokens reads that output back. load_tokens and save_tokens
 * go through a CredentialStore, here an in-memory one whose reads and writes can be made to fail.
 */
#include "shell/tokens/tokens.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zi::tokens {
namespace {

// One table row: `name` labels the test, and a `want` of nullopt means the whole text must be
// rejected.
struct ParseCase {
  const char* name;
  std::string text;
  std::optional<TokenMap> want;
};

// Names the case instead of dumping its bytes in test names.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTokens : public ::testing::TestWithParam<ParseCase> {};

// The whole optional is compared, so one bad member must reject the entire text rather than just
// skip that member.
TEST_P(ParseTokens, AcceptsExactlyOneObjectOfStrings) {
  EXPECT_EQ(parse_tokens(GetParam().text), GetParam().want);
}

// Gives rejected rows a short, readable name in the table.
const std::nullopt_t kDropped = std::nullopt;

// The last argument names each generated test after its row, so row names must stay unique and use
// only letters, digits or underscores. An empty object yields an empty map, while empty or blank
// text yields nothing. NulAfterObject passes an explicit length of 10 so that the bytes after the
// embedded NUL reach the parser and must make it fail.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseTokens,
    ::testing::Values(
        ParseCase{"Valid", R"({"ev1":"zv_aaa","ev2":"zv_bbb"})", TokenMap{{"ev1", "zv_aaa"}, {"ev2", "zv_bbb"}}},
        ParseCase{"WhiteSpaceAround", " \n\t\r{ \"ev1\" :\n \"zv_a\" }\r\n \t", TokenMap{{"ev1", "zv_a"}}},
        ParseCase{"LaterDuplicateWins", R"({"ev":"first","other":"x","ev":"second"})",
                  TokenMap{{"ev", "second"}, {"other", "x"}}},
        ParseCase{"EmptyObject", "{}", TokenMap{}},
        ParseCase{"EscapesAndUnicode", R"({"\u00e9v\"1":"a\\b\/c\n","ü":"ß"})",
                  TokenMap{{"\xC3\xA9v\"1", "a\\b/c\n"}, {"\xC3\xBC", "\xC3\x9F"}}},
        ParseCase{"NumberMemberDropsAll", R"({"ev1":"zv_a","ev2":5})", kDropped},
        ParseCase{"BooleanMember", R"({"ev1":true})", kDropped},
        ParseCase{"NullMember", R"({"ev1":null})", kDropped},
        ParseCase{"ArrayMember", R"({"ev1":["zv_a"]})", kDropped},
        ParseCase{"NestedObject", R"({"ev1":"zv_a","ev2":{"t":"zv_b"}})", kDropped},
        ParseCase{"Array", R"(["zv_a"])", kDropped},
        ParseCase{"String", R"("zv_a")", kDropped},
        ParseCase{"Number", "42", kDropped},
        ParseCase{"TrailingGarbage", R"({"ev1":"zv_a"} x)", kDropped},
        ParseCase{"TwoObjects", R"({"ev1":"zv_a"}{"ev2":"zv_b"})", kDropped},
        ParseCase{"NulAfterObject", std::string("{}\0{\"x\":1}", 10), kDropped},
        ParseCase{"EmptyText", "", kDropped},
        ParseCase{"OnlyWhiteSpace", " \n", kDropped},
        ParseCase{"Unterminated", R"({"ev1":"zv_a")", kDropped},
        ParseCase{"InvalidUtf8InValue", "{\"ev1\":\"zv_\xFF\"}", kDropped},
        ParseCase{"InvalidUtf8InName", "{\"\xC3\x28\":\"zv_a\"}", kDropped},
        ParseCase{"ByteOrderMark", "\xEF\xBB\xBF{}", kDropped}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(TokensJson, IsCompactWithStandardEscapes) {
  EXPECT_EQ(tokens_json({}), "{}");
  EXPECT_EQ(tokens_json({{"ev1", "zv_a"}}), R"({"ev1":"zv_a"})");
  EXPECT_EQ(tokens_json({{"b", "2"}, {"a", "1"}}), R"({"a":"1","b":"2"})");
  EXPECT_EQ(tokens_json({{"q\"", "back\\slash\ttab/\x01"}, {"\xC3\xA9", "\xE2\x82\xAC"}}),
            "{\"q\\\"\":\"back\\\\slash\\ttab/\\u0001\",\"\xC3\xA9\":\"\xE2\x82\xAC\"}");
}

// The round trip covers an empty key with an empty value, an embedded quote, a newline and
// multi-byte UTF-8.
TEST(TokensJson, ReadsBackToTheSameMap) {
  const TokenMap map{{"ev1", "zv_a"}, {"ev \"2\"", "zv_\n\xC3\xA9"}, {"", ""}};
  EXPECT_EQ(parse_tokens(tokens_json(map)), map);
}

// parse_tokens rejects invalid UTF-8 (see InvalidUtf8InValue), so this can only pass if
// tokens_json changes such bytes into text that parses.
TEST(TokensJson, TextThatIsNotUtf8StillGivesValidJson) {
  const std::string text = tokens_json({{"ev1", "zv_\xFF"}});
  EXPECT_TRUE(parse_tokens(text).has_value()) << text;
}

// A credential store in memory that can be told to fail.
class MemoryStore : public CredentialStore {
 public:
  // nullopt means the store holds no item, which is a successful read with nothing in it, not a
  // failure.
  std::optional<std::string> value;
  // Makes every read fail with Unreachable.
  bool unreachable = false;
  // A failing write is still recorded in `writes` but leaves `value` unchanged.
  bool fail_writes = false;
  // Every write attempt in order, failed ones included.
  std::vector<std::string> writes;

  ReadResult read() override {
    if (unreachable) return unexpected(StoreFailure::Unreachable);
    return value;
  }
  // The prompt scope is ignored; writes never need an unlock here.
  WriteResult write(const std::string& text, PromptScope*) override {
    writes.push_back(text);
    if (fail_writes) return unexpected(StoreFailure::Locked);
    value = text;
    return {};
  }
  // Never prompts, so the unlock path is not exercised.
  UnlockAsk ask_to_unlock(PromptScope&) override { return UnlockAsk::NotAsked; }
};

// What a load gave: the map, or nothing when the store could not be asked.
std::optional<TokenMap> loaded(CredentialStore& store) {
  auto map = load_tokens(store);
  // Unwraps the load result into a plain optional so the test can compare it with a map or with
  // nullopt.
  if (!map) return std::nullopt;
  return *map;
}

// No item gives an empty map; a duplicate key keeps its last value; a stored value that is not a
// token map also gives an empty map rather than a failure. Only an unreachable store gives
// nothing.
TEST(LoadTokens, GivesTheStoredMapAnEmptyOneOrNothingWhenTheStoreCannotBeAsked) {
  MemoryStore store;
  EXPECT_EQ(loaded(store), TokenMap{}) << "no item";
  store.value = R"( {"ev1":"zv_a","ev1":"zv_b"} )";
  EXPECT_EQ(loaded(store), (TokenMap{{"ev1", "zv_b"}}));
  store.value = R"({"ev1":"zv_a","ev2":1})";
  EXPECT_EQ(loaded(store), TokenMap{}) << "a value that is not a token map";
  store.unreachable = true;
  EXPECT_EQ(loaded(store), std::nullopt);
}

// A successful save replaces the stored value with compact, key-sorted JSON. The third save fails:
// it is counted in writes (3), its Locked error comes back unchanged, and the stored "{}" stays.
TEST(SaveTokens, WritesTheWholeMapAndReportsFailures) {
  MemoryStore store;
  EXPECT_TRUE(save_tokens({{"ev2", "zv_b"}, {"ev1", "zv_a"}}, store));
  EXPECT_EQ(store.value, R"({"ev1":"zv_a","ev2":"zv_b"})");
  EXPECT_TRUE(save_tokens({}, store));
  EXPECT_EQ(store.value, "{}");

  store.fail_writes = true;
  const WriteResult failed = save_tokens({{"ev3", "zv_c"}}, store);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), StoreFailure::Locked);
  EXPECT_EQ(store.writes.size(), 3u);
  EXPECT_EQ(store.value, "{}") << "a failed write leaves the previous value";
}

}  // namespace
}  // namespace zi::tokens
