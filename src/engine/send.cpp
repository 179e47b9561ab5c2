#include "engine/send.h"

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scan/scan.h"

namespace zi::engine {
namespace {

// Every byte of the file, or nothing when it cannot be read to its end.
std::optional<std::string> read_whole(const std::string& path) {
  // Non-blocking, so that a pipe put where the photo was cannot hold a pool
  // thread; only a regular file is sent.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Reads of a regular file wait as usual (some network file systems honour the flag).
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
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
  auto read = [path = row.path] { return read_whole(path); };
  std::optional<std::optional<std::string>> bytes = co_await rt.run_blocking(std::move(read));
  if (!bytes || !*bytes)
    co_return unexpected(ApiError::http(std::string(kFileGone), 0));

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
  file.data = std::move(**bytes);
  file.filename = std::move(file_name);
  file.content_type = std::move(content_type);
  req.form.push_back(std::move(file));

  http::Result result = co_await client.perform(std::move(req));
  if (!result) co_return unexpected(api::network(result.error()));
  const long status = result->status;
  if (status >= 200 && status <= 299) co_return Expected<void, ApiError>{};
  co_return unexpected(ApiError::http("Storage refused the photo.", api::status_of(status)));
}

}  // namespace zi::engine
