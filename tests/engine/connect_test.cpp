// Connecting an event from a pasted upload link, against the fake service.
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"

namespace zi::testing {
namespace {

// The token follows the '#'; the success test pads this link with spaces and a newline and still
// expects this token to be stored, so connect trims its input.
const std::string kLink = std::string("https://zezevid.com/upload#") + kToken;
// Given in the '?t=' form of the link, it shows that connect takes the token from that form too,
// and that it replaces the stored token and the Authorization header.
constexpr const char* kOtherToken = "zv_ZYXWVUTSRQPONMLKJIHG";

class ConnectTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A file that waits for its retry time, to show whether connecting woke it.
    waiting_ = queued_photo("a.jpg", "other");
    ASSERT_EQ(sql("UPDATE files SET next_try = 2000000000"), "");
    // What the service's answers said before: a connect clears it.
    engine_->note(ApiError::http("earlier", 503));
  }

  Expected<Connection, std::string> connect(const std::string& link) {
    // A future needs a result that can be made empty.
    auto task = [](std::shared_ptr<Engine> engine,
                   std::string text) -> asio::awaitable<std::optional<Expected<Connection, std::string>>> {
      co_return co_await engine->connect(std::move(text));
    };
    // The shared_ptr copy of engine_ keeps the engine alive for as long as the coroutine runs.
    auto result = run(rt_, task(engine_, link));
    // An empty outer optional means run hit its deadline and already added a failure; either empty
    // level becomes an error, so callers can still call error().
    if (!result || !*result) return unexpected(std::string("no answer within the deadline"));
    return std::move(**result);
  }

  // Everything a failed connect must leave as it was.
  struct Snapshot {
    std::string status;
    TokenMap tokens;
    std::int64_t next_try;
    bool operator==(const Snapshot&) const = default;
  };
  // The status JSON holds the noted service error, so an unchanged snapshot also means that the
  // earlier 503 note was not cleared.
  Snapshot snapshot() { return {engine_->status().to_json(), engine_->tokens(), file(waiting_).next_try}; }

  std::int64_t waiting_ = 0;
};

TEST_F(ConnectTest, FailuresChangeNothing) {
  const struct {
    const char* name;
    std::string link;
    std::optional<Reply> reply;
    std::string error;
    // Counts how many Connect requests this case's connect makes; "not a link" is turned down
    // before any request, so it makes none.
    std::size_t requests;
  } cases[] = {
      // First, so that the dropped request is on a new connection: the client
      // sends a request again only when a kept-alive connection turns out closed.
      {"no answer", kLink, Reply::drop(), kNetworkText, 1},
      {"not a link", "https://example.com/some/page", std::nullopt,
       "That doesn't look like a Zezevid upload link. Copy it from the event's Upload tab.", 0},
      {"link turned off", kLink, Reply::message(401, "Nope."), kLinkOffText, 1},
      {"error with a message", kLink, Reply::message(403, "This event has ended."), "This event has ended.", 1},
      {"error without a message", kLink, Reply::message(500, ""), "Could not connect.", 1},
      {"error with a number as message", kLink, Reply::json(404, {{"message", 7}}), "Could not connect.", 1},
      {"no event code", kLink, Reply::data({{"event", {{"name", "E"}}}, {"studio", "S"}, {"name", "L"}}),
       "Could not connect.", 1},
      {"empty event code", kLink, Reply::data({{"event", {{"code", ""}, {"name", "E"}}}}), "Could not connect.", 1},
      {"event code not text", kLink, Reply::data({{"event", {{"code", 12}}}}), "Could not connect.", 1},
      {"event not an object", kLink, Reply::data({{"event", "e1"}}), "Could not connect.", 1},
      {"data not an object", kLink, Reply::data(nlohmann::json::array()), "Could not connect.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = snapshot();
    const auto asked = fake_.count(Route::Connect);
    if (c.reply) fake_.push(Route::Connect, *c.reply);

    auto result = connect(c.link);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(fake_.count(Route::Connect) - asked, c.requests);
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(ConnectTest, CatalogueFailuresStopBeforeTheToken) {
  const struct {
    const char* name;
    const char* sql;
    const char* error;
    bool connection_stored;
  } cases[] = {
      {"connection upsert fails", "DROP TABLE connections", "no such table: connections", false},
      {"event rename fails", "DROP TABLE sources", "no such table: sources", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens a fresh engine in a data folder of its own, because the table an earlier
    // case dropped must not carry over.
    engine_.reset();
    open(dir_ / c.name);
    waiting_ = queued_photo("a.jpg", "other");
    ASSERT_EQ(sql("UPDATE files SET next_try = 2000000000"), "");
    // set_notice is used here rather than note, so the test can read the notice back directly
    // after the failure.
    engine_->set_notice("earlier");
    ASSERT_EQ(sql(c.sql), "");

    auto result = connect(kLink);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(engine_->tokens().empty());
    EXPECT_EQ(engine_->notice(), "earlier");
    EXPECT_EQ(file(waiting_).next_try, 2000000000);
    // Dropping sources fails only after the connection row was written, so that row stays active
    // under the new event name while the token is still not saved.
    if (c.connection_stored) {
      EXPECT_TRUE(connection_active("demo"));
      EXPECT_EQ(sql_text("SELECT event_name FROM connections"), "Demo event");
    }
  }
}

TEST_F(ConnectTest, SuccessStoresTokenAndConnectionWakesFilesAndClearsTheNotice) {
  add_source(photos_ / "demo", "demo");
  // The source's old name must be replaced by the event name from the reply, "Demo event".
  ASSERT_EQ(sql("UPDATE sources SET event_name = 'Old name'"), "");
  const TokenMap before = engine_->tokens();

  auto result = connect("  " + kLink + "\n");

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(connection_json(*result),
            R"({"event_code":"demo","event_name":"Demo event","studio":"Fake Zezevid","link_name":"Demo link"})");
  EXPECT_EQ(engine_->tokens(), (TokenMap{{"demo", kToken}}));
  // tokens() returns a map by value, so the copy taken before the connect stays empty.
  EXPECT_TRUE(before.empty());  // a copy taken earlier does not change
  EXPECT_EQ(engine_->notice(), "");
  EXPECT_EQ(file(waiting_).next_try, 0);
  EXPECT_TRUE(connection_active("demo"));
  EXPECT_EQ(sql_text("SELECT studio || '|' || link_name FROM connections"), "Fake Zezevid|Demo link");
  EXPECT_EQ(sql_text("SELECT event_name FROM sources"), "Demo event");

  const auto asked = fake_.requests(Route::Connect);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].target, "/connect");
  EXPECT_EQ(asked[0].header("Authorization"), "Connector " + std::string(kToken));
}

TEST_F(ConnectTest, ReplyWithoutStudioAndLinkName) {
  // A studio given as a number and a missing link name both end up as empty strings, and the token
  // is passed bare with no link around it.
  fake_.push(Route::Connect, Reply::data({{"event", {{"code", "e7"}, {"name", "Seven"}}}, {"studio", 3}}));
  auto result = connect(kToken);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(connection_json(*result), R"({"event_code":"e7","event_name":"Seven","studio":"","link_name":""})");
  EXPECT_EQ(sql_text("SELECT studio || '|' || link_name FROM connections WHERE event_code = 'e7'"), "|");
}

TEST_F(ConnectTest, ReconnectingAfterTheLinkWasTurnedOff) {
  ASSERT_TRUE(connect(kLink));
  const auto id = queued_photo("b.jpg", "demo");
  fake_.push(Route::UploadUrls, Reply::message(401, "Gone."));
  ASSERT_EQ(run(rt_, engine_->upload_pass()), 1u);
  ASSERT_FALSE(connection_active("demo"));
  ASSERT_EQ(engine_->notice(), kLinkOffText);
  ASSERT_EQ(sql("UPDATE files SET next_try = 2000000000"), "");
  EXPECT_EQ(run(rt_, engine_->upload_pass()), 0u);

  auto result = connect(std::string("https://zezevid.com/u?t=") + kOtherToken);

  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(connection_active("demo"));
  EXPECT_EQ(engine_->tokens(), (TokenMap{{"demo", kOtherToken}}));
  EXPECT_EQ(engine_->notice(), "");
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM files WHERE status = 'queued' AND next_try != 0"), 0);
  // The connect updates the existing connection row for "demo" instead of adding a second one.
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM connections"), 1);
  EXPECT_EQ(run(rt_, engine_->upload_pass()), 1u);
  EXPECT_EQ(file(id).status, "uploaded");
  EXPECT_EQ(fake_.requests(Route::UploadUrls).back().header("Authorization"),
            "Connector " + std::string(kOtherToken));
}

TEST_F(ConnectTest, ConnectingWhilePausedWakesButSendsNothing) {
  engine_->set_paused(true);
  ASSERT_EQ(sql("UPDATE files SET next_try = 2000000000"), "");
  ASSERT_TRUE(connect(kLink));
  // Pausing does not stop the connect from waking files; it only stops the upload pass, which
  // sends nothing and leaves both queued files in place.
  EXPECT_EQ(file(waiting_).next_try, 0);
  queued_photo("b.jpg", "demo");
  EXPECT_EQ(run(rt_, engine_->upload_pass()), 0u);
  EXPECT_EQ(fake_.count(Route::UploadUrls), 0u);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM files WHERE status = 'queued'"), 2);
}

}  // namespace
}  // namespace zi::testing
