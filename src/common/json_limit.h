// JSON from outside the program (the service's replies, the page's command
// calls) is read with a nesting limit. The JSON library copies, compares and
// writes values by recursion, so a deep enough document would overflow the
// stack; nothing deeper than the limit is ever built.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zi {

// Arrays and objects nested deeper than this are refused; real documents stay far below.
inline constexpr std::size_t kJsonMaxDepth = 64;

namespace detail {

// Builds the document from the parser's events. A value that would open
// deeper than the limit either stops the parse (refuse) or is skipped whole
// and stands as a discarded value (cap). The parser itself keeps its nesting
// on a heap stack, so skipping any depth costs no stack.
class BoundedJsonBuilder {
 public:
  using Json = nlohmann::json;

  explicit BoundedJsonBuilder(bool cap) : cap_(cap) {}

  Json result{Json::value_t::discarded};

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    if (skipping_ == 0) slot_ = &(*open_.back())[k];  // a repeated key: the last one wins
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Where the next value goes: the root, the end of the open array, or the
  // slot of the last key of the open object.
  Json* place(Json v) {
    if (open_.empty()) {
      result = std::move(v);
      return &result;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool put(Json v) {
    if (skipping_ == 0) place(std::move(v));
    return true;
  }

  bool open(Json container) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (open_.size() >= kJsonMaxDepth) {
      if (!cap_) return false;
      place(Json(Json::value_t::discarded));
      skipping_ = 1;
      return true;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    if (skipping_ > 0)
      --skipping_;
    else
      open_.pop_back();
    return true;
  }

  bool cap_;
  std::vector<Json*> open_;  // the arrays and objects being filled, outermost first
  Json* slot_ = nullptr;
  std::size_t skipping_ = 0;  // depth inside a skipped value
};

inline nlohmann::json parse_bounded(std::string_view text, bool cap) {
  BoundedJsonBuilder builder(cap);
  if (!nlohmann::json::sax_parse(text, &builder)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return std::move(builder.result);
}

}  // namespace detail

// `text` as JSON; a discarded value when it is not JSON or nests deeper than kJsonMaxDepth.
inline nlohmann::json parse_json_bounded(std::string_view text) { return detail::parse_bounded(text, false); }

// `text` as JSON with every value that would open deeper than kJsonMaxDepth
// replaced by a discarded value, which no type test accepts: it reads as a
// value of the wrong type wherever it is looked at. A discarded value when
// `text` is not JSON.
inline nlohmann::json parse_json_capped(std::string_view text) { return detail::parse_bounded(text, true); }

}  // namespace zi
