// The process's HTTP/1.1 client: one libcurl multi handle driven by one thread
// of its own; requests are awaited from coroutines on any executor.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/expected.h"
#include "common/unique_fd.h"

namespace zi::http {

struct Options {
  std::string user_agent = "ZevizarIvovadid/0.1.0";
  std::chrono::milliseconds connect_timeout{15000};  // until the connection is ready (DNS, TLS included)
  std::chrono::milliseconds total_timeout{180000};   // from the start until the body is read
  // A reply body past this size is not read: the request ends there, without a body.
  std::size_t max_body = 8 * 1024 * 1024;
};

// The bytes of a form part read from an open file while they are sent: the
// first `size` bytes, the part's declared length. The reads run on `reader`
// (a pool for blocking work), so a slow disk never holds up the client's other
// transfers. A file that ends before `size` or fails to read ends the request.
struct FileBody {
  UniqueFd fd{};  // a regular file, blocking reads; closed once the request is done with it
  std::int64_t size = 0;
  asio::any_io_executor reader{};
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name{};
  std::string data{};                       // the part's bytes, unless `file` is set
  std::optional<FileBody> file{};           // a photo, streamed from its file
  std::optional<std::string> filename{};    // set for the file part
  std::optional<std::string> content_type{};
};

struct Request {
  std::string method{};  // "GET" or "POST"
  std::string url{};     // absolute http:// or https:// URL, used as given
  std::vector<std::pair<std::string, std::string>> headers{};  // e.g. {"Authorization", "Connector x"}
  std::optional<std::string> json_body{};  // sent with "Content-Type: application/json"
  std::vector<FormPart> form{};            // when not empty: multipart/form-data with a known total length
  bool read_body = true;  // false: the request ends at the final reply head (an empty body keeps the connection)
};

struct Response {
  long status = 0;                  // HTTP status of the final reply (after redirects)
  // Nothing when the body could not be read whole, was longer than max_body, or read_body was false.
  std::optional<std::string> body{};
};

// No reply head: bad URL or scheme, refused header, connect failure, time limit,
// or a file part that could not be read to its declared length.
struct Failure {
  std::string what{};
  bool file_unreadable = false;  // a file part ended early or failed to read
};

using Result = Expected<Response, Failure>;

class Client {
 public:
  explicit Client(Options o = {});
  // Fails the transfers still in flight (their coroutines resume with a
  // Failure on their executors) and joins the client's thread. Destroy the
  // client before the io_contexts of coroutines awaiting it.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Usable from any thread, concurrently; resumes the awaiting coroutine on
  // its own executor. The client must outlive the call.
  asio::awaitable<Result> perform(Request req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zi::http
