// The one-shot answer of a bridge call: it reaches the main thread once,
// whoever answers and from whichever thread, and a dropped call still answers.
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "gui.h"
#include "platform/webview/bridge.h"

namespace zi {
namespace {

using platform::Reply;

struct Sink {
  std::vector<Reply::Answer> answers;
  std::vector<std::thread::id> threads;
  Reply make() {
    return Reply([this](Reply::Answer a) {
      answers.push_back(std::move(a));
      threads.push_back(std::this_thread::get_id());
    });
  }
};

TEST(Reply, FirstAnswerOfAnyCopyWins) {
  Sink sink;
  {
    Reply reply = sink.make();
    Reply copy = reply;
    copy.resolve({{"a", 1}});
    reply.reject("late");
    copy.resolve(2);
  }
  ASSERT_TRUE(testing::pump_until([&] { return !sink.answers.empty(); }));
  testing::drain_main_context();
  ASSERT_EQ(sink.answers.size(), 1u);
  ASSERT_TRUE(sink.answers[0].has_value());
  EXPECT_EQ(sink.answers[0].value(), nlohmann::ordered_json({{"a", 1}}));
}

TEST(Reply, AnswersFromOtherThreadsArriveOnTheMainThread) {
  Sink answered, dropped;
  {
    Reply a = answered.make();
    Reply d = dropped.make();
    std::thread([a, d] { a.reject("Connect that event first."); }).join();  // d's last copy goes here
  }
  ASSERT_TRUE(testing::pump_until([&] { return !answered.answers.empty() && !dropped.answers.empty(); }));
  testing::drain_main_context();
  ASSERT_EQ(answered.answers.size(), 1u);
  EXPECT_EQ(answered.answers[0].error(), "Connect that event first.");
  EXPECT_EQ(answered.threads[0], std::this_thread::get_id());
  ASSERT_EQ(dropped.answers.size(), 1u);
  EXPECT_EQ(dropped.answers[0].error(), Reply::kUnansweredText);
  EXPECT_EQ(dropped.threads[0], std::this_thread::get_id());
}

}  // namespace
}  // namespace zi
