#include "engine/send.h"

#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "scan/scan.h"

namespace zi::engine {
namespace {

// The photo opened for its upload, or nothing when it is gone or is no longer
// the file the catalogue recorded (another size or mtime). The size and mtime
// are those of the descriptor that is then streamed, so what is checked is
// what is sent.
std::optional<UniqueFd> open_recorded(const FileRow& row) {
  // Non-blocking, so that a pipe put where the photo was cannot hold a pool
  // thread; only a regular file is sent.
  UniqueFd fd(::open(row.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != row.size ||
      st.st_mtim.tv_sec != row.mtime)
    return std::nullopt;
  // Reads of a regular file wait as usual (some network file systems honour the flag).
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return std::nullopt;
  return fd;
}

// A form value: a string as its text, anything else as compact JSON.
std::string form_value(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

asio::awaitable<Expected<void, ApiError>> send_to_storage(runtime::Runtime& rt, http::Client& client,
                                                          FileRow row, Slot slot,
                                                          std::string file_name) {
  auto open = [&row] { return open_recorded(row); };
  std::optional<std::optional<UniqueFd>> fd = co_await rt.run_blocking(std::move(open));
  if (!fd || !*fd) co_return unexpected(ApiError::http(std::string(kFileGone), 0));

  std::string content_type(scan::content_type(row.path).value_or("image/jpeg"));
  http::Request req;
  req.method = "POST";
  req.url = std::move(slot.url);
  req.read_body = false;
  if (slot.fields.is_object()) {
    for (const auto& [key, value] : slot.fields.items()) {
      http::FormPart part;
      part.name = key;
      part.data = form_value(value);
      req.form.push_back(std::move(part));
    }
  }
  http::FormPart file;
  file.name = "file";
  // Exactly the recorded bytes, read as they are sent.
  file.file = http::FileBody{std::move(**fd), row.size, rt.blocking_executor()};
  file.filename = std::move(file_name);
  file.content_type = std::move(content_type);
  req.form.push_back(std::move(file));

  http::Result result = co_await client.perform(std::move(req));
  // A photo that shrank or could not be read while it was sent is gone as well.
  if (!result && result.error().file_unreadable) co_return unexpected(ApiError::http(std::string(kFileGone), 0));
  if (!result) co_return unexpected(api::network(result.error()));
  const long status = result->status;
  if (status >= 200 && status <= 299) co_return Expected<void, ApiError>{};
  co_return unexpected(ApiError::http("Storage refused the photo.", api::status_of(status)));
}

}  // namespace zi::engine
