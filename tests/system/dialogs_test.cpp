// The program's own dialogs, driven as a person drives them: a folder added
// through the desktop's folder chooser, and an event disconnected through the
// yes/no question.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "system/desktop.h"

namespace zi::testing {
namespace {

// Where the page puts things in a 940 × 660 window, in content coordinates.
constexpr int kAddFolder[] = {286, 102};
constexpr int kStartUploading[] = {113, 272};
// The "Disconnect" of the last connected event, at the foot of the left column.
constexpr int kLastDisconnect[] = {305, 564};
// A spot inside the event chooser, which has the brand's soft background.
constexpr int kInsideChooser[] = {330, 160};
constexpr std::uint32_t kBrandSoft = 0xf1eafe;

constexpr const char* kChooserTitle = "Choose the folder your photos are saved into";

bool key(const std::string& keys) { return run_command({"xdotool", "key", "--clearmodifiers", keys}).exit_code == 0; }

using Dialogs = DesktopTest;

TEST_F(Dialogs, FolderAddedThroughTheChooserAndEventDisconnectedThroughTheQuestion) {
  // The user's Pictures folder, as the desktop names it; the chooser opens there.
  const auto pictures = session_.home() / "Pictures";
  const auto folder = pictures / "Shoot";
  std::filesystem::create_directories(folder);
  std::ofstream(session_.home() / ".config/user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n";

  start_program();
  ASSERT_NO_FATAL_FAILURE(connect_through_page());
  auto db = open_catalogue();
  ASSERT_TRUE(db->ok());
  ASSERT_TRUE(click(kAddFolder[0], kAddFolder[1]));

  std::optional<XWindowId> chooser;
  ASSERT_TRUE(wait_until(
      [&] {
        for (auto w : x_->windows_named(kChooserTitle))
          if (x_->viewable(w)) chooser = w;
        return chooser.has_value();
      },
      kStepLimit))
      << "no folder chooser on screen";
  ASSERT_EQ(run_command({"xdotool", "windowactivate", "--sync", std::to_string(*chooser)}).exit_code, 0);
  // A name relative to the folder the chooser shows: found only when it opened in Pictures.
  ASSERT_TRUE(key("ctrl+l"));
  ASSERT_EQ(run_command({"xdotool", "type", "--delay", "20", "Shoot"}).exit_code, 0);
  ASSERT_TRUE(key("Return"));
  ASSERT_TRUE(wait_until([&] { return !x_->viewable(*chooser); }, kStepLimit)) << "the chooser did not close";

  // The page asks which event the folder is for; there is one.
  ASSERT_TRUE(wait_until([&] { return x_->pixel(window(), kInsideChooser[0], kInsideChooser[1]) == kBrandSoft; },
                         kStepLimit))
      << "the page did not ask for the event";
  ASSERT_TRUE(click(kStartUploading[0], kStartUploading[1]));
  ASSERT_TRUE(wait_until([&] { return db->run("SELECT path FROM sources") == folder.string(); }, kStepLimit))
      << "the folder did not become a source: " << db->run("SELECT path FROM sources").value_or("none");
  EXPECT_EQ(db->run("SELECT event_code FROM sources"), "demo");
  EXPECT_TRUE(wait_until([&] { return x_->pixel(window(), kInsideChooser[0], kInsideChooser[1]) != kBrandSoft; },
                         kStepLimit))
      << "the event chooser stayed open";
  screenshot("folder-added");

  // Disconnect, and Yes to the question that follows.
  ASSERT_TRUE(click(kLastDisconnect[0], kLastDisconnect[1]));
  ASSERT_TRUE(wait_until(
      [&] {
        auto active = x_->active_window();
        return active && *active != window() && x_->viewable(*active);
      },
      kStepLimit))
      << "no question came up";
  EXPECT_EQ(db->run("SELECT COUNT(*) FROM connections"), "1") << "disconnected before the answer";
  ASSERT_TRUE(key("alt+y"));
  ASSERT_TRUE(wait_until([&] { return db->run("SELECT COUNT(*) FROM connections") == "0"; }, kStepLimit))
      << "the event is still connected";
  EXPECT_EQ(db->run("SELECT COUNT(*) FROM sources"), "0");
  EXPECT_TRUE(wait_until([&] { return !main_view_shown(); }, kStepLimit)) << "the page did not ask for a link again";

  // The web view kept nothing of its own beside the program's data.
  for (const char* dir : {".local/share/zevizar-ivovadid", ".cache/zevizar-ivovadid"})
    EXPECT_FALSE(std::filesystem::exists(session_.home() / dir)) << dir;
}

}  // namespace
}  // namespace zi::testing
