#include "shell/tokens/tokens.h"

#include <nlohmann/json.hpp>

namespace zi::tokens {

namespace {

using Json = nlohmann::json;

// Accepts one flat object of strings and nothing else; stops at the first
// event that breaks that rule, so a bad value is never built up.
class FlatStringObject : public nlohmann::json_sax<Json> {
 public:
  TokenMap map;

  bool start_object(std::size_t) override { return depth_++ == 0; }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    key_ = std::move(name);
    return true;
  }
  bool string(string_t& value) override {
    if (depth_ != 1) return false;
    map.insert_or_assign(key_, std::move(value));  // a repeated name: the later value wins
    return true;
  }
  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;
  std::string key_;
};

}  // namespace

std::optional<TokenMap> parse_tokens(std::string_view text) {
  // The JSON reader skips a leading byte order mark and stops at a NUL byte as if
  // the text ended there; neither is valid JSON, so refuse both.
  if (text.substr(0, 3) == "\xEF\xBB\xBF" || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  FlatStringObject sax;
  // Strict: nothing but white space may follow the object.
  if (!Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true)) return std::nullopt;
  return std::move(sax.map);
}

std::string tokens_json(const TokenMap& tokens) {
  Json object = Json::object();
  for (const auto& [event_code, token] : tokens) object[event_code] = token;
  // Replace rather than throw on a text that is not UTF-8: saving never fails.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Expected<TokenMap, StoreFailure> load_tokens(CredentialStore& store) {
  ReadResult read = store.read();
  if (!read) return unexpected(read.error());
  if (!read->has_value()) return TokenMap{};
  return parse_tokens(**read).value_or(TokenMap{});
}

WriteResult save_tokens(const TokenMap& tokens, CredentialStore& store, PromptScope* prompts) {
  return store.write(tokens_json(tokens), prompts);
}

}  // namespace zi::tokens
