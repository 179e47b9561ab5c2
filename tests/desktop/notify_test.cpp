// Desktop notifications through libnotify, against a notification server of
// the test's own on a private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/dbus_session.h"
#include "common/wait.h"
#include "desktop/fake_notifications.h"
#include "platform/desktop/desktop.h"

namespace zi {
namespace {

using namespace std::chrono_literals;
using testing::DbusSession;
using testing::FakeNotifications;

const platform::NotificationSender kSender{"Zevizar Ivovadid", "com.dunmarch.zezevid.uploader",
                                          "com.dunmarch.zezevid.uploader"};

// Far beyond a notify() that gives up by itself, far below D-Bus's 25 s.
constexpr auto kDeadline = 15s;

// Runs notify() on a thread of its own: nothing when it has not returned by
// the deadline.
std::optional<bool> notify_within(const std::string& title, const std::string& body,
                                  std::chrono::milliseconds limit) {
  auto result = std::async(std::launch::async, [=] { return platform::notify(kSender, title, body, limit); });
  if (result.wait_for(kDeadline) != std::future_status::ready) return std::nullopt;
  return result.get();
}

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << session_.failure();
    // libnotify holds the process's session bus connection; it must survive
    // the end of this test's bus (GLib would end the process) so it is taken
    // here first, without exit-on-close.
    // A call still on its way to an earlier test's bus can hold that closed
    // connection for a moment after the bus ended.
    ASSERT_TRUE(testing::wait_until([&] {
      if (bus_ != nullptr) g_object_unref(bus_);
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      return bus_ != nullptr && !g_dbus_connection_is_closed(bus_);
    }));
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
  }
  void TearDown() override {
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  DbusSession session_;
  GDBusConnection* bus_ = nullptr;
};

TEST_F(NotifyTest, TitleAndBodyArrive) {
  FakeNotifications server(session_.address(), FakeNotifications::Mode::Answer);
  ASSERT_TRUE(server.owned());

  EXPECT_EQ(notify_within("Upload finished", "12 photos uploaded to Zezevid.", platform::kNotifyLimit), true);
  EXPECT_EQ(notify_within("Upload finished", "1 photo uploaded to Zezevid.", platform::kNotifyLimit), true);
  const auto shown = server.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].summary, "Upload finished");
  EXPECT_EQ(shown[0].body, "12 photos uploaded to Zezevid.");
  EXPECT_EQ(shown[1].body, "1 photo uploaded to Zezevid.");
  // Each shown as the application's own: its name, desktop entry and icon.
  for (const auto& n : shown) {
    EXPECT_EQ(n.app_name, "Zevizar Ivovadid");
    EXPECT_EQ(n.desktop_entry, "com.dunmarch.zezevid.uploader");
    EXPECT_EQ(n.icon, "com.dunmarch.zezevid.uploader");
  }
}

TEST_F(NotifyTest, CallersOnManyThreadsAtOnce) {
  FakeNotifications server(session_.address(), FakeNotifications::Mode::Answer);
  ASSERT_TRUE(server.owned());

  constexpr int kThreads = 6;
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kThreads; ++i)
    results.push_back(std::async(std::launch::async, [i] {
      return platform::notify(kSender, "Upload finished", std::to_string(i) + " photos uploaded to Zezevid.");
    }));
  for (auto& r : results) EXPECT_TRUE(r.get());

  std::vector<std::string> bodies;
  for (const auto& n : server.shown()) bodies.push_back(n.body);
  std::sort(bodies.begin(), bodies.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kThreads; ++i) expected.push_back(std::to_string(i) + " photos uploaded to Zezevid.");
  EXPECT_EQ(bodies, expected);
}

// No server on the bus: the bus answers for it at once, and the failure is
// reported, not waited out.
TEST_F(NotifyTest, NoServerIsAFailure) {
  EXPECT_EQ(notify_within("Upload finished", "2 photos uploaded to Zezevid.", std::chrono::minutes(5)), false);

  // A server that comes later is used.
  FakeNotifications server(session_.address(), FakeNotifications::Mode::Answer);
  ASSERT_TRUE(server.owned());
  EXPECT_EQ(notify_within("Upload finished", "3 photos uploaded to Zezevid.", platform::kNotifyLimit), true);
  EXPECT_EQ(server.shown().size(), 1u);
}

// A server that never answers holds the caller no longer than its limit.
TEST_F(NotifyTest, ServerThatNeverAnswers) {
  {
    FakeNotifications silent(session_.address(), FakeNotifications::Mode::Silent);
    ASSERT_TRUE(silent.owned());
    EXPECT_EQ(notify_within("Upload finished", "4 photos uploaded to Zezevid.", 300ms), false);
    EXPECT_EQ(notify_within("Upload finished", "5 photos uploaded to Zezevid.", 300ms), false);
  }
  // Once it is gone, a server in its place gets the next notification; the
  // ones given up on are not shown late.
  FakeNotifications server(session_.address(), FakeNotifications::Mode::Answer);
  ASSERT_TRUE(server.owned());
  EXPECT_EQ(notify_within("Upload finished", "6 photos uploaded to Zezevid.", 60s), true);
  const auto shown = server.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].body, "6 photos uploaded to Zezevid.");
}

TEST(NotifyWithoutBus, IsAFailure) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-such-bus").string());
  EXPECT_EQ(notify_within("Upload finished", "6 photos uploaded to Zezevid.", std::chrono::minutes(5)), false);
}

}  // namespace
}  // namespace zi
