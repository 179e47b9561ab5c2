// The upload pass while the stored tokens are still being read: an event
// without a token is not turned off, its photos wait exactly as they were, and
// they go once the tokens are loaded.
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"

namespace zi::testing {
namespace {

constexpr const char* kLink = "https://zezevid.com/upload/zv_0123456789abcdefghij";  // connects "demo"
constexpr const char* kStoredToken = "zv_stored_token_for_e1";

class TokensPendingTest : public EngineTest {
 protected:
  std::optional<std::size_t> pass() { return run(rt_, engine_->upload_pass()); }

  // Connects through the fake service; whether it worked.
  bool connect() {
    auto task = [](std::shared_ptr<Engine> engine) -> asio::awaitable<bool> {
      auto connected = co_await engine->connect(kLink);
      co_return connected.has_value();
    };
    return run(rt_, task(engine_)).value_or(false);
  }

  // A queued photo of the event as a passing failure left it: an error, two
  // attempts, due again, last changed a while ago.
  std::int64_t waiting_photo(const std::string& file, const std::string& event) {
    const auto id = queued_photo(file, event);
    EXPECT_EQ(sql("UPDATE files SET error = 'No connection to Zezevid.', attempts = 2, next_try = " +
                  std::to_string(kNow - 1) + ", updated_at = " + std::to_string(kNow - 100) +
                  " WHERE id = " + std::to_string(id)),
              "");
    return id;
  }

  // Every column the user could see change, as one text.
  std::string seen(std::int64_t id) {
    const FileRecord f = file(id);
    return f.status + "|" + f.error + "|" + std::to_string(f.attempts) + "|" + std::to_string(f.next_try) +
           "|" + std::to_string(f.updated_at);
  }

  TestClock clock_;
};

TEST_F(TokensPendingTest, EventWithoutATokenWaitsUntouchedAndGoesOnceLoaded) {
  connect_event("e1", false);
  connect_event("e2", false);
  engine_->set_tokens_pending();
  const auto e1 = waiting_photo("a.jpg", "e1");
  const auto e2 = waiting_photo("b.jpg", "e2");
  engine_->note(ApiError::http("earlier", 503));
  const std::string e1_before = seen(e1);
  const std::string e2_before = seen(e2);

  // No event has a token yet: nothing is taken, asked or changed.
  {
    StatementTrace trace(*engine_);
    EXPECT_EQ(pass(), 0u);
    EXPECT_TRUE(trace.statements().empty());
  }
  EXPECT_EQ(seen(e1), e1_before);
  EXPECT_TRUE(connection_active("e1"));
  EXPECT_EQ(engine_->notice(), "earlier");

  // An event connected meanwhile has its token in memory and goes ahead of
  // the waiting ones, although their photos came first.
  ASSERT_TRUE(connect());
  EXPECT_FALSE(engine_->tokens_loaded());
  const std::string e1_woken = seen(e1);  // connecting makes every queued photo due
  const auto demo = queued_photo("c.jpg", "demo");
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(file(demo).status, "uploaded");
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(seen(e1), e1_woken);
  EXPECT_TRUE(connection_active("e1"));
  EXPECT_TRUE(connection_active("e2"));
  EXPECT_EQ(engine_->notice(), "");
  ASSERT_EQ(fake_.count(Route::UploadUrls), 1u);

  // Loaded: e1's stored token takes its photo up; e2 has none stored, and now
  // its link counts as turned off, as always.
  engine_->adopt_stored_tokens({{"e1", kStoredToken}});
  EXPECT_TRUE(engine_->tokens_loaded());
  EXPECT_EQ(engine_->tokens(), (TokenMap{{"e1", kStoredToken}, {"demo", kToken}}));
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(file(e1).status, "uploaded");
  const auto slots = fake_.requests(Route::UploadUrls);
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[1].header("Authorization"), std::string("Connector ") + kStoredToken);

  EXPECT_EQ(pass(), 1u);
  EXPECT_FALSE(connection_active("e2"));
  EXPECT_EQ(engine_->notice(), kLinkOffText);
  EXPECT_NE(seen(e2), e2_before);
  EXPECT_EQ(fake_.count(Route::UploadUrls), 2u);
}

// A batch taken just before its event lost its token (disconnected while the
// tokens were not loaded) goes back to the queue with what it showed before:
// its error, attempts and next try.
TEST_F(TokensPendingTest, TakenRowsThatMustWaitGoBackAsTheyWere) {
  connect_event("e1", false);
  engine_->set_tokens_pending();
  const auto a = waiting_photo("a.jpg", "e1");
  const auto b = queued_photo("b.jpg", "e1");
  const FileRecord a_before = file(a);

  auto batch = engine_->store()->take_batch(12);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);
  ASSERT_EQ(file(a).status, "uploading");
  engine_->set_notice("earlier");
  ASSERT_TRUE(engine_->wait_for_tokens(*batch));

  const FileRecord a_after = file(a);
  EXPECT_EQ(a_after.status, "queued");
  EXPECT_EQ(a_after.error, a_before.error);
  EXPECT_EQ(a_after.attempts, a_before.attempts);
  EXPECT_EQ(a_after.next_try, a_before.next_try);
  EXPECT_EQ(file(b).status, "queued");
  EXPECT_EQ(file(b).error, "");
  EXPECT_TRUE(connection_active("e1"));
  EXPECT_EQ(engine_->notice(), "earlier");
}

// Without being told that a read is pending the engine keeps the rule it
// always had: an event without a token has its link turned off.
TEST_F(TokensPendingTest, TokensCountAsLoadedUnlessMarkedPending) {
  EXPECT_TRUE(engine_->tokens_loaded());
  engine_->set_tokens_pending();
  EXPECT_FALSE(engine_->tokens_loaded());
  engine_->set_tokens({});
  EXPECT_TRUE(engine_->tokens_loaded());
  engine_->adopt_stored_tokens({{"late", "zv_late"}});
  EXPECT_TRUE(engine_->tokens().empty()) << "a read that ends after set_tokens changes nothing";
}

}  // namespace
}  // namespace zi::testing
