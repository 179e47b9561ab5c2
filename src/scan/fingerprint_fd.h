// The part of the fingerprint that follows opening the file and reading its
// size, separate so that tests can make the file shrink in between.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "common/expected.h"

namespace zi::scan::detail {

// Hashes the open file `fd` as a file of `size` bytes; reads short → error.
Expected<std::string, std::error_code> fingerprint_fd(int fd, std::uint64_t size);

}  // namespace zi::scan::detail
