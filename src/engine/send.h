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

// The error of an upload whose file could not be opened or read; the scan pass
// puts such a photo back in the queue when it finds the file again.
inline constexpr std::string_view kFileGone =
    "This file is no longer there. Was the card or drive removed?";

// Why a storage upload did not succeed.
struct SendError {
  // The file is there but is no longer the version its row recorded (another
  // size or mtime), or it changed while it was sent: nothing of it is to be
  // reported as taken, and no failure is to be recorded; the scan pass records
  // the version now there. `api` is then unused.
  bool changed = false;
  ApiError api{};

  static SendError file_changed() { return SendError{true, {}}; }
  SendError() = default;
  SendError(bool changed, ApiError api) : changed(changed), api(std::move(api)) {}
  SendError(ApiError api) : api(std::move(api)) {}  // NOLINT: every service error is one
};

// Opens the row's file on the runtime's blocking pool, then posts the slot's fields
// (ascending key order) and the "file" part to the slot's url, without
// "Authorization"; the file part is the row's recorded number of bytes, streamed
// from the open file as it is sent. Success is a 2xx answer (the request ends at its
// head) for a file that stayed as it was opened until then. A file that is there
// with another size or mtime than its row when opened, or whose size, mtime or
// ctime moved while it was sent, is `changed`; one that cannot be opened, is not
// a regular file, or fails to read while it is sent is Http status 0 (kFileGone);
// another status is Http "Storage refused the photo."; no answer is Network. The
// runtime and the client must outlive the call.
asio::awaitable<Expected<void, SendError>> send_to_storage(runtime::Runtime& rt, http::Client& client,
                                                           FileRow row, Slot slot,
                                                           std::string file_name);

}  // namespace zi::engine
