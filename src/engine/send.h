// One storage upload: a photo posted as multipart/form-data to the slot the service
// handed out.
#pragma once

#include <string>

#include <asio.hpp>

#include "api/api.h"
#include "api/error.h"
#include "api/http/client.h"
#include "common/expected.h"
#include "runtime/runtime.h"
#include "store/rows.h"

namespace zi::engine {

// The error of an upload whose file could not be read, or was no longer the
// recorded one; the scan pass puts such a photo back in the queue when it finds
// the file again.
inline constexpr std::string_view kFileGone =
    "This file is no longer there. Was the card or drive removed?";

// Opens the row's file on the runtime's blocking pool, then posts the slot's fields
// (ascending key order) and the "file" part to the slot's url, without
// "Authorization"; the file part is the row's recorded number of bytes, streamed
// from the open file as it is sent. Success is a 2xx answer (the request ends at its
// head). A file that is gone, is no longer the recorded one (size or mtime), or
// ends early or fails to read while it is sent is Http status 0 (kFileGone);
// another status is Http "Storage refused the photo."; no answer is Network. The
// runtime and the client must outlive the call.
asio::awaitable<Expected<void, ApiError>> send_to_storage(runtime::Runtime& rt, http::Client& client,
                                                          FileRow row, Slot slot,
                                                          std::string file_name);

}  // namespace zi::engine
