/*
 * Drives FakeService over raw sockets to check its HTTP/1.1 handling: keep-alive and pipelined
 * requests, a chunked multipart body sent after 100-continue, storage replies held and released
 * with in-flight counts, and stop() ending requests that would otherwise never be answered. Raw is
 * a blocking client that buffers incoming bytes and cuts them into replies by the end of each head
 * and by Content-Length. Each test queues replies with push() before the requests that should take
 * them, then reads what the fake recorded through requests(), stored() and the counters.
 */
#include "fake_service/fake_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asio.hpp>

#include "common/wait.h"

namespace {

using asio::ip::tcp;
using zi::testing::FakeService;
using zi::testing::Reply;
using zi::testing::Route;
using zi::testing::wait_until;

// A blocking HTTP/1.1 connection to the fake, speaking raw bytes.
class Raw {
 public:
  // io_ is declared before sock_, so it is built first and sock_ can bind to it; the connect
  // blocks until the fake accepts or throws.
  explicit Raw(std::uint16_t port) : sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(const std::string& bytes) { asio::write(sock_, asio::buffer(bytes)); }
  // One reply: "<status> <body>".
  std::string reply() {
    // Bytes past the current reply stay in buf_ for the next call, which is what lets pipelined
    // replies be read one after another.
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) more();
    const std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t length = 0;
    // The header is matched only in this exact spelling and case; without it the body is empty, so
    // an interim reply such as "HTTP/1.1 100 Continue" comes back as "100 ".
    if (auto at = head.find("Content-Length: "); at != std::string::npos)
      length = std::stoul(head.substr(at + 16));
    while (buf_.size() < length) more();
    const std::string body = buf_.substr(0, length);
    buf_.erase(0, length);
    // Skips the 9 characters of "HTTP/1.1 " and keeps the 3-digit code, e.g. "HTTP/1.1 204 No
    // Content" gives "204".
    return head.substr(9, 3) + " " + body;
  }
  // Blocks on a one-byte read; true only for end of stream, so a stray byte or any other error
  // gives false.
  bool closed_by_peer() {
    asio::error_code ec;
    char c;
    sock_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof;
  }

 private:
  // Uses the throwing overload of read_some, so a reset or closed socket in the middle of a reply
  // raises an exception instead of looping.
  void more() {
    char tmp[4096];
    const std::size_t n = sock_.read_some(asio::buffer(tmp));
    buf_.append(tmp, n);
  }
  asio::io_context io_;
  tcp::socket sock_;
  std::string buf_;
};

// A bodyless storage upload for one id, small enough to be sent in one write.
std::string storage_post(const std::string& id) {
  return "POST /storage/" + id + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
}

// One write carries two requests back to back, so the fake must parse both off one connection,
// then answer a third that asks to close.
TEST(FakeServiceTest, KeepAliveAndPipelinedRequests) {
  FakeService fake;
  // Only the first Connect request takes this queued reply; the second is answered by the fake's
  // own default, so only its status is checked.
  fake.push(Route::Connect, Reply::data(1));
  Raw c(fake.port());
  c.send("GET /connect HTTP/1.1\r\nHost: x\r\nAuthorization: Connector t\r\n\r\n"
         "GET /connect?x=1 HTTP/1.1\r\nHost: x\r\nAuthorization: Connector t\r\n\r\n");
  EXPECT_EQ(c.reply(), R"(200 {"data":1})");
  EXPECT_EQ(c.reply().substr(0, 4), "200 ");
  c.send("GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.reply().substr(0, 4), "404 ");
  EXPECT_TRUE(c.closed_by_peer());
  // Requests are recorded in arrival order; target keeps the query string while path drops it, and
  // an unknown path is routed to Other.
  const auto got = fake.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].target, "/connect?x=1");
  EXPECT_EQ(got[1].path, "/connect");
  EXPECT_EQ(got[1].route, Route::Connect);
  EXPECT_EQ(got[2].route, Route::Other);
}

TEST(FakeServiceTest, ChunkedMultipartBodyAfterContinue) {
  FakeService fake;
  Raw c(fake.port());
  // With Expect: 100-continue the fake must send an interim 100 before the client sends any body
  // bytes.
  c.send("POST /storage/tv-1 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
         "Transfer-Encoding: chunked\r\nContent-Type: multipart/form-data; boundary=\"b-1\"\r\n\r\n");
  EXPECT_EQ(c.reply(), "100 ");
  // The file part's data holds a CRLF and a line that starts like the boundary but is not "--b-1",
  // so the parser must keep both as data.
  const std::string body =
      "--b-1\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nk\r\n"
      "--b-1\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n\r\n--b-\xFF\r\n--b-1--\r\n";
  // The body goes as two chunks, the first size in lowercase hex with a chunk extension and the
  // second in uppercase hex, ending with a zero chunk and a trailer.
  const std::size_t half = body.size() / 2;
  char size[32];
  std::snprintf(size, sizeof size, "%zx", half);
  c.send(std::string(size) + ";ext=1\r\n" + body.substr(0, half) + "\r\n");
  std::snprintf(size, sizeof size, "%zX", body.size() - half);
  c.send(std::string(size) + "\r\n" + body.substr(half) + "\r\n0\r\nX-Trailer: 1\r\n\r\n");
  EXPECT_EQ(c.reply(), "204 ");
  const auto got = fake.requests(Route::Storage);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].chunked);
  EXPECT_EQ(got[0].body, body);
  ASSERT_EQ(got[0].parts.size(), 2u);
  EXPECT_EQ(got[0].parts[0].name, "key");
  EXPECT_EQ(got[0].parts[0].data, "k");
  // A part without a filename parameter must report none rather than an empty name.
  EXPECT_FALSE(got[0].parts[0].filename);
  EXPECT_EQ(got[0].parts[1].filename, "a.jpg");
  EXPECT_EQ(got[0].parts[1].content_type, "image/jpeg");
  EXPECT_EQ(got[0].parts[1].data, "\r\n--b-\xFF");
  EXPECT_EQ(fake.stored(), std::vector<std::string>{"tv-1"});
}

TEST(FakeServiceTest, HeldStorageRepliesAreCountedInFlight) {
  FakeService fake;
  // While holding, storage requests are recorded and counted but not answered, so each is sent on
  // its own connection.
  fake.hold_storage();
  std::vector<std::unique_ptr<Raw>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<Raw>(fake.port()));
    conns.back()->send(storage_post("tv-" + std::to_string(i)));
  }
  ASSERT_TRUE(wait_until([&] { return fake.storage_held() == 4; }));
  EXPECT_EQ(fake.storage_in_flight(), 4u);
  // The reply is queued before the release so that the released request takes the 503 instead of
  // the default 204.
  fake.push(Route::Storage, Reply::message(503, "busy"));
  fake.release_storage(1);  // the oldest goes, with the pushed reply
  // The oldest recorded request is released first, but arrival order across four connections is
  // not fixed, so the test finds which connection sent it.
  const auto first = fake.requests(Route::Storage).front().target;
  bool answered = false;
  for (std::size_t i = 0; i < conns.size(); ++i) {
    if ("/storage/tv-" + std::to_string(i) != first) continue;
    EXPECT_EQ(conns[i]->reply(), R"(503 {"message":"busy"})");
    answered = true;
  }
  EXPECT_TRUE(answered);
  // The in-flight count drops once the reply is written, asynchronously, so it is polled instead
  // of read at once.
  ASSERT_TRUE(wait_until([&] { return fake.storage_in_flight() == 3; }));
  EXPECT_EQ(fake.storage_held(), 3u);
  fake.release_all_storage();
  for (std::size_t i = 0; i < conns.size(); ++i) {
    if ("/storage/tv-" + std::to_string(i) == first) continue;
    EXPECT_EQ(conns[i]->reply(), "204 ");
  }
  ASSERT_TRUE(wait_until([&] { return fake.storage_in_flight() == 0; }));
  // The peak of 4 stays recorded even after every held request has been answered.
  EXPECT_EQ(fake.storage_max_in_flight(), 4u);
  // No longer holding: the next one is answered at once.
  conns[0]->send(storage_post("tv-9"));
  EXPECT_EQ(conns[0]->reply(), "204 ");
}

TEST(FakeServiceTest, StopEndsHeldAndSilentRequests) {
  FakeService fake;
  fake.hold_storage();
  // A silent reply records the request but never answers it, leaving the connection open.
  fake.push(Route::Connect, Reply::silent());
  Raw held(fake.port());
  held.send(storage_post("tv-1"));
  Raw silent(fake.port());
  silent.send("GET /connect HTTP/1.1\r\nHost: x\r\n\r\n");
  // Both requests must have reached the fake before stop(), or stop could run before there is
  // anything to end.
  ASSERT_TRUE(wait_until([&] { return fake.storage_held() == 1 && fake.count(Route::Connect) == 1; }));
  fake.stop();
  EXPECT_TRUE(held.closed_by_peer());
  EXPECT_TRUE(silent.closed_by_peer());
  // Held requests that stop() closes must no longer be counted as in flight.
  EXPECT_EQ(fake.storage_in_flight(), 0u);
}

}  // namespace
