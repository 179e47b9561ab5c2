// The upload tokens kept between runs: the whole token map as one JSON object in
// one credential-store item. Token values are secrets: nothing here logs them or
// puts them in an error message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/token_map.h"
#include "common/credential_store.h"
#include "common/expected.h"

namespace zi::tokens {

// The item that holds the map. The service is the bundle identifier.
inline constexpr std::string_view kService = "com.dunmarch.zezevid.uploader";
inline constexpr std::string_view kAccount = "upload-links";

// The map in a stored value: exactly one JSON object, white space around it
// allowed, every member value a string; a repeated name keeps its later value.
// Anything else gives nothing, so one bad member drops the whole value.
std::optional<TokenMap> parse_tokens(std::string_view text);

// Compact JSON object of the map ("{}" when empty), members in the map's order.
std::string tokens_json(const TokenMap& tokens);

// The stored map: empty when there is no item or its value is not a valid map;
// the failure when the store could not be asked.
Expected<TokenMap, StoreFailure> load_tokens(CredentialStore& store);

// Writes the whole map over the item. A failed write leaves the old value.
// With `prompts`, the store may ask the user (see CredentialStore::write).
WriteResult save_tokens(const TokenMap& tokens, CredentialStore& store, PromptScope* prompts = nullptr);

}  // namespace zi::tokens
