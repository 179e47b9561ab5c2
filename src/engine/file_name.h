// The name under which a photo is announced to the service and sent to the storage.
#pragma once

#include <string>
#include <string_view>

namespace zi::engine {

// The path's last component as UTF-8 text (invalid bytes replaced); repeated and
// trailing slashes and "." components do not count. "photo.jpg" when there is no
// name: an empty path, the root, "." alone, or a path ending in "..".
std::string file_name(std::string_view path);

}  // namespace zi::engine
