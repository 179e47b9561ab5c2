// The process's HTTP/1.1 client: one libcurl multi handle driven by one thread
// of its own; requests are awaited from coroutines on any executor.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/expected.h"

namespace zi::http {

struct Options {
  std::string user_agent = "ZevizarIvovadid/0.1.0";
  std::chrono::milliseconds connect_timeout{15000};  // until the connection is ready (DNS, TLS included)
  std::chrono::milliseconds total_timeout{180000};   // from the start until the body is read
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name{};
  std::string data{};                       // moved in; a photo's bytes for the file part (not copied again)
  std::optional<std::string> filename{};    // set for the file part
  std::optional<std::string> content_type{};
};

struct Request {
  std::string method{};  // "GET" or "POST"
  std::string url{};     // absolute http:// or https:// URL, used as given
  std::vector<std::pair<std::string, std::string>> headers{};  // e.g. {"Authorization", "Connector x"}
  std::optional<std::string> json_body{};  // sent with "Content-Type: application/json"
  std::vector<FormPart> form{};            // when not empty: multipart/form-data with a known total length
  bool read_body = true;                 // false: the reply body is read and dropped (connection kept)
};

struct Response {
  long status = 0;                  // HTTP status of the final reply (after redirects)
  std::optional<std::string> body{};  // nothing when the body could not be read whole, or read_body was false
};

// No reply head: bad URL or scheme, refused header, connect failure, time limit.
struct Failure {
  std::string what{};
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
