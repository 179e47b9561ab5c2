// A small HTTP/1.1 server on 127.0.0.1 for the client's tests: records what
// it receives and answers as each test scripts it, including broken answers.
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zi::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  enum class Mode {
    Whole,        // status, headers, body, connection kept
    CutBody,      // announces `announced` bytes, sends the body, closes
    StallBody,    // announces `announced` bytes, sends the body, then never more
    Stall,        // reads the request and never answers
    Endless,      // status and headers without a length, then body bytes until the client goes
  };
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  Mode mode = Mode::Whole;
  std::size_t announced = 0;
  // Answers only once this many requests have been inside the server at once (or
  // after 10 s, so that a test never hangs here).
  int hold_until_in_flight = 0;
};

class TestServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;
  explicit TestServer(Handler handler = {});  // default: 200 "ok"
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string url(std::string_view path) const;  // "http://127.0.0.1:<port>" + path
  unsigned short port() const { return port_; }
  std::vector<SeenRequest> requests() const;
  int connections() const;
  int max_in_flight() const;

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);

  Handler handler_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
  int connections_ = 0;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  std::thread thread_;
};

// One part of a multipart/form-data body as a server reads it.
struct SeenPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

// Splits a multipart/form-data body; nothing when it is not well formed.
std::optional<std::vector<SeenPart>> parse_multipart(const std::string& body, const std::string& content_type);

}  // namespace zi::testing
