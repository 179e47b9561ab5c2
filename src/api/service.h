// The service's fixed names and the rule that cuts an upload token out of a pasted link.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zi::api {

// Every upload token starts with this: two lowercase letters and '_'.
inline constexpr std::string_view kTokenPrefix = "zv_";
// The service API used when the environment names no other.
inline constexpr std::string_view kDefaultApiBase = "https://api.zezevid.com";
// The service's web application.
inline constexpr std::string_view kWebOrigin = "https://zezevid.com";

// The upload token in a pasted upload link (or a bare token), or nothing when the
// text holds none: the piece after the last '/', '#' or '=', blanks trimmed, at
// least 21 characters of [A-Za-z0-9_-] starting with the token prefix.
std::optional<std::string> token_of(std::string_view link);

}  // namespace zi::api
