/*
 * Implements the loopback HTTP/1.1 test server declared in the header, on one io_context run by
 * one thread. The constructor binds the listener and spawns an accept loop, and each accepted
 * socket gets a Connection coroutine. That coroutine reads a request (head, then a Content-Length
 * or chunked body, then multipart parts), records it under mu_, calls the observer, optionally
 * holds a storage request, and writes whatever answer() picks: a pushed reply, a handler, or the
 * happy path. All scripted and recorded state lives in FakeService behind mu_, and stop() ends the
 * thread before destroying the context.
 */
#include "fake_service/fake_service.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace zi::testing {
namespace {

using asio::ip::tcp;
using nlohmann::json;
// Completion token that makes awaited asio operations return an (error_code, result) tuple instead
// of throwing, so every read, write and wait below checks ec itself.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Limit on buffered head bytes: a line with no CRLF, or a request head, larger than this ends the
// connection.
constexpr std::size_t kMaxHead = 64 * 1024;
// Limit on a request body, checked for Content-Length and for the running total of chunks.
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;

// Case-insensitive ASCII comparison; strings of different length never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips only spaces and tabs at both ends and returns a view into the same storage.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of `key` among the "; key=value" parameters of a header value.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
  // Parameters start after the first ';', so the leading token (e.g. "form-data") is never taken
  // as a key. For value `form-data; name="file"; filename="a.jpg"` and key "name", the first item
  // is `name="file"`, which matches and yields `file` with the quotes removed.
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = value.substr(pos + 1);
    const std::size_t next = rest.find(';');
    std::string_view item = trim(rest.substr(0, next));
    // Advances to the next ';' in the whole value, or to npos after the last item so the loop
    // ends.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
    const std::size_t eq = item.find('=');
    // Items without '=' and non-matching keys are skipped; the first matching key wins.
    if (eq == std::string_view::npos || !iequals(trim(item.substr(0, eq)), key)) continue;
    std::string_view v = trim(item.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return std::nullopt;
}

// Matching is exact on method and on the path with its query already removed; anything else is
// Other and gets 404 on the happy path.
Route route_of(std::string_view method, std::string_view path) {
  if (method == "GET" && path == "/connect") return Route::Connect;
  if (method == "POST" && path == "/connect/upload-urls") return Route::UploadUrls;
  if (method == "POST" && path == "/connect/upload-complete") return Route::UploadComplete;
  // "/storage/" is 9 characters, so the size check demands a non-empty id after it.
  if (method == "POST" && path.starts_with("/storage/") && path.size() > 9) return Route::Storage;
  return Route::Other;
}

// Parses a body laid out as `--B CRLF headers CRLF CRLF data CRLF --B ... --B--`. Any malformed
// step returns the parts parsed so far rather than failing.
std::vector<Part> parse_multipart(const std::string& content_type, const std::string& body) {
  std::vector<Part> parts;
  const auto boundary = header_param(content_type, "boundary");
  // Without a usable boundary parameter the body is not split and no parts are returned.
  if (!boundary || boundary->empty()) return parts;
  const std::string delim = "--" + *boundary;
  std::size_t pos = body.find(delim);
  if (pos == std::string::npos) return parts;
  pos += delim.size();
  // After each delimiter, "--" marks the closing delimiter and CRLF starts another part; anything
  // else stops parsing.
  while (pos + 2 <= body.size() && body.compare(pos, 2, "--") != 0) {
    if (body.compare(pos, 2, "\r\n") != 0) break;
    pos += 2;
    Part part;
    // Part headers, up to the blank line.
    for (;;) {
      const std::size_t eol = body.find("\r\n", pos);
      if (eol == std::string::npos) return parts;
      const std::string_view line(body.data() + pos, eol - pos);
      pos = eol + 2;
      if (line.empty()) break;
      const std::size_t colon = line.find(':');
      // Header lines without a colon are ignored here, unlike in the request head.
      if (colon == std::string_view::npos) continue;
      const std::string_view name = trim(line.substr(0, colon));
      const std::string_view value = trim(line.substr(colon + 1));
      if (iequals(name, "Content-Disposition")) {
        // A part without a Content-Disposition name keeps an empty name, so part("") would find
        // it.
        part.name = header_param(value, "name").value_or("");
        part.filename = header_param(value, "filename");
      } else if (iequals(name, "Content-Type")) {
        part.content_type = std::string(value);
      }
    }
    // The CRLF before the next delimiter belongs to the delimiter, so it is excluded from the
    // part's data.
    const std::size_t end = body.find("\r\n" + delim, pos);
    if (end == std::string::npos) return parts;
    part.data = body.substr(pos, end - pos);
    parts.push_back(std::move(part));
    // Leaves pos just after the next delimiter, where the "--" or CRLF check of the loop applies
    // again.
    pos = end + 2 + delim.size();
  }
  return parts;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Unlisted codes still form a valid status line, with a generic phrase.
    default: return "Status";
  }
}

// Builds the status line and headers only; callers append the body. Content-Length is always the
// full body size, which Truncate mode relies on to announce more than it sends.
std::string reply_head(const Reply& reply, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  // 1xx, 204 and 304 replies carry no body by definition.
  const bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
  if (!bodiless) {
    head += "Content-Type: " + reply.content_type + "\r\n";
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  head += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

// ---- Received and Reply ----------------------------------------------------------

std::optional<std::string> Received::header(std::string_view name) const {
  // Linear search in arrival order, so with repeated headers the first one is returned.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

nlohmann::json Received::json() const {
  // Parsing with exceptions disabled yields a discarded value on bad input, which is mapped to a
  // null json; an empty body therefore also gives null.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

const Part* Received::part(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

// Keeps the default application/json content type and the Normal mode.
Reply Reply::json(int status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply Reply::data(const nlohmann::json& data) { return json(200, {{"data", data}}); }

Reply Reply::message(int status, const std::string& message) {
  return json(status, {{"message", message}});
}

// The only factory that switches the content type to text/plain.
Reply Reply::raw(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/plain";
  return r;
}

// Silent and Drop keep the default status and body; serve() ignores both for these modes.
Reply Reply::silent() {
  Reply r;
  r.mode = Mode::Silent;
  return r;
}

Reply Reply::drop() {
  Reply r;
  r.mode = Mode::Drop;
  return r;
}

// ---- One connection ----------------------------------------------------------------

struct FakeService::Connection {
  // The fake outlives every Connection, since stop() destroys the context and with it all
  // coroutine frames before the fake's members go.
  FakeService& fake;
  tcp::socket sock;
  // Bytes read but not yet consumed; line() and read_exact() take from its front so pipelined data
  // carries over to the next request.
  std::string buf;

  // Reads more bytes into buf; false when the peer closed or the read failed.
  asio::awaitable<bool> read_more() {
    // Reads at most 16 KiB per call; any error, including end of stream, reports false.
    char tmp[16384];
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(tmp), use_tuple);
    if (ec) co_return false;
    buf.append(tmp, n);
    co_return true;
  }

  asio::awaitable<bool> write(std::string_view data) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(data), use_tuple);
    co_return !ec;
  }

  // One CRLF-terminated line taken from the front of buf.
  asio::awaitable<std::optional<std::string>> line() {
    std::size_t eol;
    while ((eol = buf.find("\r\n")) == std::string::npos) {
      // Bounds a line with no CRLF yet, so a peer cannot grow buf without limit.
      if (buf.size() > kMaxHead) co_return std::nullopt;
      const bool more = co_await read_more();
      if (!more) co_return std::nullopt;
    }
    std::string l = buf.substr(0, eol);
    buf.erase(0, eol + 2);
    co_return l;
  }

  asio::awaitable<bool> read_exact(std::size_t n, std::string& out) {
    while (buf.size() < n) {
      const bool more = co_await read_more();
      if (!more) co_return false;
    }
    out.append(buf, 0, n);
    buf.erase(0, n);
    co_return true;
  }

  asio::awaitable<bool> read_chunked(std::string& out) {
    for (;;) {
      auto size_line = co_await line();
      if (!size_line) co_return false;
      std::size_t size = 0;
      const std::string_view s = *size_line;
      // Parses the hex chunk size. Parsing stops at the first non-hex character, so a chunk
      // extension such as "1a;x=y" still yields 0x1a, while a line with no hex digits is rejected
      // by the p check.
      const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), size, 16);
      if (ec != std::errc() || p == s.data() || out.size() + size > kMaxBody) co_return false;
      // The zero-size chunk ends the body; trailer lines are read and discarded up to the blank
      // line.
      if (size == 0) {
        for (;;) {  // trailers, up to the blank line
          auto t = co_await line();
          if (!t) co_return false;
          if (t->empty()) co_return true;
        }
      }
      std::string crlf;
      const bool data = co_await read_exact(size, out);
      if (!data) co_return false;
      // Every chunk's data must be followed by exactly CRLF, or the body is rejected.
      const bool end = co_await read_exact(2, crlf);
      if (!end || crlf != "\r\n") co_return false;
    }
  }

  // Reads one request; nothing when the connection ended or the request was unusable.
  asio::awaitable<std::optional<Received>> read_request() {
    Received r;
    auto request_line = co_await line();
    // Blank lines before the request line are skipped.
    while (request_line && request_line->empty()) {
      auto next = co_await line();
      request_line = std::move(next);
    }
    if (!request_line) co_return std::nullopt;
    const std::size_t sp1 = request_line->find(' ');
    // Method is up to the first space and target up to the last space; the HTTP version after it
    // is not checked.
    const std::size_t sp2 = request_line->rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) co_return std::nullopt;
    r.method = request_line->substr(0, sp1);
    r.target = request_line->substr(sp1 + 1, sp2 - sp1 - 1);
    r.path = r.target.substr(0, r.target.find('?'));
    r.head = *request_line + "\r\n";
    for (;;) {
      auto h = co_await line();
      if (!h) co_return std::nullopt;
      if (h->empty()) break;
      r.head += *h + "\r\n";
      if (r.head.size() > kMaxHead) co_return std::nullopt;
      const std::size_t colon = h->find(':');
      // A header line without a colon makes the whole request unusable and ends the connection.
      if (colon == std::string::npos) co_return std::nullopt;
      r.headers.emplace_back(std::string(trim(std::string_view(*h).substr(0, colon))),
                             std::string(trim(std::string_view(*h).substr(colon + 1))));
    }
    r.route = route_of(r.method, r.path);
    // Held at Body, the wait comes before the 100 Continue answer and before any body bytes are
    // read, so a client waiting for 100 Continue, or one whose socket buffers fill, stalls here.
    if (r.route == Route::Storage) co_await wait_released(Hold::Body);
    if (auto expect = r.header("Expect"); expect && iequals(*expect, "100-continue")) {
      const bool sent = co_await write("HTTP/1.1 100 Continue\r\n\r\n");
      if (!sent) co_return std::nullopt;
    }
    // Chunked framing takes precedence over Content-Length; with neither header the body is empty.
    if (auto te = r.header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
      r.chunked = true;
      const bool whole = co_await read_chunked(r.body);
      if (!whole) co_return std::nullopt;
    } else if (auto cl = r.header("Content-Length")) {
      std::size_t n = 0;
      const auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      // The whole header value must be decimal digits within kMaxBody; "12 " or "+5" is rejected.
      if (ec != std::errc() || p != cl->data() + cl->size() || n > kMaxBody) co_return std::nullopt;
      const bool whole = co_await read_exact(n, r.body);
      if (!whole) co_return std::nullopt;
    }
    if (auto ct = r.header("Content-Type"); ct && ct->starts_with("multipart/form-data"))
      r.parts = parse_multipart(*ct, r.body);
    co_return r;
  }

  // Waits until a storage request held at `at` is released.
  asio::awaitable<void> wait_released(Hold at) {
    // The timer expires only at the end of time, so in practice it wakes only when wake_released()
    // cancels it.
    asio::steady_timer timer(sock.get_executor(), asio::steady_timer::time_point::max());
    std::list<Held>::iterator me;
    {
      std::lock_guard lock(fake.mu_);
      // Returns at once unless holding is on at this exact stage, so a request held at Reply never
      // waits at Body and vice versa.
      if (!fake.holding_ || fake.hold_at_ != at) co_return;
      // The list keeps arrival order, which release_storage() uses to release the oldest first;
      // the timer address is what wake_released() cancels.
      me = fake.held_.insert(fake.held_.end(), Held{++fake.next_held_, &timer, false});
    }
    for (;;) {
      {
        std::lock_guard lock(fake.mu_);
        // Each waiter erases its own entry on the io thread; wake_released() runs there too. A
        // release that lands before the first wait only posts its cancel, which cannot run until
        // this coroutine suspends in async_wait.
        if (me->released) {
          fake.held_.erase(me);
          co_return;
        }
      }
      // A cancelled wait returns with an error that is ignored; the loop then rechecks released
      // under the lock.
      co_await timer.async_wait(use_tuple);
    }
  }

  // Counts a storage request in flight from its arrival until it is answered or dropped.
  struct InFlight {
    FakeService* fake = nullptr;
    explicit InFlight(FakeService* f) : fake(f) {
      if (!fake) return;
      std::lock_guard lock(fake->mu_);
      fake->max_in_flight_ = std::max(fake->max_in_flight_, ++fake->in_flight_);
    }
    ~InFlight() {
      if (!fake) return;
      std::lock_guard lock(fake->mu_);
      --fake->in_flight_;
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
  };

  asio::awaitable<void> serve() {
    for (;;) {
      auto request = co_await read_request();
      if (!request) co_return;
      Received& r = *request;
      std::function<void(const Received&)> observer;
      {
        std::lock_guard lock(fake.mu_);
        // Sequence numbers and counts are kept even when not recording, so count() works with
        // recording off.
        r.seq = ++fake.seq_;
        ++fake.counts_[r.route];
        if (fake.record_) fake.received_.push_back(r);
        // The observer is copied under the lock and called after it is released, since mu_ is not
        // recursive and an observer calling back into the fake would otherwise deadlock.
        observer = fake.observer_;
      }
      if (observer) observer(r);
      InFlight in_flight(r.route == Route::Storage ? &fake : nullptr);
      // The in-flight guard is already alive here, so requests held at Reply count as in flight
      // while held at Body do not.
      if (r.route == Route::Storage) co_await wait_released(Hold::Reply);
      // answer() is called without mu_ held; it takes the lock itself.
      Reply reply = fake.answer(r);
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(sock.get_executor(), reply.delay);
        co_await timer.async_wait(use_tuple);
      }
      switch (reply.mode) {
        case Reply::Mode::Drop:
          // Returning destroys the Connection and its socket, closing the connection without any
          // bytes sent.
          co_return;
        case Reply::Mode::Silent:
          // Keeps reading and discarding input so the client sees no answer, until it closes or
          // the read fails.
          for (;;) {
            const bool more = co_await read_more();
            if (!more) co_return;
            buf.clear();
          }
        case Reply::Mode::Truncate: {
          // For a 10-byte body the head announces Content-Length 10 and 5 bytes follow, then the
          // connection closes.
          std::string out = reply_head(reply, false) + reply.body.substr(0, reply.body.size() / 2);
          co_await write(out);
          co_return;
        }
        case Reply::Mode::Normal:
          break;
      }
      const auto conn = r.header("Connection");
      // Connections stay open unless the client asked for close; HTTP/1.0 defaults are not
      // considered.
      const bool keep_alive = !(conn && iequals(*conn, "close"));
      std::string out = reply_head(reply, keep_alive);
      // Mirrors the bodiless rule in reply_head(), so a 204 storage reply never carries bytes.
      if (reply.status >= 200 && reply.status != 204 && reply.status != 304) out += reply.body;
      const bool sent = co_await write(out);
      if (!sent || !keep_alive) co_return;
    }
  }
};

// ---- The fake --------------------------------------------------------------------

FakeService::FakeService() : FakeService(Options{}) {}

FakeService::FakeService(Options options) : record_(options.record) {
  // The concurrency hint of 1 matches the single thread that runs the context.
  ioc_ = std::make_unique<asio::io_context>(1);
  tcp::acceptor acceptor(*ioc_);
  // Binds loopback only; port 0 lets the system pick a free port, read back into port_ below.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  port_ = acceptor.local_endpoint().port();
  // The acceptor is moved into the coroutine frame, so it lives as long as the accept loop.
  auto accept_loop = [](FakeService& fake, tcp::acceptor acc) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, sock] = co_await acc.async_accept(use_tuple);
      if (ec) {
        // Cancellation or a closed acceptor ends the loop; other accept errors are skipped and
        // accepting continues.
        if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
        continue;
      }
      // Disables Nagle so small replies and 100 Continue go out without delay.
      sock.set_option(tcp::no_delay(true));
      auto serve = [](FakeService& f, tcp::socket s) -> asio::awaitable<void> {
        // The Connection lives in the per-socket coroutine frame and is destroyed when serve()
        // returns or the context is destroyed.
        Connection c{f, std::move(s), {}};
        co_await c.serve();
      };
      asio::co_spawn(acc.get_executor(), serve(fake, std::move(sock)), asio::detached);
    }
  };
  asio::co_spawn(*ioc_, accept_loop(*this, std::move(acceptor)), asio::detached);
  // Captures the raw context pointer; the context stays alive until stop() has joined this thread.
  thread_ = std::thread([io = ioc_.get()] { io->run(); });
}

FakeService::~FakeService() { stop(); }

void FakeService::stop() {
  // Serialises concurrent stop() calls; after the first one ioc_ is null, so later calls return
  // early.
  std::lock_guard stopping(stop_mu_);
  asio::io_context* io = nullptr;
  {
    std::lock_guard lock(mu_);
    io = ioc_.get();
  }
  if (!io) return;
  // Stopping the context makes run() return, so the join below can complete.
  io->stop();
  if (thread_.joinable()) thread_.join();
  // Destroying the context closes the sockets and ends the pending coroutines; their
  // clean-up takes mu_, so it must not be held here.
  std::unique_ptr<asio::io_context> dead;
  {
    std::lock_guard lock(mu_);
    dead = std::move(ioc_);
    // Clearing held_ under mu_ and nulling ioc_ leaves later release calls nothing to mark and
    // turns wake_released() into a no-op.
    held_.clear();
  }
  dead.reset();
}

std::string FakeService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeService::push(Route route, Reply reply) {
  std::lock_guard lock(mu_);
  // Pushed replies form a FIFO per route, each answering exactly one request.
  queued_[route].push_back(std::move(reply));
}

void FakeService::set_handler(Route route, Handler h) {
  std::lock_guard lock(mu_);
  // An empty handler removes the route's entry, so answer() falls back to the happy path.
  if (h)
    handlers_[route] = std::move(h);
  else
    handlers_.erase(route);
}

void FakeService::set_slot_form(SlotForm form) {
  std::lock_guard lock(mu_);
  slot_form_ = form;
}

void FakeService::set_slot_shortfall(std::size_t n) {
  std::lock_guard lock(mu_);
  shortfall_ = n;
}

void FakeService::set_missing(std::set<std::string> filenames) {
  std::lock_guard lock(mu_);
  missing_files_ = std::move(filenames);
}

void FakeService::on_received(std::function<void(const Received&)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

void FakeService::hold_storage(Hold at) {
  std::lock_guard lock(mu_);
  holding_ = true;
  hold_at_ = at;
}

// Marks up to n of the oldest still-unreleased entries; a larger n releases all of them and 0
// releases none. Holding stays on for later requests.
void FakeService::release_storage(std::size_t n) {
  std::lock_guard lock(mu_);
  for (auto& h : held_) {
    if (n == 0) break;
    if (!h.released) {
      h.released = true;
      --n;
    }
  }
  wake_released();
}

void FakeService::release_all_storage() {
  std::lock_guard lock(mu_);
  // Turning holding off lets new requests pass wait_released() without queueing.
  holding_ = false;
  for (auto& h : held_) h.released = true;
  wake_released();
}

void FakeService::wake_released() {
  // After stop() has taken the context there are no timers left to wake.
  if (!ioc_) return;
  // Timers belong to the fake's thread; they are cancelled there. A held entry leaves
  // the list only on that thread too, so the pointers are still good when this runs.
  asio::post(*ioc_, [this] {
    std::lock_guard lock(mu_);
    for (auto& h : held_)
      if (h.released) static_cast<asio::steady_timer*>(h.timer)->cancel();
  });
}

std::size_t FakeService::storage_held() const {
  std::lock_guard lock(mu_);
  // Counts only entries not yet released; released entries linger until their coroutine erases
  // them.
  return static_cast<std::size_t>(
      std::count_if(held_.begin(), held_.end(), [](const Held& h) { return !h.released; }));
}

std::size_t FakeService::storage_in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

std::size_t FakeService::storage_max_in_flight() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

std::vector<Received> FakeService::requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so callers can inspect it while the fake keeps serving.
  return received_;
}

std::vector<Received> FakeService::requests(Route route) const {
  std::lock_guard lock(mu_);
  std::vector<Received> out;
  for (const auto& r : received_)
    if (r.route == route) out.push_back(r);
  return out;
}

std::size_t FakeService::count(Route route) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(route);
  // Routes never seen report 0 without adding a map entry.
  return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> FakeService::stored() const {
  std::lock_guard lock(mu_);
  return stored_;
}

// ---- Answers -----------------------------------------------------------------------

Reply FakeService::answer(const Received& r) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // operator[] creates an empty queue for a route on first use, which is harmless.
    auto& queue = queued_[r.route];
    if (!queue.empty()) {
      Reply reply = std::move(queue.front());
      queue.pop_front();
      return reply;
    }
    if (auto it = handlers_.find(r.route); it != handlers_.end()) handler = it->second;
  }
  // The handler is copied under the lock and run after it is released, so a handler may call
  // push() or other locking methods.
  return handler ? handler(r) : happy_path(r);
}

Reply FakeService::happy_path(const Received& r) {
  if (r.route == Route::Other) return Reply::message(404, "Not found.");
  if (r.route == Route::Storage) {
    // Takes the id after "/storage/"; route_of() ensured it is non-empty.
    const std::string id = r.path.substr(9);
    std::lock_guard lock(mu_);
    // A repeated upload of the same id is answered 204 but recorded only once in stored_.
    if (stored_set_.insert(id).second) stored_.push_back(id);
    Reply reply;
    reply.status = 204;
    return reply;
  }
  const auto auth = r.header("Authorization");
  // "Connector " is 10 characters, so a header of exactly that length has an empty token.
  // "Connector abc" passes; "Bearer abc" or a missing header gets 401.
  if (!auth || !auth->starts_with("Connector ") || auth->size() == 10)
    return Reply::message(401, "This link was turned off.");
  switch (r.route) {
    case Route::Connect:
      return Reply::data({{"event", {{"code", "demo"}, {"name", "Demo event"}}},
                          {"studio", "Fake Zezevid"},
                          {"name", "Demo link"}});
    case Route::UploadUrls:
      return happy_upload_urls(r);
    default:
      // Only UploadComplete can reach this branch, since Other and Storage returned above.
      return happy_upload_complete(r);
  }
}

Reply FakeService::happy_upload_urls(const Received& r) {
  const json body = r.json();
  if (!body.is_object() || !body.contains("files") || !body["files"].is_array())
    return Reply::message(400, "Bad request.");
  std::lock_guard lock(mu_);
  json slots = json::array();
  const json& files = body["files"];
  // The shortfall drops slots from the end: 5 files with a shortfall of 2 give slots for the first
  // 3 files, and a shortfall of 5 or more gives none.
  const std::size_t n = files.size() > shortfall_ ? files.size() - shortfall_ : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const json& file = files[i];
    // The counter is never reset, so ids keep increasing across requests: a second call for 2
    // files after a first for 3 yields tv-4 and tv-5.
    const std::string id = "tv-" + std::to_string(++next_slot_);
    slot_files_[id] = file.is_object() && file.contains("filename") && file["filename"].is_string()
                          ? file["filename"].get<std::string>()
                          : std::string();
    const std::string url = base_url() + "/storage/" + id;
    const json fields = {{"key", "demo/" + id}, {"policy", "fake"}};
    if (slot_form_ == SlotForm::Array) {
      slots.push_back(json::array({id, url, fields}));
    } else {
      json slot = {{"tovran_uuid", id}, {"url", url}};
      // WithoutFields drops "fields" only from the last slot (i + 1 == n); Object gives fields to
      // every slot.
      if (slot_form_ == SlotForm::Object || i + 1 < n) slot["fields"] = fields;
      slots.push_back(std::move(slot));
    }
  }
  return Reply::data({{"uploads", std::move(slots)}});
}

Reply FakeService::happy_upload_complete(const Received& r) {
  const json body = r.json();
  if (!body.is_object() || !body.contains("tovran_uuids") || !body["tovran_uuids"].is_array())
    return Reply::message(400, "Bad request.");
  std::lock_guard lock(mu_);
  json queued = json::array();
  json missing = json::array();
  for (const json& id : body["tovran_uuids"]) {
    // Ids that are not strings are skipped and appear in neither list.
    if (!id.is_string()) continue;
    const std::string s = id.get<std::string>();
    auto file = slot_files_.find(s);
    const bool lost = !stored_set_.count(s) ||
                      (file != slot_files_.end() && missing_files_.count(file->second));
    (lost ? missing : queued).push_back(s);
  }
  return Reply::data({{"queued", std::move(queued)}, {"missing", std::move(missing)}});
}

}  // namespace zi::testing
