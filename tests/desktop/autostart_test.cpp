// Start at login as an XDG autostart entry: its exact text, its life cycle,
// and that a desktop reading it shows the program's icon and runs it with no
// arguments.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include "common/dbus_session.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "platform/desktop/desktop.h"

namespace zi {
namespace {

using platform::Autostart;
using testing::read_text_file;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kBundle = "com.dunmarch.zezevid.uploader";
constexpr const char* kName = "Zevizar Ivovadid";

std::string entry_text(const std::string& exec) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zevizar Ivovadid\n"
         "Icon=com.dunmarch.zezevid.uploader\n"
         "Exec=" + exec + "\n"
         "X-GNOME-Autostart-enabled=true\n";
}

class AutostartTest : public ::testing::Test {
 protected:
  AutostartTest() {
    env_.set("HOME", (dir_ / "home").string());
    env_.set("XDG_CONFIG_HOME", config_.string());
  }

  std::filesystem::path entry() const { return config_ / "autostart" / (std::string(kBundle) + ".desktop"); }

  // Names in the autostart folder: a temporary file left behind would show here.
  std::vector<std::string> autostart_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(config_ / "autostart", ec))
      names.push_back(e.path().filename().string());
    return names;
  }

  TempDir dir_;
  std::filesystem::path config_ = dir_ / "config";
  ScopedEnv env_;
};

// The path is the one quoted argument: `"`, `` ` ``, `$` and `\` escaped inside
// the quotes, % doubled, and every backslash escaped again for the key file.
TEST_F(AutostartTest, EntryTextForAnAwkwardPath) {
  Autostart autostart(kBundle, kName, R"(/opt/a b/"q"/$v/\w/`t`/50%/zi)");
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(read_text_file(entry()), entry_text(R"("/opt/a b/\\"q\\"/\\$v/\\\\w/\\`t\\`/50%%/zi")"));

  Autostart plain(kBundle, kName, "/usr/bin/zevizar-ivovadid");
  ASSERT_TRUE(plain.enable());
  EXPECT_EQ(read_text_file(entry()), entry_text(R"("/usr/bin/zevizar-ivovadid")"));
}

// GLib's desktop entry reader, as a session starting autostart entries uses
// it, finds the program again and runs it without arguments. (A % in the
// program's own name is left out here: GLib looks the program up before it
// undoes the doubling.)
TEST_F(AutostartTest, DesktopRunsTheProgramWithoutArguments) {
  env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string());
  const std::filesystem::path program = dir_ / R"(my "app" $HOME \x \"y\" \$z `w`)" / "zevizar ivovadid";
  const std::filesystem::path marker = dir_ / "ran";
  testing::write_file(program, 0);
  std::ofstream(program) << "#!/bin/sh\necho \"$#\" > '" << marker.string() << ".tmp' && mv '"
                         << marker.string() << ".tmp' '" << marker.string() << "'\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  ASSERT_TRUE(Autostart(kBundle, kName, program).enable());
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
  ASSERT_NE(info, nullptr) << read_text_file(entry());
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), kName);
  // The icon is the installed one, found by its name.
  gchar* icon = g_icon_to_string(g_app_info_get_icon(G_APP_INFO(info)));
  EXPECT_STREQ(icon, kBundle);
  g_free(icon);
  GError* error = nullptr;
  const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  EXPECT_TRUE(launched) << (error ? error->message : "");
  g_clear_error(&error);
  g_object_unref(info);
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(marker); }));
  EXPECT_EQ(read_text_file(marker), "0\n");
}

TEST_F(AutostartTest, EnableTwiceThenDisable) {
  Autostart autostart(kBundle, kName, "/usr/bin/zevizar-ivovadid");
  EXPECT_FALSE(autostart.is_enabled());
  ASSERT_TRUE(autostart.disable()) << "nothing to remove is no error";

  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(autostart.is_enabled());
  const std::string first = read_text_file(entry());
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(autostart.is_enabled());
  EXPECT_EQ(read_text_file(entry()), first);
  EXPECT_EQ(autostart_files(), std::vector<std::string>{std::string(kBundle) + ".desktop"});
  EXPECT_EQ(std::filesystem::status(entry()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_FALSE(std::filesystem::exists(entry()));
  ASSERT_TRUE(autostart.disable());
}

TEST_F(AutostartTest, HiddenEntryIsNotEnabled) {
  struct Case {
    const char* extra;
    bool enabled;
  };
  const Case cases[] = {{"Hidden=true\n", false}, {"Hidden=false\n", true}, {"", true}};
  Autostart autostart(kBundle, kName, "/usr/bin/zevizar-ivovadid");
  for (const Case& c : cases) {
    std::filesystem::create_directories(entry().parent_path());
    std::ofstream(entry()) << "[Desktop Entry]\nType=Application\nExec=/usr/bin/x\n" << c.extra;
    EXPECT_EQ(autostart.is_enabled(), c.enabled) << c.extra;
  }
  // Turning it on again replaces a hidden entry.
  std::ofstream(entry()) << "[Desktop Entry]\nHidden=true\n";
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(autostart.is_enabled());
}

TEST_F(AutostartTest, ConfigFolderFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> config_home;
    std::filesystem::path folder;
  };
  const Case cases[] = {
      {"set", (dir_ / "elsewhere").string(), dir_ / "elsewhere/autostart"},
      {"unset", std::nullopt, dir_ / "home/.config/autostart"},
      {"relative", "config", dir_ / "home/.config/autostart"},
  };
  Autostart autostart(kBundle, kName, "/usr/bin/zevizar-ivovadid");
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("XDG_CONFIG_HOME", c.config_home.value_or(""));
    if (!c.config_home) ::unsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(autostart.enable()) << c.name;
    EXPECT_TRUE(std::filesystem::is_regular_file(c.folder / (std::string(kBundle) + ".desktop"))) << c.name;
    EXPECT_TRUE(autostart.is_enabled()) << c.name;
    ASSERT_TRUE(autostart.disable()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(c.folder / (std::string(kBundle) + ".desktop"))) << c.name;
  }
}

// Folders that cannot hold the entry (things in the way work for root too).
TEST_F(AutostartTest, UnwritableConfigFolderIsAnError) {
  Autostart autostart(kBundle, kName, "/usr/bin/zevizar-ivovadid");
  {
    ScopedEnv env;
    testing::write_file(dir_ / "a-file", 1);
    env.set("XDG_CONFIG_HOME", (dir_ / "a-file").string());
    auto done = autostart.enable();
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("Could not create"), std::string::npos) << done.error();
    EXPECT_FALSE(autostart.is_enabled());
  }
  {
    testing::write_file(config_ / "autostart", 1);
    auto done = autostart.enable();
    ASSERT_FALSE(done);
    EXPECT_FALSE(autostart.is_enabled());
    std::filesystem::remove(config_ / "autostart");
  }
  {
    // The entry's own name is taken by a folder: the write fails at the
    // rename, and the temporary file goes.
    std::filesystem::create_directories(entry() / "inside");
    auto done = autostart.enable();
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find(entry().string()), std::string::npos) << done.error();
    EXPECT_FALSE(autostart.is_enabled());
    EXPECT_EQ(autostart_files(), std::vector<std::string>{std::string(kBundle) + ".desktop"});
    EXPECT_FALSE(autostart.disable());
  }
}

// At start, an entry that runs another copy of the program (one in a build
// folder since removed, say) is pointed at the running one, its other keys
// kept. One that runs this very program, by whatever path, is left as it is,
// as is a hidden one; where there is none, none is made.
TEST_F(AutostartTest, EntryFollowsTheRunningProgram) {
  const std::filesystem::path bin = dir_ / R"(opt/my "app" $x \y `z` 50%)";
  const std::filesystem::path running = bin / "zevizar-ivovadid";
  const std::filesystem::path other = dir_ / "other/zevizar-ivovadid";
  for (const auto& program : {running, other}) {
    testing::write_file(program, 1);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  std::filesystem::create_directories(dir_ / "links");
  std::filesystem::create_symlink(running, dir_ / "links/zi");
  env_.set("PATH", bin.string() + ":/usr/bin:/bin");

  const Autostart autostart(kBundle, kName, running);
  ASSERT_TRUE(autostart.enable());
  const std::string fresh = read_text_file(entry());
  const std::size_t at = fresh.find("\nExec=");
  ASSERT_NE(at, std::string::npos) << fresh;
  const std::string exec_line = fresh.substr(at, fresh.find('\n', at + 1) + 1 - at);  // "\nExec=...\n"
  std::filesystem::remove_all(config_ / "autostart");

  auto with_exec = [](const std::string& exec, const std::string& extra = "") {
    return "[Desktop Entry]\n# kept\nType=Application\nName=Zevizar Ivovadid\nName[de]=Zevizar Ivovadid\n"
           "Exec=" + exec + "\nX-GNOME-Autostart-Delay=5\n" + extra;
  };
  struct Case {
    const char* name;
    std::optional<std::string> entry;
    bool rewritten;
  };
  const Case cases[] = {
      {"NoEntry", std::nullopt, false},
      {"ThisProgram", fresh, false},
      {"ThisProgramThroughALink", with_exec("\"" + (dir_ / "links/zi").string() + "\""), false},
      {"ThisProgramOnThePath", with_exec("zevizar-ivovadid"), false},
      {"GoneCopy", with_exec("\"/gone/build/zevizar-ivovadid\""), true},
      {"OtherCopy", with_exec("\"" + other.string() + "\""), true},
      {"GoneCopyHidden", with_exec("\"/gone/build/zevizar-ivovadid\"", "Hidden=true\n"), false},
      {"NoExec", "[Desktop Entry]\nType=Application\n", true},
      {"NotAKeyFile", "no desktop entry\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat before {};
    if (c.entry) {
      std::filesystem::create_directories(entry().parent_path());
      std::ofstream(entry()) << *c.entry;
      ASSERT_EQ(::stat(entry().c_str(), &before), 0);
    }
    auto followed = autostart.follow_program();
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(*followed, c.rewritten);
    if (!c.entry) {
      EXPECT_FALSE(std::filesystem::exists(config_ / "autostart"));
      continue;
    }
    const std::string after = read_text_file(entry());
    struct stat now {};
    ASSERT_EQ(::stat(entry().c_str(), &now), 0);
    if (!c.rewritten) {
      EXPECT_EQ(after, *c.entry);
      EXPECT_EQ(now.st_ino, before.st_ino) << "written again";
      continue;
    }
    // The Exec that turning it on writes, so the desktop runs this program.
    const std::size_t exec = after.find(exec_line);
    EXPECT_NE(exec, std::string::npos) << after;
    EXPECT_EQ(after.find("\nExec=", exec + 1), std::string::npos) << after;
    EXPECT_EQ(after.find("\nExec="), exec) << after;
    EXPECT_TRUE(autostart.is_enabled());
    if (c.entry->find("X-GNOME-Autostart-Delay=5\n") != std::string::npos) {
      for (const char* kept : {"# kept\n", "Name[de]=Zevizar Ivovadid\n", "X-GNOME-Autostart-Delay=5\n"})
        EXPECT_NE(after.find(kept), std::string::npos) << kept << " is gone:\n" << after;
    }
    EXPECT_EQ(autostart_files(), std::vector<std::string>{std::string(kBundle) + ".desktop"});
    EXPECT_FALSE(*autostart.follow_program()) << "it now runs this program";
    std::filesystem::remove(entry());
  }
}

TEST_F(AutostartTest, UnknownProgramPathIsAnError) {
  Autostart autostart(kBundle, kName, std::filesystem::path());
  EXPECT_FALSE(autostart.enable());
  EXPECT_FALSE(std::filesystem::exists(config_ / "autostart"));
  EXPECT_FALSE(autostart.is_enabled());
}

}  // namespace
}  // namespace zi
