/*
 * Tests the watch code: the tooltip and notification texts, the Stretch object that tracks a busy
 * stretch from pending counts and session uploads, and the watch task running against a real
 * engine. Each Stretch test feeds an ordered list of looks to one Stretch and checks what each
 * look returns. The task test counts the engine's snapshots through its before_snapshot hook, to
 * show that an engine that has not changed is not snapshotted again.
 */
#include "shell/watch/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "common/wait.h"

namespace {

using zi::shell::finished_body;
using zi::shell::Stretch;
using zi::shell::tooltip_text;

// Zero and negative pending both read as up to date, paused or not; "paused" appears only when
// something is waiting.
TEST(WatchTexts, TooltipFollowsPendingAndPaused) {
  struct Case {
    std::int64_t pending;
    bool paused;
    const char* text;
  } cases[] = {
      {0, false, "Zevizar Ivovadid: up to date"},
      {0, true, "Zevizar Ivovadid: up to date"},
      {-1, false, "Zevizar Ivovadid: up to date"},
      {3, true, "Zevizar Ivovadid: paused, 3 waiting"},
      {12, false, "Zevizar Ivovadid: 12 to upload"},
      {1234567, false, "Zevizar Ivovadid: 1234567 to upload"},  // no grouping
  };
  for (const auto& c : cases)
    EXPECT_EQ(tooltip_text(c.pending, c.paused), c.text) << c.pending << " " << c.paused;
}

// Only a count of exactly one is singular; zero takes the plural.
TEST(WatchTexts, NotificationBodyIsSingularOnlyForOne) {
  EXPECT_EQ(finished_body(1), "1 photo uploaded to Zezevid.");
  EXPECT_EQ(finished_body(12), "12 photos uploaded to Zezevid.");
  EXPECT_EQ(finished_body(0), "0 photos uploaded to Zezevid.");
}

// One look: what the snapshot says, and what the task should post.
struct Look {
  std::int64_t pending;
  std::uint64_t session_uploaded;
  // What look() should return for this look: empty when nothing is to be posted, otherwise the
  // number of uploads to report.
  std::optional<std::uint64_t> posted;
};

void run_looks(const std::vector<Look>& looks) {
  // One Stretch serves the whole list, so each look sees the state left by the looks before it.
  Stretch stretch;
  for (std::size_t i = 0; i < looks.size(); ++i)
    EXPECT_EQ(stretch.look(looks[i].pending, looks[i].session_uploaded), looks[i].posted)
        << "look " << i;
}

TEST(WatchStretch, NothingEverWaitingPostsNothing) {
  run_looks({{0, 0, {}}, {0, 0, {}}, {0, 5, {}}});
}

TEST(WatchStretch, TwelveQueuedThenAllUploaded) {
  // The first look starts a stretch with baseline 0. At 0 pending with 12 uploaded it ends and
  // posts 12 - 0 = 12. The idle look after it posts nothing.
  run_looks({{12, 0, {}}, {9, 3, {}}, {0, 12, 12}, {0, 12, {}}});
}

TEST(WatchStretch, UploadsBeforeTheStretchBeganAreNotCounted) {
  // The stretch begins with 7 already uploaded, so its end at 9 posts 9 - 7 = 2.
  run_looks({{0, 7, {}}, {2, 7, {}}, {0, 9, 2}});
}

TEST(WatchStretch, PausingKeepsTheStretchAndItsBaseline) {
  // Paused with photos waiting: still busy; after resuming, every upload since
  // the stretch began counts.
  run_looks({{5, 1, {}}, {3, 3, {}}, {3, 3, {}}, {3, 3, {}}, {0, 6, 5}});
}

TEST(WatchStretch, StretchWithoutUploadsPostsNothing) {
  // Every waiting photo failed or its card was removed.
  run_looks({{4, 0, {}}, {0, 0, {}}});
}

TEST(WatchStretch, NegativePendingNeitherStartsNorEndsAStretch) {
  // The -1 look neither ends the stretch begun at 3 nor changes its baseline of 0, so the later
  // end posts 2.
  run_looks({{3, 0, {}}, {-1, 2, {}}, {0, 2, 2}});
}

TEST(WatchStretch, SecondStretchHasItsOwnBaseline) {
  // The first stretch posts 1 - 0 = 1. The second starts at uploaded 1 and ends at 3, posting 2.
  run_looks({{1, 0, {}}, {0, 1, 1}, {2, 1, {}}, {0, 3, 2}});
}

// The watch task looks on its beat, but while nothing changes it is answered
// with the kept snapshot: nothing is computed again.
TEST(WatchTask, UnchangedEngineIsNotSnapshottedAgain) {
  // set_tooltip is called by the spawned task while the test thread reads count() and last(), so
  // every access takes mu. Notifications are ignored.
  struct Output : zi::shell::WatchOutput {
    void set_tooltip(const std::string& text) override {
      std::lock_guard lock(mu);
      tooltips.push_back(text);
    }
    void notify(const std::string&, const std::string&) override {}
    std::size_t count() {
      std::lock_guard lock(mu);
      return tooltips.size();
    }
    std::string last() {
      std::lock_guard lock(mu);
      return tooltips.back();
    }
    std::mutex mu;
    std::vector<std::string> tooltips;
  };
  zi::testing::TempDir tmp;
  zi::runtime::Runtime rt{2, 2};
  std::atomic<int> computed{0};
  zi::Engine::Options options;
  options.volume_roots = {tmp.path() / "volumes"};
  // Counts each snapshot the engine computes; the expectations below compare this count with how
  // many tooltips were written.
  options.before_snapshot = [&] { ++computed; };
  auto engine = zi::Engine::create(tmp.path() / "data", "http://127.0.0.1:1", rt, options);
  ASSERT_TRUE(engine) << engine.error();
  auto output = std::make_shared<Output>();
  // A 5 ms beat gives many looks within each wait below.
  rt.spawn(zi::shell::watch(*engine, output, std::chrono::milliseconds(5)));

  ASSERT_TRUE(zi::testing::wait_until([&] { return output->count() >= 5; }));
  // Five or more tooltips came from a single snapshot.
  EXPECT_EQ(computed.load(), 1);
  EXPECT_EQ(output->last(), "Zevizar Ivovadid: up to date");

  // Adding a queued file changes the engine, so exactly one more snapshot is expected, and its
  // tooltip shows 1 to upload.
  ASSERT_TRUE((*engine)->store()->add_file("/p/a.jpg", 1, 1, "f", "e1", "queued", ""));
  ASSERT_TRUE(zi::testing::wait_until([&] { return output->last() == "Zevizar Ivovadid: 1 to upload"; }));
  const std::size_t looks = output->count();
  ASSERT_TRUE(zi::testing::wait_until([&] { return output->count() >= looks + 5; }));
  // Five further looks without a change still leave the total at two.
  EXPECT_EQ(computed.load(), 2);
  // Stops the runtime while the engine and output are still alive.
  rt.stop();
}

}  // namespace
