// The queue that keeps the window's thread free: commands behind a held
// catalogue lock wait on the runtime, not on the caller, and answer in order.
#include "shell/commands/command_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "common/wait.h"

namespace {

using zi::App;
using zi::Engine;
using zi::commands::Answer;

class CommandQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine::Options options;
    options.volume_roots = {tmp.path() / "volumes"};
    auto made = Engine::create(tmp.path() / "data", "http://127.0.0.1:1", rt, options);
    ASSERT_TRUE(made) << made.error();
    app = std::make_shared<App>(App{made.value(), nullptr});
  }

  // Submits a call whose answer is recorded with its name, in order of arrival.
  void submit(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    queue.submit(name, std::move(args), [this, name](Answer a) {
      std::lock_guard lock(mu);
      answered.push_back(name + (a ? "" : ":" + a.error()));
    });
  }
  std::vector<std::string> answers() {
    std::lock_guard lock(mu);
    return answered;
  }

  zi::testing::TempDir tmp;
  zi::runtime::Runtime rt{2, 2};
  std::shared_ptr<App> app;
  zi::shell::CommandQueue queue{rt, [this] { return app; }};
  std::mutex mu;
  std::vector<std::string> answered;
};

TEST_F(CommandQueueTest, CallerDoesNotWaitForAHeldCatalogueAndAnswersKeepTheirOrder) {
  {
    // A long catalogue operation holds the store lock meanwhile.
    auto held = app->engine->store();
    const auto before = std::chrono::steady_clock::now();
    submit("status");
    submit("set_paused", {{"paused", true}});
    submit("retry_failed");
    submit("no_such_command");
    submit("status");
    // Submitting returned without waiting for the lock (the window's loop goes on);
    // nothing has been answered while the lock is held.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_TRUE(answers().empty());
  }
  ASSERT_TRUE(zi::testing::wait_until([&] { return answers().size() == 5; }));
  const auto got = answers();
  EXPECT_EQ(got[0], "status");
  EXPECT_EQ(got[1], "set_paused");
  EXPECT_EQ(got[2], "retry_failed");
  EXPECT_EQ(got[3].rfind("no_such_command:", 0), 0u) << got[3];
  EXPECT_EQ(got[4], "status");
  EXPECT_TRUE(app->engine->paused());
}

TEST_F(CommandQueueTest, ConnectDoesNotHoldUpTheQueue) {
  // The service address refuses connections; connect answers with its own error
  // whenever it ends, while status answers from the queue.
  submit("connect", {{"link", "zv_0123456789abcdefghij"}});
  submit("status");
  ASSERT_TRUE(zi::testing::wait_until([&] { return answers().size() == 2; }));
  const auto got = answers();
  EXPECT_NE(std::find(got.begin(), got.end(), "status"), got.end());
}

}  // namespace
