/*
 * A loopback HTTP/1.1 server: run_sink binds an acceptor, reports its port, and runs one
 * io_context on `threads` threads, while listen starts a serve coroutine per accepted connection.
 * Each serve loop reads a request head, answers 400 and closes when Content-Length is missing or
 * Transfer-Encoding is present, reads and drops the body, answers 204, and keeps going with any
 * bytes of the next request already in its buffer.
 */
#include "http_sink.h"

#include <asio.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zi::bench {
namespace {

using asio::ip::tcp;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kNoContent = "HTTP/1.1 204 No Content\r\n\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of a header in a request head (names compared without case), or nothing.
std::optional<std::string> header(std::string_view head, std::string_view name) {
  const std::string h = lower(head);
  // The leading "\r\n" keeps the request line from matching and needs a whole header name; the
  // head passed in keeps its last "\r\n" so the last header's end is found too.
  const std::string key = "\r\n" + lower(name) + ":";
  const auto at = h.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + key.size();
  const auto end = h.find("\r\n", start);
  std::string value = h.substr(start, end - start);
  // The value comes back lowercased with leading blanks removed, so "100-Continue" matches below;
  // trailing blanks stay.
  value.erase(0, value.find_first_not_of(" \t"));
  return value;
}

asio::awaitable<void> serve(tcp::socket socket) {
  std::vector<char> buf(256 * 1024);
  std::size_t len = 0;  // bytes in buf not yet handled
  try {
    for (;;) {
      // The request head.
      std::size_t head_end;
      for (;;) {
        const std::string_view seen(buf.data(), len);
        head_end = seen.find("\r\n\r\n");
        if (head_end != std::string_view::npos) break;
        // A full buffer with no blank line yet ends the connection without a reply.
        if (len == buf.size()) co_return;  // a head this long is no request of ours
        len += co_await socket.async_read_some(asio::buffer(buf.data() + len, buf.size() - len), asio::use_awaitable);
      }
      const std::string_view head(buf.data(), head_end + 2);
      const auto length = header(head, "content-length");
      if (!length || header(head, "transfer-encoding")) {
        co_await asio::async_write(socket, asio::buffer(kBadRequest), asio::use_awaitable);
        co_return;
      }
      if (header(head, "expect") == "100-continue")
        co_await asio::async_write(socket, asio::buffer(kContinue), asio::use_awaitable);

      // The body: what came with the head, then the rest, read and dropped.
      std::size_t body_left = std::stoull(*length);
      // Example: len 1000, head_end 196, length 500 gives used 200, with_head 500, and the
      // remaining 300 bytes, the start of the next request, moved to the front.
      const std::size_t used = head_end + 4;
      const std::size_t with_head = std::min(len - used, body_left);
      body_left -= with_head;
      len -= used + with_head;
      std::memmove(buf.data(), buf.data() + used + with_head, len);
      while (body_left > 0) {
        const std::size_t n = co_await socket.async_read_some(
            asio::buffer(buf.data(), std::min(buf.size(), body_left)), asio::use_awaitable);
        body_left -= n;
      }
      co_await asio::async_write(socket, asio::buffer(kNoContent), asio::use_awaitable);
    }
  } catch (const std::exception&) {
    // The client closed the connection, or sent something else: done with it.
  }
}

asio::awaitable<void> listen(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int run_sink(int threads, const std::function<void(unsigned short)>& on_ready) {
  asio::io_context io(threads);
  tcp::acceptor acceptor(io);
  try {
    acceptor.open(tcp::v4());
    // Port 0 lets the system pick a free port, read back for on_ready.
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
  } catch (const std::exception&) {
    return 1;
  }
  on_ready(acceptor.local_endpoint().port());
  asio::co_spawn(io, listen(acceptor), asio::detached);
  std::vector<std::thread> pool;
  // The calling thread is one of the `threads`, so threads of 1 or less runs on it alone.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}

}  // namespace zi::bench
