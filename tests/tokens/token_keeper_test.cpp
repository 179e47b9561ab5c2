// The token item read in the background and written only once it has been
// read: a store that does not answer at first, a connect and a disconnect made
// meanwhile, and the order and threads of the store calls. The commands run as
// the page calls them, against the real engine and the fake service.
#include "shell/tokens/token_keeper.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/temp_dir.h"
#include "common/wait.h"
#include "fake_service/fake_service.h"
#include "shell/commands/commands.h"

namespace zi::tokens {
namespace {

using nlohmann::json;
using zi::testing::wait_until;

constexpr const char* kLink = "https://zezevid.com/upload/zv_0123456789abcdefghij";
constexpr const char* kToken = "zv_0123456789abcdefghij";  // the fake's connect gives the event "demo"

bool on_blocking_pool() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return std::string(name).starts_with("zi-blocking-");
}

// A credential store in memory that can be out of reach. It notes every call
// that ran off the blocking pool or beside another call.
class FakeStore : public CredentialStore {
 public:
  explicit FakeStore(std::optional<std::string> value, bool reachable = true)
      : value_(std::move(value)), reachable_(reachable) {}

  void set_reachable(bool reachable) { reachable_.store(reachable); }

  ReadResult read() override {
    Call call(*this);
    std::lock_guard lock(mutex_);
    ++reads_;
    if (!reachable_.load()) return unexpected(Unreachable{});
    return value_;
  }
  bool write(const std::string& value) override {
    Call call(*this);
    // A keyring takes a moment: long enough for a second call to overlap if
    // the calls were not serialised.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(mutex_);
    writes_.push_back(value);
    value_ = value;
    return true;
  }

  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  bool misplaced() const { return misplaced_.load(); }

 private:
  struct Call {
    explicit Call(FakeStore& s) : store(s) {
      if (store.in_call_.fetch_add(1) != 0 || !on_blocking_pool()) store.misplaced_.store(true);
    }
    ~Call() { store.in_call_.fetch_sub(1); }
    FakeStore& store;
  };

  mutable std::mutex mutex_;
  std::optional<std::string> value_;
  std::atomic<bool> reachable_;
  int reads_ = 0;
  std::vector<std::string> writes_;
  std::atomic<int> in_call_{0};
  std::atomic<bool> misplaced_{false};
};

class TokenKeeperTest : public ::testing::Test {
 protected:
  // Starts the keeper on a store holding `value`, as set-up does.
  void start(std::optional<std::string> value, bool reachable = true,
             std::chrono::steady_clock::duration retry = std::chrono::hours(1)) {
    store = std::make_shared<FakeStore>(std::move(value), reachable);
    auto made = Engine::create(tmp / "data", fake.base_url(), rt);
    ASSERT_TRUE(made) << made.error();
    engine = made.value();
    keeper = TokenKeeper::start(engine, store, rt, {.retry = retry});
    app = App{engine, keeper};
  }

  bool wait_loaded() { return wait_until([&] { return keeper->loaded(); }); }

  // The connect command's body; its answer as "ok" or the error text.
  std::string connect() {
    // A future needs a result that can be made empty.
    auto task = [](App state) -> asio::awaitable<std::string> {
      auto answer = co_await commands::connect(std::move(state), kLink);
      co_return answer ? std::string("ok") : answer.error();
    };
    auto shown = asio::co_spawn(rt.executor(), task(app), asio::use_future);
    if (shown.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no answer";
    return shown.get();
  }

  json item_json() {
    auto writes = store->writes();
    return writes.empty() ? json() : json::parse(writes.back());
  }

  zi::testing::TempDir tmp;
  zi::testing::FakeService fake;
  runtime::Runtime rt{2, 2};
  std::shared_ptr<FakeStore> store;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<TokenKeeper> keeper;
  App app;
};

struct ReadCase {
  const char* name;
  std::optional<std::string> item;
  TokenMap tokens;
};

class ItemRead : public TokenKeeperTest, public ::testing::WithParamInterface<ReadCase> {};

// Every answer of the store ends the wait: a missing or malformed item gives
// no tokens, as a valid one gives its map. Nothing is written back.
TEST_P(ItemRead, GivesTheEngineItsTokens) {
  start(GetParam().item);
  ASSERT_TRUE(wait_loaded());
  EXPECT_TRUE(engine->tokens_loaded());
  EXPECT_EQ(engine->tokens(), GetParam().tokens);
  EXPECT_EQ(store->reads(), 1);
  EXPECT_TRUE(store->writes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ItemRead,
    ::testing::Values(ReadCase{"NoItem", std::nullopt, {}},
                      ReadCase{"NotATokenMap", R"({"ev1":"zv_a","ev2":7})", {}},
                      ReadCase{"NotJson", "zv_a", {}},
                      ReadCase{"TokenMap", R"({"ev1":"zv_a","ev2":"zv_b"})", {{"ev1", "zv_a"}, {"ev2", "zv_b"}}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST_F(TokenKeeperTest, ChangesAfterTheReadAreWrittenBeforeConnectAnswers) {
  start(R"({"ev1":"zv_a"})");
  ASSERT_TRUE(wait_loaded());
  EXPECT_EQ(connect(), "ok");
  EXPECT_EQ(item_json(), json({{"ev1", "zv_a"}, {"demo", kToken}}));
  commands::disconnect(app, "ev1");
  ASSERT_TRUE(wait_until([&] { return store->writes().size() == 2; }));
  EXPECT_EQ(item_json(), json({{"demo", kToken}}));
  EXPECT_FALSE(store->misplaced());
}

// A store out of reach is asked again on the keeper's timer, and at once when
// told the service appeared; until it answers nothing is written.
TEST_F(TokenKeeperTest, UnreachableStoreIsAskedAgainOnItsTimer) {
  start(R"({"ev1":"zv_a"})", false, std::chrono::milliseconds(5));
  ASSERT_TRUE(wait_until([&] { return store->reads() >= 3; }));
  EXPECT_FALSE(keeper->loaded());
  EXPECT_FALSE(engine->tokens_loaded());

  store->set_reachable(true);
  ASSERT_TRUE(wait_loaded());
  EXPECT_EQ(engine->tokens(), (TokenMap{{"ev1", "zv_a"}}));
  EXPECT_TRUE(store->writes().empty()) << "nothing changed meanwhile, so nothing is written";
}

TEST_F(TokenKeeperTest, UnreachableStoreIsAskedAgainWhenTheServiceAppears) {
  start(R"({"ev1":"zv_a"})", false);
  ASSERT_TRUE(wait_until([&] { return store->reads() == 1; }));
  keeper->retry_now();
  ASSERT_TRUE(wait_until([&] { return store->reads() == 2; }));
  EXPECT_FALSE(keeper->loaded());

  store->set_reachable(true);
  keeper->retry_now();
  ASSERT_TRUE(wait_loaded());
  EXPECT_EQ(engine->tokens(), (TokenMap{{"ev1", "zv_a"}}));
  EXPECT_EQ(store->reads(), 3);
}

// A connect while the store is out of reach is answered at once, and its
// token is kept: written together with the stored ones once they are read.
TEST_F(TokenKeeperTest, ConnectBeforeTheReadIsMergedAndWrittenOnceRead) {
  start(R"({"other":"zv_other","demo":"zv_old"})", false);
  EXPECT_EQ(connect(), "ok");
  EXPECT_TRUE(store->writes().empty());
  EXPECT_EQ(engine->tokens(), (TokenMap{{"demo", kToken}}));

  store->set_reachable(true);
  keeper->retry_now();
  ASSERT_TRUE(wait_until([&] { return !store->writes().empty(); }));
  EXPECT_EQ(item_json(), json({{"other", "zv_other"}, {"demo", kToken}})) << "the new token wins";
  EXPECT_EQ(engine->tokens(), (TokenMap{{"other", "zv_other"}, {"demo", kToken}}));
  EXPECT_EQ(store->writes().size(), 1u);
  EXPECT_FALSE(store->misplaced());
}

// An event disconnected before the read does not come back from the item,
// also when it was connected in between.
TEST_F(TokenKeeperTest, DisconnectBeforeTheReadKeepsTheEventOut) {
  start(R"({"gone":"zv_gone","kept":"zv_kept","demo":"zv_old"})", false);
  commands::disconnect(app, "gone");
  EXPECT_EQ(connect(), "ok");
  commands::disconnect(app, "demo");
  EXPECT_TRUE(store->writes().empty());

  store->set_reachable(true);
  keeper->retry_now();
  ASSERT_TRUE(wait_until([&] { return !store->writes().empty(); }));
  EXPECT_EQ(item_json(), json({{"kept", "zv_kept"}}));
  EXPECT_EQ(engine->tokens(), (TokenMap{{"kept", "zv_kept"}}));
  EXPECT_EQ(store->writes().size(), 1u);
}

// Saves from several threads run on the pool one at a time; the last write
// holds the map as it ended.
TEST_F(TokenKeeperTest, WritesRunOneAtATimeAndTheLastHoldsTheFinalMap) {
  std::string item = "{";
  for (int i = 0; i < 20; ++i) item += (i ? ",\"ev" : "\"ev") + std::to_string(i) + "\":\"zv_" + std::to_string(i) + "\"";
  start(item + "}");
  ASSERT_TRUE(wait_loaded());

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = t; i < 20; i += 4) commands::disconnect(app, "ev" + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(wait_until([&] { return store->writes().size() == 20; }));
  EXPECT_EQ(store->writes().back(), "{}");
  EXPECT_FALSE(store->misplaced());
}

}  // namespace
}  // namespace zi::tokens
