// The generated constant data behind assets.h (written at build time from ui/).
#pragma once

#include "assets/assets.h"

namespace zi::assets::detail {

extern const std::span<const Asset> kTable;
extern const std::span<const std::string_view> kScriptHashTable;
extern const Icon kIcon;

}  // namespace zi::assets::detail
