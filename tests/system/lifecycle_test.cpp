// How the real program quits and stays one copy where the desktop lacks what
// the tray menu and the hand-over rely on: no tray host (Ctrl+Q, the desktop
// entry's Quit action, Ctrl+C in a terminal), no session bus, and no display
// at all; and
// --help and --version, which only print and end, anywhere.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "system/desktop.h"

namespace zi::testing {
namespace {

// The arguments that the desktop entry's Quit action passes to the program.
std::vector<std::string> quit_action_arguments() {
  EXPECT_EQ(desktop_entry_value("Desktop Entry", "Actions"), "Quit;");
  EXPECT_EQ(desktop_entry_value("Desktop Action Quit", "Name"), "Quit");
  const std::string exec = desktop_entry_value("Desktop Action Quit", "Exec").value_or("");
  gchar** argv = nullptr;
  std::vector<std::string> args;
  if (g_shell_parse_argv(exec.c_str(), nullptr, &argv, nullptr)) {
    EXPECT_STREQ(argv[0], "zevizar-ivovadid");
    for (gchar** a = argv + 1; *a != nullptr; ++a) args.emplace_back(*a);
    g_strfreev(argv);
  }
  EXPECT_FALSE(args.empty()) << "the Quit action runs \"" << exec << "\"";
  return args;
}

// ---- quitting on a desktop without a tray host

using NoTray = DesktopTest;

TEST_F(NoTray, CtrlQTheDesktopQuitActionAndCtrlCEndTheProgram) {
  tray_.reset();
  const auto quit_args = quit_action_arguments();

  // With no copy running there is nothing to quit: the launch ends at once,
  // without a window and without making the catalogue.
  ProgramRun& alone = launch(quit_args);
  ASSERT_TRUE(alone.started());
  EXPECT_EQ(alone.wait_for(kStepLimit), 0) << alone.err();
  EXPECT_TRUE(x_->windows_named(kTitle).empty());
  EXPECT_FALSE(std::filesystem::exists(data_folder())) << "a Quit launch with no copy running set up the program";

  struct Way {
    const char* name;
    std::function<void(ProgramRun&)> quit;
  };
  const Way ways[] = {
      {"Ctrl+Q, with the focus in the page's link field",
       [&](ProgramRun&) {
         ASSERT_TRUE(click(470, 398));
         ASSERT_EQ(run_command({"xdotool", "key", "ctrl+q"}).exit_code, 0);
       }},
      {"the desktop entry's Quit action",
       [&](ProgramRun&) {
         ProgramRun& later = launch(quit_args);
         ASSERT_TRUE(later.started());
         EXPECT_EQ(later.wait_for(kStepLimit), 0) << later.err();
       }},
      {"Ctrl+C in the terminal that started it", [](ProgramRun& run) { ::kill(run.pid(), SIGINT); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ProgramRun& run = launch();
    ASSERT_TRUE(wait_window(run));
    ASSERT_TRUE(wait_page_drawn()) << "the window stayed blank";
    way.quit(run);
    EXPECT_EQ(run.wait_for(kStepLimit), 0) << "the program should end with 0";
    EXPECT_TRUE(wait_until([&] { return x_->windows_named(kTitle).empty(); }, kStepLimit));
  }
}

// ---- one copy without a session bus

using NoBus = DesktopTest;

TEST_F(NoBus, ALaterLaunchEndsAndLeavesTheOneCopyRunning) {
  const std::string no_bus = "unix:path=" + (logs_.path() / "no-bus").string();
  env_.set("DBUS_SESSION_BUS_ADDRESS", no_bus);
  ProgramRun& first = launch();
  ASSERT_TRUE(wait_window(first));
  const XWindowId w = window();

  // An interrupted upload stays so until the catalogue is opened again: a
  // later launch that opened it would put the photo back in the queue. The
  // first copy has its catalogue ready once its scan pass records a photo.
  auto db = open_catalogue();
  ASSERT_TRUE(db->ok());
  ASSERT_TRUE(wait_until([&] { return db->run("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sources'") == "1"; },
                         kStepLimit));
  drop_photo(add_folder(*db) / "IMG_0001.JPG");
  ASSERT_TRUE(wait_until([&] { return db->run("SELECT COUNT(*) FROM files") == "1"; }, kStepLimit));
  ASSERT_TRUE(db->run("UPDATE files SET status = 'uploading'")) << db->error();

  // Without a bus there is no copy to hand over to; a Quit launch quits
  // nothing. A later launch on the bus finds nobody there, but the lock taken.
  struct Later {
    std::vector<std::string> args;
    std::string bus;
  };
  for (const Later& l : {Later{{}, no_bus}, Later{{"--quit"}, no_bus}, Later{{}, session_.address()}}) {
    SCOPED_TRACE(l.bus + (l.args.empty() ? "" : " " + l.args[0]));
    env_.set("DBUS_SESSION_BUS_ADDRESS", l.bus);
    ProgramRun& later = launch(l.args);
    ASSERT_TRUE(later.started());
    EXPECT_EQ(later.wait_for(kStepLimit), 0) << later.err();
    EXPECT_EQ(x_->windows_named(kTitle), std::vector<XWindowId>{w});
    EXPECT_FALSE(first.poll()) << "the running copy ended";
  }
  EXPECT_EQ(db->run("SELECT status FROM files"), "uploading")
      << "a later launch opened the catalogue";
}

// ---- no display

TEST(NoDisplay, EndsWith101AndSaysWhy) {
  TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path().string());
  env.set("XDG_DATA_HOME", (home.path() / "data").string());
  env.set("XDG_RUNTIME_DIR", home.path().string());
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string());
  env.unset("WAYLAND_DISPLAY");
  env.unset("GDK_BACKEND");

  // No display named at all, and one that no server answers.
  for (const std::optional<std::string>& display : {std::optional<std::string>{}, {":6093"}}) {
    SCOPED_TRACE(display.value_or("DISPLAY unset"));
    if (display)
      env.set("DISPLAY", *display);
    else
      env.unset("DISPLAY");
    ProgramRun run(home.path(), display ? "bad" : "unset");
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.wait_for(kStartLimit), 101);
    const std::string err = run.err();
    const std::string prefix = "Zevizar Ivovadid could not start: ";
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    EXPECT_GT(err.size(), prefix.size() + 1) << "no reason given";
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "more than the one line: " << err;
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "data"));
}

// ---- --help and --version

const char* const kVersionText = "Zevizar Ivovadid 0.1.0\n";

void expect_help(const std::string& out) {
  EXPECT_EQ(out.rfind("Usage: zevizar-ivovadid ", 0), 0u) << out;
  for (const char* word : {"--quit", "--help", "--version", "DUVODED_IRI_ZIR"})
    EXPECT_NE(out.find(word), std::string::npos) << word << " is not explained:\n" << out;
}

// Nothing the program needs to run is there: no display, no bus, a home folder
// that must stay empty.
TEST(InfoOptions, AnswerWithoutADisplayABusOrAFile) {
  TempDir home;
  TempDir logs;
  ScopedEnv env;
  env.set("HOME", home.path().string());
  env.unset("XDG_DATA_HOME");
  env.unset("XDG_CONFIG_HOME");
  env.set("XDG_RUNTIME_DIR", home.path().string());
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string());
  env.unset("DISPLAY");
  env.unset("WAYLAND_DISPLAY");

  struct Case {
    std::vector<std::string> args;
    bool help;
  };
  const Case cases[] = {{{"--help"}, true}, {{"--version"}, false}, {{"--quit", "--version"}, false}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.args.back());
    ProgramRun run(logs.path(), "run" + std::to_string(i), c.args);
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.wait_for(kStepLimit), 0);
    EXPECT_EQ(run.err(), "");
    if (c.help)
      expect_help(run.out());
    else
      EXPECT_EQ(run.out(), kVersionText);
  }
  EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "a file or folder was made in the home folder";
}

// A copy runs with its window hidden: neither option hands over to it.
using InfoOptionsBesideARunningCopy = DesktopTest;

TEST_F(InfoOptionsBesideARunningCopy, LeaveItAlone) {
  ProgramRun& first = start_program();
  ASSERT_TRUE(window());
  const XWindowId w = window();
  ASSERT_EQ(run_command({"wmctrl", "-c", kTitle}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return !x_->viewable(w); }, kStepLimit)) << "closing did not hide the window";

  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    ProgramRun& run = launch({option});
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.wait_for(kStepLimit), 0);
    if (std::string(option) == "--help")
      expect_help(run.out());
    else
      EXPECT_EQ(run.out(), kVersionText);
    // A hand-over would show the window from the running copy's event loop,
    // which the answer to a ping has passed through.
    EXPECT_TRUE(x_->ping(w, kStepLimit));
    EXPECT_FALSE(x_->viewable(w)) << "the running copy showed its window";
    EXPECT_FALSE(first.poll()) << "the running copy ended";
  }
}

}  // namespace
}  // namespace zi::testing
