// The queue that keeps the window's thread free: commands behind a held
// catalogue lock wait on the runtime, not on the caller, and answer in order;
// status never holds them up, and shares the snapshot being made.
#include "shell/commands/command_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "common/wait.h"

namespace {

using zi::App;
using zi::Engine;
using zi::commands::Answer;
using nlohmann::json;

// Holds every computed snapshot at its start until released, and counts them.
class SnapshotGate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    max_inside_ = std::max(max_inside_, ++inside_);
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
    --inside_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_entered(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  int max_inside() {
    std::lock_guard lock(mu_);
    return max_inside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
  int inside_ = 0;
  int max_inside_ = 0;
};

class CommandQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine::Options options;
    options.volume_roots = {tmp.path() / "volumes"};
    options.before_snapshot = [this] { gate.pass(); };
    auto made = Engine::create(tmp.path() / "data", "http://127.0.0.1:1", rt, options);
    ASSERT_TRUE(made) << made.error();
    app = std::make_shared<App>(App{made.value(), nullptr});
  }
  void TearDown() override { gate.open(); }

  // Submits a call whose answer is recorded with its name, in order of arrival.
  void submit(const std::string& name, json args = json::object()) {
    queue.submit(name, std::move(args), [this, name](Answer a) {
      std::lock_guard lock(mu);
      answered.push_back(name + (a ? "" : ":" + a.error()));
      if (a && name == "status") statuses.push_back(json::parse(*a));
    });
  }
  // Asks the engine straight away: the call has joined the snapshot rounds on return.
  void ask_status() {
    app->engine->status_async([this](std::shared_ptr<const zi::StatusAnswer> a) {
      std::lock_guard lock(mu);
      answered.push_back("status");
      statuses.push_back(json::parse(a->json));
    });
  }
  std::vector<std::string> answers() {
    std::lock_guard lock(mu);
    return answered;
  }
  std::vector<json> status_answers() {
    std::lock_guard lock(mu);
    return statuses;
  }

  zi::testing::TempDir tmp;
  zi::runtime::Runtime rt{2, 2};
  SnapshotGate gate;
  std::shared_ptr<App> app;
  zi::shell::CommandQueue queue{rt, [this] { return app; }};
  std::mutex mu;
  std::vector<std::string> answered;
  std::vector<json> statuses;
};

TEST_F(CommandQueueTest, CallerDoesNotWaitForAHeldCatalogueAndAnswersKeepTheirOrder) {
  gate.open();
  {
    // A long catalogue operation holds the store lock meanwhile.
    auto held = app->engine->store();
    const auto before = std::chrono::steady_clock::now();
    submit("set_paused", {{"paused", true}});
    submit("retry_failed");
    submit("no_such_command");
    submit("remove_source", {{"id", 7}});
    // Submitting returned without waiting for the lock (the window's loop goes on);
    // nothing has been answered while the lock is held.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_TRUE(answers().empty());
    // The snapshot reads on a connection of its own: status answers all the same.
    submit("status");
    ASSERT_TRUE(zi::testing::wait_until([&] { return answers().size() == 1; }));
    EXPECT_EQ(answers()[0], "status");
  }
  ASSERT_TRUE(zi::testing::wait_until([&] { return answers().size() == 5; }));
  const auto got = answers();
  EXPECT_EQ(got[1], "set_paused");
  EXPECT_EQ(got[2], "retry_failed");
  EXPECT_EQ(got[3].rfind("no_such_command:", 0), 0u) << got[3];
  EXPECT_EQ(got[4], "remove_source");
  EXPECT_TRUE(app->engine->paused());
}

// While a slow snapshot is being made, Pause and the other commands are
// answered in their order; a status call made after Pause was answered gets a
// snapshot that shows it, and so does the one that was waiting: the snapshot
// in progress started again rather than answer stale.
TEST_F(CommandQueueTest, CommandsAnsweredInOrderWhileASnapshotIsHeld) {
  submit("status");
  ASSERT_TRUE(gate.wait_entered(1));

  submit("set_paused", {{"paused", true}});
  submit("retry_failed");
  submit("remove_source", {{"id", 1}});
  submit("disconnect", {{"eventCode", "e1"}});
  ASSERT_TRUE(zi::testing::wait_until([&] { return answers().size() == 4; }));
  EXPECT_EQ(answers(), (std::vector<std::string>{"set_paused", "retry_failed", "remove_source", "disconnect"}));

  ask_status();
  gate.open();
  ASSERT_TRUE(zi::testing::wait_until([&] { return status_answers().size() == 2; }));
  for (const json& s : status_answers()) EXPECT_EQ(s["paused"], true);
  EXPECT_EQ(gate.max_inside(), 1);
}

// Status calls that arrive while a snapshot is made without any command in
// between wait for one that starts after them: it shows what changed meanwhile.
TEST_F(CommandQueueTest, StatusCallsShareASnapshotStartedAfterThem) {
  submit("status");
  ASSERT_TRUE(gate.wait_entered(1));
  // A background write (not a command) lands while the first snapshot is held.
  ASSERT_TRUE(app->engine->store()->add_file("/p/a.jpg", 1, 1, "f", "e1", "queued", ""));
  submit("status");
  submit("status");
  gate.open();
  ASSERT_TRUE(zi::testing::wait_until([&] { return status_answers().size() == 3; }));
  const auto got = status_answers();
  EXPECT_EQ(got[0]["counts"]["queued"], 0);
  EXPECT_EQ(got[1]["counts"]["queued"], 1);
  EXPECT_EQ(got[2], got[1]);
  // The first, then one more for both later calls.
  EXPECT_EQ(gate.entered(), 2);
  EXPECT_EQ(gate.max_inside(), 1);
}

TEST_F(CommandQueueTest, ConnectDoesNotHoldUpTheQueue) {
  gate.open();
  // The service address refuses connections; connect answers with its own error
  // whenever it ends, while status answers from the queue.
  submit("connect", {{"link", "zv_0123456789abcdefghij"}});
  submit("status");
  ASSERT_TRUE(zi::testing::wait_until([&] { return answers().size() == 2; }));
  const auto got = answers();
  EXPECT_NE(std::find(got.begin(), got.end(), "status"), got.end());
}

}  // namespace
