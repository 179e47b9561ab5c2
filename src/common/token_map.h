// Upload tokens by event code.
#pragma once

#include <map>
#include <string>

namespace zi {

using TokenMap = std::map<std::string, std::string>;

}  // namespace zi
