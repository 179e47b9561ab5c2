/*
 * Implements TestServer, a loopback HTTP/1.1 server on a port the kernel chooses, running one
 * io_context on its own thread: accept_loop accepts connections and spawns serve for each. serve
 * reads each request head and its Content-Length body, asks the handler for a Reply, records the
 * request and the in-flight counts under mutex_, then writes the reply shaped by its Mode, which
 * can cut, stall or never end the body. parse_multipart splits a multipart/form-data body back
 * into parts for test assertions, using the same header helpers, which match names without regard
 * to case and trim spaces and tabs.
 */
#include "http/test_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace zi::testing {

namespace {

using asio::ip::tcp;

// The cast to unsigned char keeps bytes of 128 and above valid arguments for std::tolower.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "Name: value" lines separated by CRLF.
std::vector<std::pair<std::string, std::string>> parse_header_lines(std::string_view lines) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!lines.empty()) {
    auto end = lines.find("\r\n");
    std::string_view line = lines.substr(0, end);
    lines = end == lines.npos ? std::string_view() : lines.substr(end + 2);
    auto colon = line.find(':');
    if (colon == line.npos) continue;
    out.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return out;
}

// The first header with a matching name wins, and a missing header gives nullopt, unlike a header
// present with an empty value.
std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// The quoted parameter `key` ("name", "filename") of a Content-Disposition value.
std::optional<std::string> disposition_param(std::string_view value, std::string_view key) {
  const std::string needle = "; " + std::string(key) + "=\"";
  auto at = value.find(needle);
  if (at == value.npos) return std::nullopt;
  at += needle.size();
  auto end = value.find('"', at);
  if (end == value.npos) return std::nullopt;
  return std::string(value.substr(at, end - at));
}

}  // namespace

std::optional<std::string> SeenRequest::header(std::string_view name) const { return find_header(headers, name); }

// Binding to port 0 lets the kernel choose a free port; the accept loop is spawned before the
// thread starts, so io_.run() has work and does not return at once.
TestServer::TestServer(Handler handler)
    : handler_(std::move(handler)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

// Stopping the context ends every coroutine, including stalled replies and held waits, so the join
// cannot hang on an open connection.
TestServer::~TestServer() {
  io_.stop();
  thread_.join();
}

// The path is appended as given, so url("") yields the base URL.
std::string TestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<SeenRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int TestServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

int TestServer::max_in_flight() const {
  std::lock_guard lock(mutex_);
  return max_in_flight_;
}

// Any accept error ends the loop; connections_ counts each accepted socket, which the reuse and
// concurrency tests compare.
asio::awaitable<void> TestServer::accept_loop() {
  for (;;) {
    std::error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> TestServer::serve(tcp::socket socket) {
  // A one-hour timer whose error is ignored, so it ends only when the context stops or the hour
  // passes.
  const auto wait_forever = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io_, std::chrono::hours(1));
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
  // buf lives for the whole connection, so bytes read past one request stay for the next one.
  std::string buf;
  for (;;) {
    std::error_code ec;
    const std::size_t head_size =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), "\r\n\r\n",
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    SeenRequest req;
    // head_size counts through the blank line; dropping 2 keeps the CRLF after the last header,
    // e.g. "GET / HTTP/1.1\r\nHost: x\r\n\r\n" has head_size 27 and a head of 25 bytes.
    std::string_view head(buf.data(), head_size - 2);
    const auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    // The request line is taken to be "method SP target SP version"; the version is not read.
    const auto sp2 = request_line.find(' ', sp1 + 1);
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    req.headers = parse_header_lines(head.substr(line_end + 2));
    buf.erase(0, head_size);
    // Only Content-Length framing is read; a request without the header is taken as having no
    // body.
    const std::size_t length = std::stoul(req.header("Content-Length").value_or("0"));
    if (buf.size() < length) {
      // Only the bytes still missing are read, since read_until may already have buffered part of
      // the body.
      co_await asio::async_read(socket, asio::dynamic_buffer(buf), asio::transfer_exactly(length - buf.size()),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);

    // The handler runs on the server thread for each request; without one every request gets 200
    // "ok".
    Reply reply = handler_ ? handler_(req) : Reply{.status = 200, .body = "ok"};
    {
      std::lock_guard lock(mutex_);
      // The request is recorded before any reply is written, so tests see it even when the reply
      // stalls or never comes.
      requests_.push_back(req);
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    }
    // Polls every 5 ms until the peak in-flight count reaches the target, or 10 seconds pass; the
    // peak is compared rather than the current count, so once it is reached every held reply goes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reply.hold_until_in_flight > 0 && std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (max_in_flight_ >= reply.hold_until_in_flight) break;
      }
      asio::steady_timer timer(io_, std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // A Stall reply writes nothing and keeps its in-flight count until the context stops.
    if (reply.mode == Reply::Mode::Stall) {
      co_await wait_forever();
      co_return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
    for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
    const bool endless = reply.mode == Reply::Mode::Endless;
    // Every mode but Whole announces reply.announced instead of the real body size; e.g. announced
    // 100 with a 10-byte body leaves 90 bytes never sent.
    const bool cut = reply.mode != Reply::Mode::Whole;
    // An endless reply has no length and asks to close, and each write repeats a 64 KiB block
    // followed by the body until the client stops reading.
    if (endless)
      out += "Connection: close\r\n\r\n" + std::string(65536, 'e');
    else
      out += "Content-Length: " + std::to_string(cut ? reply.announced : reply.body.size()) + "\r\n\r\n";
    out += reply.body;
    // An endless body goes on until the client closes the connection.
    do {
      co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    } while (endless && !ec);
    {
      std::lock_guard lock(mutex_);
      --in_flight_;
    }
    // Returning destroys the socket, so a CutBody client sees the connection close after the short
    // body.
    if (ec || reply.mode == Reply::Mode::CutBody || endless) co_return;
    // StallBody leaves the connection open after the short body, so only the client's own limit
    // can end the read.
    if (reply.mode == Reply::Mode::StallBody) {
      co_await wait_forever();
      co_return;
    }
  }
}

std::optional<std::vector<SeenPart>> parse_multipart(const std::string& body, const std::string& content_type) {
  const auto at = content_type.find("boundary=");
  if (!content_type.starts_with("multipart/form-data") || at == std::string::npos) return std::nullopt;
  // The boundary is everything after "boundary=" to the end of the value, taken as written.
  const std::string delim = "--" + content_type.substr(at + 9);
  if (!body.starts_with(delim)) return std::nullopt;
  std::vector<SeenPart> parts;
  std::size_t pos = delim.size();
  for (;;) {
    // The closing delimiter must be followed by exactly "--\r\n" and nothing more; any trailing
    // byte fails the parse.
    if (body.compare(pos, 4, "--\r\n") == 0 && pos + 4 == body.size()) return parts;
    if (body.compare(pos, 2, "\r\n") != 0) return std::nullopt;
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return std::nullopt;
    const auto headers = parse_header_lines(std::string_view(body).substr(pos, head_end - pos));
    pos = head_end + 4;
    // A part's data runs up to the next CRLF plus full delimiter, so a CRLF followed by only the
    // start of the boundary stays in the data.
    const auto next = body.find("\r\n" + delim, pos);
    if (next == std::string::npos) return std::nullopt;
    SeenPart part;
    const std::string disposition = find_header(headers, "Content-Disposition").value_or("");
    if (!disposition.starts_with("form-data")) return std::nullopt;
    part.name = disposition_param(disposition, "name").value_or("");
    part.filename = disposition_param(disposition, "filename");
    part.content_type = find_header(headers, "Content-Type");
    part.data = body.substr(pos, next - pos);
    parts.push_back(std::move(part));
    // Moves past the CRLF and delimiter, to the "\r\n" of the next part or the closing "--".
    pos = next + 2 + delim.size();
  }
}

}  // namespace zi::testing
