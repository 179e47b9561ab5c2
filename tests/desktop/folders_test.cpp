// The data folder and the program's own path, from the environment as it is
// at each call.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/dbus_session.h"
#include "platform/desktop/desktop.h"

namespace zi {
namespace {

using testing::ScopedEnv;

constexpr const char* kBundle = "com.dunmarch.zezevid.uploader";

// Sets or unsets a variable for the rest of the scope.
void put(ScopedEnv& env, const char* name, const std::optional<std::string>& value) {
  // The value goes through env.set even when it is to be missing, so env's scope covers it;
  // unsetenv then removes it for this case.
  env.set(name, value.value_or(""));
  if (!value) ::unsetenv(name);
}

// The home folder from the password database, or empty when there is no entry; the expected
// fallback when HOME is unset or relative.
std::string password_home() {
  passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(DataFolder, FollowsTheEnvironmentOfEachCall) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> data_home;
    std::string expected;
  };
  const std::string pw_home = password_home();
  // Without this, an empty result would make the HOME fallback cases compare against
  // "/.local/share".
  ASSERT_FALSE(pw_home.empty());
  // Empty or relative XDG_DATA_HOME counts as unset; e.g. HOME=/home/ann with no XDG_DATA_HOME
  // gives /home/ann/.local/share/com.dunmarch.zezevid.uploader.
  const Case cases[] = {
      {"XDG_DATA_HOME set", "/home/ann", "/data/ann", "/data/ann"},
      {"XDG_DATA_HOME unset", "/home/ann", std::nullopt, "/home/ann/.local/share"},
      {"XDG_DATA_HOME empty", "/home/ann", "", "/home/ann/.local/share"},
      {"XDG_DATA_HOME relative", "/home/ann", "data/ann", "/home/ann/.local/share"},
      {"HOME unset", std::nullopt, std::nullopt, pw_home + "/.local/share"},
      {"HOME relative", "ann", std::nullopt, pw_home + "/.local/share"},
      {"HOME unset, XDG_DATA_HOME set", std::nullopt, "/data/ann", "/data/ann"},
  };
  for (const Case& c : cases) {
    // A fresh ScopedEnv per case, so each case starts from the environment before the loop.
    ScopedEnv env;
    put(env, "HOME", c.home);
    put(env, "XDG_DATA_HOME", c.data_home);
    auto folder = platform::data_folder(kBundle);
    ASSERT_TRUE(folder) << c.name << ": " << folder.error();
    EXPECT_EQ(*folder, std::filesystem::path(c.expected) / kBundle) << c.name;
  }
}

// The executable's name here is desktop_test, the test binary itself, as an absolute path to a
// regular file.
TEST(ProgramPath, IsThisTestProgram) {
  const std::filesystem::path path = platform::program_path();
  EXPECT_TRUE(path.is_absolute()) << path;
  EXPECT_EQ(path.filename(), "desktop_test");
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

}  // namespace
}  // namespace zi
