/*
 * Tests zi::http::Client against TestServer, a loopback server that records each request and
 * answers with the Reply its handler returns. Each request runs as a coroutine on the runtime's
 * executor; start() bridges the coroutine's Result into a std::future, and fetch() bounds the wait
 * with kDeadline so that a hang fails one test instead of the whole run. The cases cover headers
 * and bodies, redirects, truncated, stalled, endless and oversized bodies, file parts streamed
 * from an open descriptor, URLs and headers the client must refuse, connect and whole-request
 * limits, connection reuse, concurrency from several threads, and destroying the client with a
 * transfer in flight.
 */
#include "api/http/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <future>
#include <memory>
#include <thread>

#include "common/temp_dir.h"
#include "common/wait.h"
#include "http/test_server.h"
#include "runtime/runtime.h"

namespace zi::http {
namespace {

using testing::Reply;
using testing::SeenRequest;
using testing::TestServer;
using namespace std::chrono_literals;

// Long enough for a sanitizer build on a busy machine, short enough that a
// hang fails the test instead of the whole run.
constexpr auto kDeadline = 30s;

// The request and the promise are taken by value, so the coroutine frame owns them after start()
// returns; only the client is borrowed and must outlive the call.
asio::awaitable<void> perform_into(Client& client, Request req, std::shared_ptr<std::promise<Result>> out) {
  auto r = co_await client.perform(std::move(req));
  out->set_value(std::move(r));
}

// The future is taken before spawning, so it is already held when the detached coroutine sets the
// promise, possibly on another thread.
std::future<Result> start(Client& client, asio::any_io_executor ex, Request req) {
  auto out = std::make_shared<std::promise<Result>>();
  auto f = out->get_future();
  asio::co_spawn(ex, perform_into(client, std::move(req), out), asio::detached);
  return f;
}

// Runs one request on a runtime worker and waits for it, bounded.
Result fetch(Client& client, runtime::Runtime& rt, Request req) {
  auto f = start(client, rt.executor(), std::move(req));
  // On timeout the coroutine keeps its own share of the promise, so returning here leaves nothing
  // dangling; the Failure only lets the test continue and report.
  if (f.wait_for(kDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "request did not complete in time";
    return unexpected(Failure{"test deadline"});
  }
  return f.get();
}

Request get(std::string url) {
  Request r;
  r.method = "GET";
  r.url = std::move(url);
  return r;
}

class ClientTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{2, 1};
};

// A 203 checks that any status is passed through as is, and X-Empty checks that a header with an
// empty value is still sent.
TEST_F(ClientTest, GetSendsUserAgentAndHeadersAndGivesStatusAndBody) {
  TestServer server([](const SeenRequest&) { return Reply{.status = 203, .body = "{\"data\":1}"}; });
  Client client;
  Request req = get(server.url("/connect"));
  req.headers = {{"Authorization", "Connector ab_123"}, {"X-Empty", ""}};
  auto r = fetch(client, rt, std::move(req));
  ASSERT_TRUE(r.has_value()) << r.error().what;
  EXPECT_EQ(203, r->status);
  EXPECT_EQ("{\"data\":1}", r->body);
  auto seen = server.requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("GET", seen[0].method);
  EXPECT_EQ("/connect", seen[0].target);
  EXPECT_EQ("ZevizarIvovadid/0.1.0", seen[0].header("User-Agent"));
  EXPECT_EQ("Connector ab_123", seen[0].header("Authorization"));
  EXPECT_EQ("", seen[0].header("X-Empty"));
  EXPECT_EQ("", seen[0].body);
}

TEST_F(ClientTest, PostSendsJsonBody) {
  TestServer server([](const SeenRequest&) { return Reply{.status = 500, .body = "{\"message\":\"busy\"}"}; });
  Client client;
  Request req;
  req.method = "POST";
  req.url = server.url("/connect/upload-urls");
  req.headers = {{"Authorization", "Connector "}};
  req.json_body = std::string(3000, 'x');  // past the size where a client might wait for "100 Continue"
  auto r = fetch(client, rt, std::move(req));
  ASSERT_TRUE(r.has_value()) << r.error().what;
  EXPECT_EQ(500, r->status);
  EXPECT_EQ("{\"message\":\"busy\"}", r->body);
  auto seen = server.requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("POST", seen[0].method);
  EXPECT_EQ("application/json", seen[0].header("Content-Type"));
  EXPECT_EQ(std::string(3000, 'x'), seen[0].body);
  // The whole 3000-byte body is sent at once with no Expect header, so the client never waits for
  // an interim reply.
  EXPECT_FALSE(seen[0].header("Expect"));
}

// A relative Location is resolved against the request's URL and followed; a redirect to a file:
// URL fails the request instead.
TEST_F(ClientTest, RedirectsAreFollowedOverHttpOnly) {
  TestServer server([](const SeenRequest& req) {
    if (req.target == "/moved") return Reply{.status = 302, .headers = {{"Location", "/there"}}};
    if (req.target == "/to-file") return Reply{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}};
    return Reply{.status = 200, .body = "there"};
  });
  Client client;
  auto moved = fetch(client, rt, get(server.url("/moved")));
  ASSERT_TRUE(moved.has_value()) << moved.error().what;
  EXPECT_EQ(200, moved->status);
  EXPECT_EQ("there", moved->body);
  auto to_file = fetch(client, rt, get(server.url("/to-file")));
  EXPECT_FALSE(to_file.has_value());
}

TEST_F(ClientTest, BodyThatCannotBeReadAfterTheHeadKeepsTheStatus) {
  struct Case {
    const char* name;
    Reply::Mode mode;
  };
  for (const Case& c : {Case{"closed after 10 of 100 bytes", Reply::Mode::CutBody},
                        Case{"stalled after 10 of 100 bytes", Reply::Mode::StallBody}}) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const SeenRequest&) {
      return Reply{.status = 200, .body = std::string(10, 'b'), .mode = c.mode, .announced = 100};
    });
    // The head announces 100 bytes but only 10 come: for the cut case the connection closes, for
    // the stalled case only the 500 ms limit ends the read; either way the status is kept and the
    // body is dropped.
    Client client({.total_timeout = 500ms});
    auto r = fetch(client, rt, get(server.url("/")));
    ASSERT_TRUE(r.has_value()) << r.error().what;
    EXPECT_EQ(200, r->status);
    EXPECT_FALSE(r->body);
  }
}

TEST_F(ClientTest, ReadBodyFalseKeepsOnlyTheStatus) {
  TestServer server([](const SeenRequest&) { return Reply{.status = 204}; });
  Client client;
  Request req = get(server.url("/"));
  // With read_body off, the body is absent even where the reply has none to read.
  req.read_body = false;
  auto r = fetch(client, rt, std::move(req));
  ASSERT_TRUE(r.has_value()) << r.error().what;
  EXPECT_EQ(204, r->status);
  EXPECT_FALSE(r->body);
}

// Replies that must end the request with their status, neither waiting for
// a body nobody reads nor keeping more of one than the bound.
TEST_F(ClientTest, OddRepliesEndWithTheirStatus) {
  struct Case {
    const char* name;
    Reply reply;
    bool read_body;
    std::size_t max_body;
    long status;
    std::optional<std::string> body;
  };
  // A body of exactly kBound bytes is kept; one byte more drops the body but still returns the
  // status, here 500.
  const std::size_t kBound = 1000;
  // The endless case uses an 8 MiB bound against a server that writes 64 KiB blocks until the
  // client stops reading, so only the bound can end it.
  const Case cases[] = {
      {"3xx with an empty Location", {.status = 302, .body = "moved", .headers = {{"Location", ""}}}, true, kBound,
       302, "moved"},
      {"3xx with a blank Location", {.status = 301, .body = "moved", .headers = {{"Location", "  "}}}, true, kBound,
       301, "moved"},
      {"2xx head, body stalls after 10 bytes, not read",
       {.status = 201, .body = std::string(10, 'b'), .mode = Reply::Mode::StallBody, .announced = 100}, false,
       kBound, 201, std::nullopt},
      {"2xx head, no body byte ever, not read",
       {.status = 200, .mode = Reply::Mode::StallBody, .announced = 100}, false, kBound, 200, std::nullopt},
      {"endless body", {.status = 200, .mode = Reply::Mode::Endless}, true, 8 * 1024 * 1024, 200, std::nullopt},
      {"body at the bound", {.status = 200, .body = std::string(kBound, 'b')}, true, kBound, 200,
       std::string(kBound, 'b')},
      {"body past the bound", {.status = 500, .body = std::string(kBound + 1, 'b')}, true, kBound, 500,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is rebuilt per case and captures c by reference, which holds because it is
    // destroyed before the loop moves on.
    TestServer server([&](const SeenRequest&) { return c.reply; });
    // Only the reply itself can end these requests within the test's deadline.
    Client client({.total_timeout = std::chrono::minutes(10), .max_body = c.max_body});
    Request req = get(server.url("/"));
    req.read_body = c.read_body;
    auto r = fetch(client, rt, std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().what;
    EXPECT_EQ(c.status, r->status);
    EXPECT_EQ(c.body, r->body);
  }
}

// A file part is read from its open file as it is sent: exactly the declared
// bytes, again from the start when the body must be sent again, and a file
// that ends early fails the request as unreadable.
TEST_F(ClientTest, FilePartIsStreamedFromTheOpenFile) {
  testing::TempDir dir;
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::size_t on_disk;
    std::int64_t declared;
    const char* path;  // "/moved" answers 307 to "/there"
    bool sent;
  };
  const Case cases[] = {
      {"several chunks", 3 * kMiB + kMiB / 2, 3 * kMiB + kMiB / 2, "/storage", true},
      {"sent again after a 307", 2 * kMiB + 5, 2 * kMiB + 5, "/moved", true},
      {"file longer than declared", 2 * kMiB + 10, kMiB + 3, "/storage", true},
      {"empty", 0, 0, "/storage", true},
      {"file shorter than declared", 1000, 5000, "/storage", false},
      {"file shorter than declared, past the first chunk", kMiB + 1000, kMiB + 5000, "/storage", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content;
    // The byte pattern cycles with period 251, so a byte sent from the wrong offset shows as a
    // mismatch; e.g. byte 36 is 252 % 251 = 1.
    for (std::size_t i = 0; i < c.on_disk; ++i) content.push_back(static_cast<char>(i * 7 % 251));
    const auto path = dir / "photo.jpg";
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before it is opened below.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    TestServer server([](const SeenRequest& req) {
      if (req.target == "/moved") return Reply{.status = 307, .headers = {{"Location", "/there"}}};
      return Reply{.status = 204};
    });
    Client client;
    Request req;
    req.method = "POST";
    req.url = server.url(c.path);
    req.read_body = false;
    req.form.push_back({.name = "key", .data = "k"});
    FormPart file{.name = "file", .filename = "photo.jpg", .content_type = "image/jpeg"};
    // The part carries an open descriptor, the length the client must send from it and the
    // blocking executor on which reads from it run.
    file.file = FileBody{UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), c.declared, rt.blocking_executor()};
    req.form.push_back(std::move(file));
    auto r = fetch(client, rt, std::move(req));
    // When the file ends before the declared length the request fails as unreadable, and the
    // server records no request, since it records one only after reading a full Content-Length
    // body.
    if (!c.sent) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().file_unreadable);
      EXPECT_EQ(0u, server.requests().size());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().what;
    EXPECT_EQ(204, r->status);
    const auto seen = server.requests();
    ASSERT_FALSE(seen.empty());
    // After the 307 the form is sent again to /there, so the last recorded request must hold the
    // full body read from the start of the file.
    EXPECT_EQ(std::string_view(c.path) == "/moved" ? "/there" : c.path, seen.back().target);
    EXPECT_EQ(std::to_string(seen.back().body.size()), seen.back().header("Content-Length"));
    auto parts = testing::parse_multipart(seen.back().body, seen.back().header("Content-Type").value_or(""));
    ASSERT_TRUE(parts);
    ASSERT_EQ(2u, parts->size());
    EXPECT_EQ("k", (*parts)[0].data);
    EXPECT_EQ("photo.jpg", (*parts)[1].filename);
    // Only the declared prefix is sent: with 2 MiB + 10 bytes on disk and 1 MiB + 3 declared, the
    // file part holds the first 1 MiB + 3 bytes.
    EXPECT_TRUE((*parts)[1].data == content.substr(0, static_cast<std::size_t>(c.declared)));
  }
}

TEST_F(ClientTest, MultipartFormHasPartsInOrderAndAKnownLength) {
  TestServer server;
  Client client;
  std::string photo;
  // 300000 bytes of a pattern covering every byte value, large enough to need more than one write.
  for (int i = 0; i < 300000; ++i) photo.push_back(static_cast<char>(i * 7 % 256));
  Request req;
  req.method = "POST";
  req.url = server.url("/storage");
  req.form.push_back({.name = "a", .data = "1"});
  req.form.push_back({.name = "b", .data = "{\"k\":[1,2]}"});
  req.form.push_back({.name = "file", .data = photo, .filename = "IMG_0001.JPG", .content_type = "image/jpeg"});
  auto r = fetch(client, rt, std::move(req));
  ASSERT_TRUE(r.has_value()) << r.error().what;
  EXPECT_EQ(200, r->status);

  auto seen = server.requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(std::to_string(seen[0].body.size()), seen[0].header("Content-Length"));
  // The body is sent with a known Content-Length, not chunked, and no Authorization header is
  // added when none was set.
  EXPECT_FALSE(seen[0].header("Transfer-Encoding"));
  EXPECT_FALSE(seen[0].header("Authorization"));
  auto parts = testing::parse_multipart(seen[0].body, seen[0].header("Content-Type").value_or(""));
  ASSERT_TRUE(parts);
  ASSERT_EQ(3u, parts->size());
  EXPECT_EQ("a", (*parts)[0].name);
  EXPECT_EQ("1", (*parts)[0].data);
  EXPECT_FALSE((*parts)[0].filename);
  EXPECT_FALSE((*parts)[0].content_type);
  EXPECT_EQ("b", (*parts)[1].name);
  EXPECT_EQ("{\"k\":[1,2]}", (*parts)[1].data);
  EXPECT_EQ("file", (*parts)[2].name);
  EXPECT_EQ("IMG_0001.JPG", (*parts)[2].filename);
  EXPECT_EQ("image/jpeg", (*parts)[2].content_type);
  EXPECT_TRUE((*parts)[2].data == photo);
}

// A zero-length file part must still appear with its headers and empty data.
TEST_F(ClientTest, EmptyFilePartIsSent) {
  TestServer server;
  Client client;
  Request req;
  req.method = "POST";
  req.url = server.url("/storage");
  req.form.push_back({.name = "file", .data = "", .filename = "x.png", .content_type = "image/png"});
  auto r = fetch(client, rt, std::move(req));
  ASSERT_TRUE(r.has_value()) << r.error().what;
  auto seen = server.requests();
  ASSERT_EQ(1u, seen.size());
  auto parts = testing::parse_multipart(seen[0].body, seen[0].header("Content-Type").value_or(""));
  ASSERT_TRUE(parts);
  ASSERT_EQ(1u, parts->size());
  EXPECT_EQ("", (*parts)[0].data);
  EXPECT_EQ("image/png", (*parts)[0].content_type);
}

TEST_F(ClientTest, RefusedRequestsFailWithoutReachingTheServer) {
  TestServer server;
  const std::string base = server.url("");
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases = {
      {"empty URL", "", {}},
      {"path only", "/connect", {}},
      {"no scheme", base.substr(7) + "/connect", {}},
      {"ftp", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/x", {}},
      {"file", "file:///etc/passwd", {}},
      {"space in URL", base + "/a b", {}},
      {"NUL in URL", base + std::string("/a\0b", 4), {}},
      {"CRLF in value", base + "/", {{"Authorization", "Connector x\r\nX-Injected: 1"}}},
      {"LF in value", base + "/", {{"Authorization", "Connector x\nX-Injected: 1"}}},
      {"NUL in value", base + "/", {{"Authorization", std::string("Connector x\0y", 13)}}},
      {"CRLF in name", base + "/", {{"X-A\r\nX-Injected", "1"}}},
      {"colon in name", base + "/", {{"X-A: b", "1"}}},
      {"empty name", base + "/", {{"", "1"}}},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = get(c.url);
    req.headers = c.headers;
    auto r = fetch(client, rt, std::move(req));
    EXPECT_FALSE(r.has_value());
  }
  // None of the refused requests may have reached the server, checked once after every case.
  EXPECT_EQ(0u, server.requests().size());
}

TEST_F(ClientTest, ConnectionRefusedIsAFailure) {
  std::string url;
  {
    // The server closes its listener when this scope ends, so the URL points at a port no longer
    // listening.
    TestServer gone;
    url = gone.url("/connect");
  }
  Client client;
  auto r = fetch(client, rt, get(url));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().what.empty());
}

// A Stall reply never writes anything, so only the 300 ms whole-request limit can end the request.
TEST_F(ClientTest, NoAnswerEndsAtTheWholeRequestLimit) {
  TestServer server([](const SeenRequest&) { return Reply{.mode = Reply::Mode::Stall}; });
  Client client({.total_timeout = 300ms});
  auto r = fetch(client, rt, get(server.url("/")));
  EXPECT_FALSE(r.has_value());
}

TEST_F(ClientTest, ConnectionNotAcceptedEndsAtTheConnectLimit) {
  // A listener whose accept queue is full: the kernel drops further SYNs, so
  // a new connection never becomes ready.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::listen(listener, 0));
  socklen_t len = sizeof addr;
  // The socket was bound to port 0, so the port the kernel chose is read back here.
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(s);
  }
  {
    // The whole-request limit is far beyond the test's deadline: only the
    // connect limit can end this request in time.
    Client client({.connect_timeout = 300ms, .total_timeout = 600s});
    auto r = fetch(client, rt, get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"));
    EXPECT_FALSE(r.has_value());
  }
  for (int s : fillers) ::close(s);
  ::close(listener);
}

TEST_F(ClientTest, SequentialRequestsReuseTheConnection) {
  TestServer server;
  Client client;
  // Three requests one after another over one client must reuse a single connection, as the
  // connection count below checks.
  for (int i = 0; i < 3; ++i) {
    auto r = fetch(client, rt, get(server.url("/connect")));
    ASSERT_TRUE(r.has_value()) << r.error().what;
  }
  EXPECT_EQ(3u, server.requests().size());
  EXPECT_EQ(1, server.connections());
}

TEST_F(ClientTest, ConcurrentRequestsFromSeveralThreadsRunAtOnce) {
  // Each reply is held until three requests have been in flight at once, so the test only finishes
  // quickly if the client sends all three concurrently; the server stops waiting after 10 seconds.
  TestServer server([](const SeenRequest&) { return Reply{.status = 200, .body = "ok", .hold_until_in_flight = 3}; });
  Client client;
  // Three callers, each on an io_context of its own thread.
  struct Caller {
    asio::io_context io;
    std::thread::id thread_id;
    std::thread::id resumed_on;
    std::optional<Result> result;
  };
  std::vector<std::unique_ptr<Caller>> callers;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) callers.push_back(std::make_unique<Caller>());
  for (auto& c : callers) {
    Caller* caller = c.get();
    asio::co_spawn(
        caller->io,
        [](Client& client, Caller* caller, Request req) -> asio::awaitable<void> {
          auto r = co_await client.perform(std::move(req));
          caller->resumed_on = std::this_thread::get_id();
          caller->result.emplace(std::move(r));
        }(client, caller, get(server.url("/connect"))),
        asio::detached);
    threads.emplace_back([caller] {
      caller->thread_id = std::this_thread::get_id();
      caller->io.run();  // returns once its one request is done
    });
  }
  for (auto& t : threads) t.join();
  for (auto& c : callers) {
    ASSERT_TRUE(c->result);
    ASSERT_TRUE(c->result->has_value()) << c->result->error().what;
    EXPECT_EQ(200, (*c->result)->status);
    // Completion must come back on the caller's own io_context thread, not on a thread of the
    // client's.
    EXPECT_EQ(c->thread_id, c->resumed_on);
  }
  EXPECT_EQ(3, server.max_in_flight());
  // Requests in flight at the same time cannot share a connection, so three are opened.
  EXPECT_EQ(3, server.connections());
}

TEST_F(ClientTest, ClosingTheClientEndsTransfersInFlight) {
  TestServer server([](const SeenRequest&) { return Reply{.mode = Reply::Mode::Stall}; });
  auto client = std::make_unique<Client>();
  auto f = start(*client, rt.executor(), get(server.url("/")));
  // Waiting until the server has the request ensures the transfer is really in flight when the
  // client is destroyed.
  ASSERT_TRUE(testing::wait_until([&] { return server.requests().size() == 1; }));
  // Destroying the client must complete the pending perform with a failure; otherwise the future
  // below would never be ready.
  client.reset();
  ASSERT_EQ(std::future_status::ready, f.wait_for(kDeadline));
  EXPECT_FALSE(f.get().has_value());
}

}  // namespace
}  // namespace zi::http
