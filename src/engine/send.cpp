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

// The photo as it is now: opened when it is still the file the catalogue
// recorded, else changed (a regular file with another size or mtime) or gone.
// The size and mtime are those of the descriptor that is then streamed, so
// what is checked is what is sent.
struct Opened {
  UniqueFd fd{};
  bool changed = false;
};

// A regular file at the row's path whose size or mtime differ from the row's.
bool changed(const FileRow& row, const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_size != row.size || st.st_mtim.tv_sec != row.mtime);
}

Opened open_recorded(const FileRow& row) {
  // Non-blocking, so that a pipe put where the photo was cannot hold a pool
  // thread; only a regular file is sent.
  UniqueFd fd(::open(row.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (changed(row, st)) return {UniqueFd(), true};
  // Reads of a regular file wait as usual (some network file systems honour the flag).
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return {};
  return {std::move(fd), false};
}

// After a read of the file failed while it was sent: it changed (it shrank, or
// was replaced) rather than went away.
bool changed_since(const FileRow& row) {
  struct stat st {};
  return ::stat(row.path.c_str(), &st) == 0 && changed(row, st);
}

// A form value: a string as its text, anything else as compact JSON.
std::string form_value(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

asio::awaitable<Expected<void, SendError>> send_to_storage(runtime::Runtime& rt, http::Client& client,
                                                           FileRow row, Slot slot,
                                                           std::string file_name) {
  const auto gone = [] { return unexpected(SendError(ApiError::http(std::string(kFileGone), 0))); };
  auto open = [&row] { return open_recorded(row); };
  std::optional<Opened> opened = co_await rt.run_blocking(std::move(open));
  if (opened && opened->changed) co_return unexpected(SendError::file_changed());
  if (!opened || !opened->fd) co_return gone();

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
  file.file = http::FileBody{std::move(opened->fd), row.size, rt.blocking_executor()};
  file.filename = std::move(file_name);
  file.content_type = std::move(content_type);
  req.form.push_back(std::move(file));

  http::Result result = co_await client.perform(std::move(req));
  if (!result && result.error().file_unreadable) {
    // A photo that shrank while it was sent is there, changed; one whose
    // reads failed is gone.
    auto look = [&row] { return changed_since(row); };
    const std::optional<bool> is_changed = co_await rt.run_blocking(std::move(look));
    if (is_changed.value_or(false)) co_return unexpected(SendError::file_changed());
    co_return gone();
  }
  if (!result) co_return unexpected(SendError(api::network(result.error())));
  const long status = result->status;
  if (status >= 200 && status <= 299) co_return Expected<void, SendError>{};
  co_return unexpected(SendError(ApiError::http("Storage refused the photo.", api::status_of(status))));
}

}  // namespace zi::engine
