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
// what is checked is what is sent. `check` is the same open file, kept to look
// at it again once it has been sent.
struct Opened {
  UniqueFd fd{};
  UniqueFd check{};
  struct stat as_opened {};
  bool changed = false;
};

enum class Since { same, changed, unknown };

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
  if (changed(row, st)) return {UniqueFd(), UniqueFd(), {}, true};
  // Reads of a regular file wait as usual (some network file systems honour the flag).
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return {};
  UniqueFd check(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!check) return {};
  return {std::move(fd), std::move(check), st, false};
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The open file after it was sent, against how it was when opened. Any write
// moves the ctime, also one that puts the size and mtime back (rsync
// --inplace, cp -p), and so does a delete or a rename over it.
Since since_opened(int fd, const struct stat& then) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return Since::unknown;
  const bool same = now.st_size == then.st_size && same_time(now.st_mtim, then.st_mtim) &&
                    same_time(now.st_ctim, then.st_ctim);
  return same ? Since::same : Since::changed;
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
  const bool taken = result && result->status >= 200 && result->status <= 299;
  const bool unreadable = !result && result.error().file_unreadable;
  if (taken || unreadable) {
    // The body is the file as each part of it was read: a photo changed
    // meanwhile (overwritten in place, cut short, grown, replaced) may have
    // gone out as two versions in one, and is not reported as uploaded. One
    // whose reads failed without a change is gone.
    auto look = [&opened] { return since_opened(opened->check.get(), opened->as_opened); };
    const std::optional<Since> looked = co_await rt.run_blocking(std::move(look));
    const Since since = looked.value_or(Since::unknown);
    if (since == Since::changed || (taken && since == Since::unknown))
      co_return unexpected(SendError::file_changed());
    if (unreadable) co_return gone();
    co_return Expected<void, SendError>{};
  }
  if (!result) co_return unexpected(SendError(api::network(result.error())));
  const long status = result->status;
  co_return unexpected(SendError(ApiError::http("Storage refused the photo.", api::status_of(status))));
}

}  // namespace zi::engine
