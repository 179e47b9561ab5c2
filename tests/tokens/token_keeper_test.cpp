// The token item read in the background and written only once it has been
// read: a store that does not answer at first, a connect and a disconnect made
// meanwhile, and the order and threads of the store calls. The commands run as
// the page calls them, against the real engine and the fake service.
#include "shell/tokens/token_keeper.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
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

// A credential store in memory whose reads and writes can fail, and whose
// prompts stay open until the test answers them. It notes every call that ran
// off the blocking pool or beside another call.
class FakeStore : public CredentialStore {
 public:
  explicit FakeStore(std::optional<std::string> value, std::optional<StoreFailure> failure = std::nullopt)
      : value_(std::move(value)), read_failure_(failure) {}

  void fail_reads(std::optional<StoreFailure> failure) {
    std::lock_guard lock(mutex_);
    read_failure_ = failure;
  }
  void fail_writes(std::optional<StoreFailure> failure) {
    std::lock_guard lock(mutex_);
    write_failure_ = failure;
  }
  // Writes wait until let go, as behind a keyring that does not answer.
  void hold_writes(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    let_go_.notify_all();
  }
  // Writes that the user must allow: each shows a prompt, once per scope.
  void confirm_writes(bool confirm) {
    std::lock_guard lock(mutex_);
    confirm_writes_ = confirm;
  }
  // The user answers every prompt open; an allowed write's value is stored.
  void answer(bool allowed) {
    std::vector<Open> answered;
    {
      std::lock_guard lock(mutex_);
      answered.swap(open_);
      for (const auto& prompt : answered) {
        if (!allowed || !prompt.value) continue;
        writes_.push_back(*prompt.value);
        value_ = *prompt.value;
      }
    }
    for (const auto& prompt : answered)
      prompt.answered(!allowed ? PromptAnswer::Dismissed : prompt.value ? PromptAnswer::Written : PromptAnswer::Ready);
  }

  ReadResult read() override {
    Call call(*this);
    std::lock_guard lock(mutex_);
    ++reads_;
    if (read_failure_) return unexpected(*read_failure_);
    return value_;
  }
  WriteResult write(const std::string& value, PromptScope* prompts) override {
    Call call(*this);
    // A keyring takes a moment: long enough for a second call to overlap if
    // the calls were not serialised.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::unique_lock lock(mutex_);
    let_go_.wait(lock, [&] { return !held_; });
    ++tries_;
    if (write_failure_) return unexpected(*write_failure_);
    if (confirm_writes_) {
      if (prompts == nullptr || !prompts->asked.insert("write").second) return unexpected(StoreFailure::Locked);
      ++prompts_;
      open_.push_back({prompts->answered, value});
      return unexpected(StoreFailure::Prompted);
    }
    writes_.push_back(value);
    value_ = value;
    return {};
  }
  UnlockAsk ask_to_unlock(PromptScope& prompts) override {
    Call call(*this);
    std::lock_guard lock(mutex_);
    // Nothing to unlock unless it is locked.
    const bool locked = read_failure_ == StoreFailure::Locked || write_failure_ == StoreFailure::Locked;
    if (!locked || !prompts.asked.insert("unlock").second) return UnlockAsk::NotAsked;
    ++asks_;
    ++prompts_;
    open_.push_back({prompts.answered, std::nullopt});
    return UnlockAsk::Prompted;
  }

  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  int write_tries() const {
    std::lock_guard lock(mutex_);
    return tries_;
  }
  int asks() const {
    std::lock_guard lock(mutex_);
    return asks_;
  }
  // Every prompt shown: unlocks and writes to allow.
  int prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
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

  struct Open {
    std::function<void(PromptAnswer)> answered;
    std::optional<std::string> value;  // a write's
  };

  mutable std::mutex mutex_;
  std::condition_variable let_go_;
  std::optional<std::string> value_;
  std::optional<StoreFailure> read_failure_;
  std::optional<StoreFailure> write_failure_;
  bool held_ = false;
  bool confirm_writes_ = false;
  std::vector<Open> open_;
  int reads_ = 0;
  int tries_ = 0;
  int asks_ = 0;
  int prompts_ = 0;
  std::vector<std::string> writes_;
  std::atomic<int> in_call_{0};
  std::atomic<bool> misplaced_{false};
};

class TokenKeeperTest : public ::testing::Test {
 protected:
  // Starts the keeper on a store holding `value`, as set-up does.
  void start(std::optional<std::string> value, std::optional<StoreFailure> failure = std::nullopt,
             std::chrono::steady_clock::duration retry = std::chrono::hours(1)) {
    store = std::make_shared<FakeStore>(std::move(value), failure);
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

  // The event "ev1", connected in an earlier run.
  void ev1_connected() { ASSERT_TRUE(engine->store()->save_connection(Connection{"ev1", "Event one", "Studio", "Link"})); }

  // A connected event ("ev1") with a photo waiting in its watched folder.
  void photo_waits() {
    ASSERT_NO_FATAL_FAILURE(ev1_connected());
    auto db = engine->store();
    ASSERT_TRUE(db->execute("INSERT INTO sources (path, event_code) VALUES ('/shoot', 'ev1')"));
    ASSERT_TRUE(db->execute("INSERT INTO files (path, size, mtime, event_code, status) "
                            "VALUES ('/shoot/a.jpg', 1, 1, 'ev1', 'queued')"));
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
  start(R"({"ev1":"zv_a"})", StoreFailure::Unreachable, std::chrono::milliseconds(5));
  ASSERT_TRUE(wait_until([&] { return store->reads() >= 3; }));
  EXPECT_FALSE(keeper->loaded());
  EXPECT_FALSE(engine->tokens_loaded());

  store->fail_reads(std::nullopt);
  ASSERT_TRUE(wait_loaded());
  EXPECT_EQ(engine->tokens(), (TokenMap{{"ev1", "zv_a"}}));
  EXPECT_TRUE(store->writes().empty()) << "nothing changed meanwhile, so nothing is written";
}

TEST_F(TokenKeeperTest, UnreachableStoreIsAskedAgainWhenTheServiceAppears) {
  start(R"({"ev1":"zv_a"})", StoreFailure::Unreachable);
  ASSERT_TRUE(wait_until([&] { return store->reads() == 1; }));
  keeper->retry_now();
  ASSERT_TRUE(wait_until([&] { return store->reads() == 2; }));
  EXPECT_FALSE(keeper->loaded());

  store->fail_reads(std::nullopt);
  keeper->retry_now();
  ASSERT_TRUE(wait_loaded());
  EXPECT_EQ(engine->tokens(), (TokenMap{{"ev1", "zv_a"}}));
  EXPECT_EQ(store->reads(), 3);
}

// A connect while the store is out of reach is answered at once, and its
// token is kept: written together with the stored ones once they are read.
TEST_F(TokenKeeperTest, ConnectBeforeTheReadIsMergedAndWrittenOnceRead) {
  start(R"({"other":"zv_other","demo":"zv_old"})", StoreFailure::Unreachable);
  EXPECT_EQ(connect(), "ok");
  EXPECT_TRUE(store->writes().empty());
  EXPECT_EQ(engine->tokens(), (TokenMap{{"demo", kToken}}));

  store->fail_reads(std::nullopt);
  keeper->retry_now();
  ASSERT_TRUE(wait_until([&] { return !store->writes().empty(); }));
  EXPECT_EQ(item_json(), json({{"other", "zv_other"}, {"demo", kToken}})) << "the new token wins";
  EXPECT_EQ(engine->tokens(), (TokenMap{{"other", "zv_other"}, {"demo", kToken}}));
  EXPECT_EQ(store->writes().size(), 1u);
  EXPECT_FALSE(store->misplaced());
}

// Quit before the 30 s retry: the last try reads the item first, so the new
// token goes out merged with the stored ones, without an unlock prompt.
TEST_F(TokenKeeperTest, ConnectBeforeTheReadIsWrittenByTheLastTryAtQuit) {
  start(R"({"other":"zv_other"})", StoreFailure::Locked);
  EXPECT_EQ(connect(), "ok");
  EXPECT_TRUE(store->writes().empty());
  // The start's own read, on the pool, asks once when it finds the keyring locked.
  ASSERT_TRUE(wait_until([&] { return store->asks() == 1; }));
  const int asked = store->asks();

  store->fail_reads(std::nullopt);
  std::promise<void> done;
  auto ended = done.get_future();
  keeper->last_try(std::chrono::hours(1), [&done](std::vector<std::string>) { done.set_value(); });
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(item_json(), json({{"other", "zv_other"}, {"demo", kToken}}));
  EXPECT_EQ(store->asks(), asked);
}

// An event disconnected before the read does not come back from the item,
// also when it was connected in between.
TEST_F(TokenKeeperTest, DisconnectBeforeTheReadKeepsTheEventOut) {
  start(R"({"gone":"zv_gone","kept":"zv_kept","demo":"zv_old"})", StoreFailure::Unreachable);
  commands::disconnect(app, "gone");
  EXPECT_EQ(connect(), "ok");
  commands::disconnect(app, "demo");
  EXPECT_TRUE(store->writes().empty());

  store->fail_reads(std::nullopt);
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

// A write that fails stays pending and shows why photos may not go; each try
// writes the map as it is then: on the keeper's timer, when the service comes
// back, and with a later change.
TEST_F(TokenKeeperTest, FailedWriteStaysPendingUntilOneLands) {
  start(R"({"ev1":"zv_a"})", std::nullopt, std::chrono::milliseconds(5));
  ASSERT_TRUE(wait_loaded());
  EXPECT_FALSE(keeper->write_pending());
  engine->set_notice("earlier");
  store->fail_writes(StoreFailure::Unreachable);

  EXPECT_EQ(connect(), "ok") << "a write that fails does not fail the connect";
  EXPECT_TRUE(keeper->write_pending());
  EXPECT_EQ(engine->notice(), kWaitingForKeyring);
  ASSERT_TRUE(wait_until([&] { return store->write_tries() >= 4; })) << "tried again on the timer";
  EXPECT_TRUE(store->writes().empty());

  commands::disconnect(app, "ev1");
  store->fail_writes(std::nullopt);
  ASSERT_TRUE(wait_until([&] { return !keeper->write_pending(); }));
  EXPECT_EQ(item_json(), json({{"demo", kToken}}));
  EXPECT_EQ(engine->notice(), "");
  EXPECT_FALSE(store->misplaced());
}

TEST_F(TokenKeeperTest, PendingWriteGoesWithTheNextChangeOrRetry) {
  start(R"({"ev1":"zv_a","ev2":"zv_b"})");
  ASSERT_TRUE(wait_loaded());
  store->fail_writes(StoreFailure::Locked);
  commands::disconnect(app, "ev1");
  ASSERT_TRUE(wait_until([&] { return store->write_tries() == 1; }));
  EXPECT_TRUE(keeper->write_pending());

  // The service came back: tried at once, not only on the timer.
  store->fail_writes(std::nullopt);
  keeper->retry_now();
  ASSERT_TRUE(wait_until([&] { return !keeper->write_pending(); }));
  EXPECT_EQ(item_json(), json({{"ev2", "zv_b"}}));

  // A later change carries a failed one with it.
  store->fail_writes(StoreFailure::Unreachable);
  commands::disconnect(app, "ev2");
  ASSERT_TRUE(wait_until([&] { return store->write_tries() == 3; }));
  store->fail_writes(std::nullopt);
  EXPECT_EQ(connect(), "ok");
  EXPECT_FALSE(keeper->write_pending());
  EXPECT_EQ(item_json(), json({{"demo", kToken}}));
  EXPECT_EQ(engine->notice(), "");
}

struct AskCase {
  const char* name;
  StoreFailure failure;
  int asks;  // for the read, and for each connect or disconnect
};

class UnlockAsk : public TokenKeeperTest, public ::testing::WithParamInterface<AskCase> {};

// A locked store is asked to unlock once per start for the read, and once per
// connect or disconnect for its write: never by a retry, nor while a prompt
// is open, nor again after the user dismissed it. A store out of reach for
// any other reason is not asked at all.
TEST_P(UnlockAsk, OncePerStartForTheReadAndOncePerChangeForItsWrite) {
  const AskCase& c = GetParam();
  start(R"({"ev1":"zv_a","ev2":"zv_b"})", c.failure, std::chrono::milliseconds(5));
  ASSERT_TRUE(wait_until([&] { return store->reads() >= 4; }));
  EXPECT_EQ(store->asks(), c.asks);
  store->answer(false);
  const int reads = store->reads();
  ASSERT_TRUE(wait_until([&] { return store->reads() >= reads + 4; }));
  EXPECT_EQ(store->asks(), c.asks) << "the read asked again after the user said no";

  store->fail_reads(std::nullopt);
  ASSERT_TRUE(wait_loaded());
  store->fail_writes(c.failure);
  EXPECT_EQ(connect(), "ok");
  ASSERT_TRUE(wait_until([&] { return store->write_tries() >= 4; }));
  EXPECT_EQ(store->asks(), 2 * c.asks);
  // Made while the connect's prompt is open: it waits for the answer to ask.
  commands::disconnect(app, "ev1");
  int tries = store->write_tries();
  ASSERT_TRUE(wait_until([&] { return store->write_tries() >= tries + 4; }));
  EXPECT_EQ(store->asks(), 2 * c.asks) << "a second prompt while one is open";
  store->answer(false);
  tries = store->write_tries();
  ASSERT_TRUE(wait_until([&] { return store->write_tries() >= tries + 4; }));
  EXPECT_EQ(store->asks(), 3 * c.asks);
  EXPECT_TRUE(store->writes().empty());
  EXPECT_FALSE(store->misplaced());
}

INSTANTIATE_TEST_SUITE_P(Table, UnlockAsk,
                         ::testing::Values(AskCase{"Locked", StoreFailure::Locked, 1},
                                           AskCase{"Unreachable", StoreFailure::Unreachable, 0}),
                         [](const ::testing::TestParamInfo<AskCase>& info) { return std::string(info.param.name); });

// The user unlocks through the prompt: the read goes at once, not at the next retry.
TEST_F(TokenKeeperTest, AllowedUnlockPromptReadsAtOnce) {
  start(R"({"ev1":"zv_a"})", StoreFailure::Locked);
  ASSERT_TRUE(wait_until([&] { return store->asks() == 1; }));
  store->fail_reads(std::nullopt);
  store->answer(true);
  ASSERT_TRUE(wait_loaded());
  EXPECT_EQ(engine->tokens(), (TokenMap{{"ev1", "zv_a"}}));
}

class WritePrompt : public TokenKeeperTest, public ::testing::WithParamInterface<bool> {};

// A write that the user must allow shows its prompt once; retries and a
// change made meanwhile open none. Allowed, the change counts as written and
// the one made meanwhile goes at once, with a prompt of its own; dismissed,
// the change waits, and a retry shows no second prompt for it.
TEST_P(WritePrompt, IsShownOnceAndItsAnswerDecides) {
  const bool allowed = GetParam();
  start(R"({"ev1":"zv_a"})");
  ASSERT_TRUE(wait_loaded());
  store->confirm_writes(true);
  EXPECT_EQ(connect(), "ok");
  EXPECT_EQ(store->prompts(), 1);
  EXPECT_EQ(engine->notice(), kWaitingForKeyring);
  keeper->retry_now();
  commands::disconnect(app, "ev1");
  ASSERT_TRUE(wait_until([&] { return store->write_tries() == 3; }));
  EXPECT_EQ(store->prompts(), 1) << "a second prompt while the first is open";

  store->answer(allowed);
  if (allowed) {
    ASSERT_TRUE(wait_until([&] { return store->prompts() == 2; })) << "the disconnect's write did not go at once";
    store->answer(true);
    ASSERT_TRUE(wait_until([&] { return !keeper->write_pending(); }));
    EXPECT_EQ(item_json(), json({{"demo", kToken}}));
    EXPECT_EQ(engine->notice(), "");
    EXPECT_EQ(store->write_tries(), 4);
  } else {
    EXPECT_TRUE(keeper->write_pending());
    // The disconnect made meanwhile has not asked yet: the next retry does, once.
    keeper->retry_now();
    ASSERT_TRUE(wait_until([&] { return store->prompts() == 2; }));
    store->answer(false);
    keeper->retry_now();
    ASSERT_TRUE(wait_until([&] { return store->write_tries() == 5; }));
    EXPECT_EQ(store->prompts(), 2);
    EXPECT_TRUE(store->writes().empty());
    EXPECT_EQ(engine->notice(), kWaitingForKeyring);
  }
  EXPECT_FALSE(store->misplaced());
}

INSTANTIATE_TEST_SUITE_P(Table, WritePrompt, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Allowed" : "Dismissed");
                         });

// While the tokens cannot be read, photos of a connected event without a
// token say why they wait; a failed retry says it again after something else
// replaced the notice, and the read clears it, but never another cause's.
TEST_F(TokenKeeperTest, NoticeWhilePhotosWaitForTokensThatCannotBeRead) {
  start(R"({"ev1":"zv_a"})", StoreFailure::Locked);
  ASSERT_NO_FATAL_FAILURE(photo_waits());
  keeper->retry_now();
  ASSERT_TRUE(wait_until([&] { return engine->notice() == kWaitingForKeyring; }));

  engine->clear_notice_if(kWaitingForKeyring);  // as a connect would
  keeper->retry_now();
  ASSERT_TRUE(wait_until([&] { return engine->notice() == kWaitingForKeyring; }));

  store->fail_reads(std::nullopt);
  keeper->retry_now();
  ASSERT_TRUE(wait_loaded());
  EXPECT_EQ(engine->notice(), "");
}

struct ChangeCase {
  const char* name;
  bool connects;  // else disconnects "ev1"
  json item;      // written once the keyring answers
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangeWhileLocked : public TokenKeeperTest, public ::testing::WithParamInterface<ChangeCase> {};

// A change made while the tokens cannot be read waits to be written: the
// notice says so though no photo waits, a failed retry says it again after
// something else replaced it, and it goes once the read and the write landed.
TEST_P(ChangeWhileLocked, ShowsTheNoticeUntilWritten) {
  const ChangeCase& c = GetParam();
  start(R"({"ev1":"zv_a"})", StoreFailure::Locked);
  ASSERT_TRUE(wait_until([&] { return store->reads() == 1; }));
  EXPECT_EQ(engine->notice(), "") << "nothing waits yet";

  if (c.connects) EXPECT_EQ(connect(), "ok");
  else commands::disconnect(app, "ev1");
  ASSERT_TRUE(wait_until([&] { return engine->notice() == kWaitingForKeyring; }));
  EXPECT_TRUE(keeper->write_pending());

  engine->clear_notice_if(kWaitingForKeyring);
  keeper->retry_now();
  ASSERT_TRUE(wait_until([&] { return engine->notice() == kWaitingForKeyring; }));

  store->fail_reads(std::nullopt);
  keeper->retry_now();
  ASSERT_TRUE(wait_until([&] { return !keeper->write_pending(); }));
  EXPECT_EQ(item_json(), c.item);
  EXPECT_EQ(engine->notice(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChangeWhileLocked,
    ::testing::Values(ChangeCase{"Connect", true, json({{"ev1", "zv_a"}, {"demo", kToken}})},
                      ChangeCase{"Disconnect", false, json::object()}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

TEST_F(TokenKeeperTest, PhotosFoundAfterTheFailedReadShowTheNoticeSoon) {
  store = std::make_shared<FakeStore>(R"({"ev1":"zv_a"})", StoreFailure::Locked);
  engine = Engine::create(tmp / "data", fake.base_url(), rt).value();
  keeper = TokenKeeper::start(engine, store, rt, {.retry = std::chrono::hours(1), .look = std::chrono::milliseconds(5)});
  ASSERT_TRUE(wait_until([&] { return store->reads() == 1; }));
  ASSERT_NO_FATAL_FAILURE(photo_waits());
  ASSERT_TRUE(wait_until([&] { return engine->notice() == kWaitingForKeyring; }));
  EXPECT_EQ(store->reads(), 1);
}

TEST_F(TokenKeeperTest, NoNoticeWithoutWaitingPhotosNorOverAnotherCause) {
  start(R"({"ev1":"zv_a"})", StoreFailure::Locked);
  ASSERT_TRUE(wait_until([&] { return store->reads() == 1; }));
  keeper->retry_now();
  ASSERT_TRUE(wait_until([&] { return store->reads() == 2; }));
  EXPECT_EQ(engine->notice(), "") << "nothing waits";

  ASSERT_NO_FATAL_FAILURE(photo_waits());
  keeper->retry_now();
  ASSERT_TRUE(wait_until([&] { return engine->notice() == kWaitingForKeyring; }));
  engine->set_notice("No connection to Zezevid.");
  store->fail_reads(std::nullopt);
  keeper->retry_now();
  ASSERT_TRUE(wait_loaded());
  EXPECT_EQ(engine->notice(), "No connection to Zezevid.");
}

// At quit a pending write gets one more try, which ends the wait as soon as
// it is done, or the limit ends it; with nothing pending there is no wait.
TEST_F(TokenKeeperTest, LastTryAtQuit) {
  start(R"({"ev1":"zv_a"})");
  ASSERT_TRUE(wait_loaded());
  auto last_try = [&](std::chrono::milliseconds limit) {
    std::promise<void> done;
    auto ended = done.get_future();
    keeper->last_try(limit, [&done](std::vector<std::string>) { done.set_value(); });
    return ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  };
  EXPECT_TRUE(last_try(std::chrono::hours(1))) << "nothing pending: at once";
  EXPECT_EQ(store->write_tries(), 0);

  store->fail_writes(StoreFailure::Unreachable);
  commands::disconnect(app, "ev1");
  ASSERT_TRUE(wait_until([&] { return store->write_tries() == 1; }));
  store->fail_writes(std::nullopt);
  EXPECT_TRUE(last_try(std::chrono::hours(1)));
  EXPECT_EQ(item_json(), json::object());

  // A keyring locked by then is not asked to unlock: the prompt would outlive
  // the program.
  store->fail_writes(StoreFailure::Unreachable);
  commands::disconnect(app, "ev1");
  ASSERT_TRUE(wait_until([&] { return store->write_tries() == 3; }));
  store->fail_writes(StoreFailure::Locked);
  EXPECT_TRUE(last_try(std::chrono::hours(1)));
  EXPECT_EQ(store->write_tries(), 4);
  EXPECT_EQ(store->asks(), 0);
  store->fail_writes(std::nullopt);

  store->hold_writes(true);
  commands::disconnect(app, "ev1");  // gone already: the write is wanted all the same
  EXPECT_TRUE(last_try(std::chrono::milliseconds(50))) << "a store that does not answer holds no quit";
  store->hold_writes(false);
}

// The notice tells a keyring that is locked from none running at all, after
// whichever call failed last, the read or the write; landing clears either.
TEST_F(TokenKeeperTest, NoticeSaysWhetherAnyKeyringRuns) {
  start(R"({"ev1":"zv_a"})", StoreFailure::NoService);
  EXPECT_EQ(connect(), "ok");
  ASSERT_TRUE(wait_until([&] { return engine->notice() == kNoKeyring; }));
  EXPECT_EQ(store->asks(), 0);

  // A locked keyring came up.
  store->fail_reads(StoreFailure::Locked);
  keeper->retry_now();
  ASSERT_TRUE(wait_until([&] { return engine->notice() == kWaitingForKeyring; }));

  // Read at last, but it went away before the write.
  store->fail_reads(std::nullopt);
  store->fail_writes(StoreFailure::NoService);
  keeper->retry_now();
  ASSERT_TRUE(wait_until([&] { return engine->notice() == kNoKeyring; }));

  store->fail_writes(std::nullopt);
  keeper->retry_now();
  ASSERT_TRUE(wait_until([&] { return !keeper->write_pending(); }));
  EXPECT_EQ(engine->notice(), "");
}

struct QuitCase {
  const char* name;
  std::optional<StoreFailure> read;     // every read
  std::optional<StoreFailure> write;    // every write before quit
  std::optional<StoreFailure> at_quit;  // the last try's read and write
  int connects;                         // "demo", then "ev2"
  bool disconnects;                     // "ev1", whose token the item holds
  std::vector<std::string> unsaved;
};

void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class LastTryLeaves : public TokenKeeperTest, public ::testing::WithParamInterface<QuitCase> {};

// The last try names the connected events whose tokens the item lacks: all
// those connected since start while it was never read, else those whose
// tokens it does not hold as read or written. A disconnect that did not land
// loses no link.
TEST_P(LastTryLeaves, TheEventsWhoseLinksTheItemLacks) {
  const QuitCase& c = GetParam();
  start(R"({"ev1":"zv_a"})", c.read);
  ASSERT_NO_FATAL_FAILURE(ev1_connected());
  if (!c.read) {
    ASSERT_TRUE(wait_loaded());
  }
  store->fail_writes(c.write);
  for (int i = 0; i < c.connects; ++i) {
    if (i == 1)
      fake.push(testing::Route::Connect,
                testing::Reply::data({{"event", {{"code", "ev2"}, {"name", "Event two"}}}, {"studio", "S"}, {"name", "Link"}}));
    EXPECT_EQ(connect(), "ok");
  }
  if (c.disconnects) commands::disconnect(app, "ev1");
  const int changes = c.connects + (c.disconnects ? 1 : 0);
  ASSERT_TRUE(wait_until([&] { return c.read || store->write_tries() >= changes; }));
  ASSERT_TRUE(keeper->write_pending());

  store->fail_reads(c.at_quit);
  store->fail_writes(c.at_quit);
  std::promise<std::vector<std::string>> done;
  auto unsaved = done.get_future();
  keeper->last_try(std::chrono::hours(1), [&done](std::vector<std::string> names) { done.set_value(names); });
  ASSERT_EQ(unsaved.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(unsaved.get(), c.unsaved);
  EXPECT_EQ(keeper->write_pending(), c.at_quit.has_value());
}

constexpr auto kLocked = StoreFailure::Locked;

INSTANTIATE_TEST_SUITE_P(
    Table, LastTryLeaves,
    ::testing::Values(
        QuitCase{"NeverRead", kLocked, std::nullopt, kLocked, 2, false, {"Demo event", "Event two"}},
        QuitCase{"NeverReadNoService", StoreFailure::NoService, std::nullopt, StoreFailure::NoService, 1, true,
                 {"Demo event"}},
        QuitCase{"WriteLocked", std::nullopt, kLocked, kLocked, 1, false, {"Demo event"}},
        QuitCase{"OnlyADisconnectWaits", std::nullopt, kLocked, kLocked, 0, true, {}},
        QuitCase{"Lands", std::nullopt, StoreFailure::Unreachable, std::nullopt, 2, true, {}}),
    [](const ::testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zi::tokens
