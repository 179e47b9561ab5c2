// The context as written in manifest/, before its fixed texts are parsed.
// context_source() is generated at build time (zi_gen_context).
#pragma once

#include <string>
#include <vector>

#include "shell/context/context.h"

namespace zi::shell::detail {

struct GrantSource {
  std::string key;
  std::vector<std::string> windows;
};

struct ContextSource {
  Config config;  // every value but config.build.dev_url
  std::string dev_url;
  PackageInfo package;  // every value but package.version
  std::string version;
  std::vector<GrantSource> allowed;
  std::vector<GrantSource> denied;
  std::vector<std::string> opener_allow;
  std::vector<std::string> opener_deny;
};

ContextSource context_source();

}  // namespace zi::shell::detail
