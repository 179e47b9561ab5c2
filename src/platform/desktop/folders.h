// The user's XDG base folders, read from the environment on every call.
#pragma once

#include <filesystem>
#include <string>

#include "common/expected.h"

namespace zi::platform {

// $HOME when it is absolute, else the home folder of the password database.
Expected<std::filesystem::path, std::string> home_folder();

// The value of `variable` when it is an absolute path, else `fallback` under
// the home folder (an XDG base directory: relative values are ignored).
Expected<std::filesystem::path, std::string> xdg_folder(const char* variable,
                                                        const std::filesystem::path& fallback);

}  // namespace zi::platform
