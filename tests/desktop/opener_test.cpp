// Opening a URL with the default handler, in a desktop of the test's own: the
// handler for https is a test-made application that writes its argument to a
// file. No real browser, and no system handler, is ever considered.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "common/dbus_session.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "platform/desktop/desktop.h"

namespace zi {
namespace {

using testing::read_text_file;

// GLib reads the XDG folders once per process, so the desktop is made once,
// before the first lookup, and kept for the whole test program.
class OpenUrlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (desktop_ != nullptr) return;
    desktop_ = std::make_unique<testing::TempDir>();
    const auto root = desktop_->path();
    const auto data = root / "data";
    const auto apps = data / "applications";
    for (const auto& dir : {apps, root / "config", root / "home", root / "system-data", root / "system-config"})
      std::filesystem::create_directories(dir);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "system-data").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "system-config").c_str(), 1);
    // No session bus: GLib announces launches on it, and the real one is not ours.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);

    const auto browser = root / "browser";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/opened.tmp\"\n"
                              "mv \"$(dirname \"$0\")/opened.tmp\" \"$(dirname \"$0\")/opened\"\n";
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    std::ofstream(apps / "zi-test-browser.desktop") << "[Desktop Entry]\nType=Application\nName=Test browser\n"
                                                       "Exec=" << browser.string() << " %u\n"
                                                       "MimeType=x-scheme-handler/https;\n";
    std::ofstream(apps / "mimeapps.list") << "[Default Applications]\n"
                                             "x-scheme-handler/https=zi-test-browser.desktop\n";
  }

  static std::filesystem::path opened() { return desktop_->path() / "opened"; }

  static std::unique_ptr<testing::TempDir> desktop_;  // removed when the process ends
};

std::unique_ptr<testing::TempDir> OpenUrlTest::desktop_;

TEST_F(OpenUrlTest, DefaultHandlerGetsTheUrl) {
  std::filesystem::remove(opened());
  const std::string url = "https://zezevid.example/studio?a=1&b=two%20words#top";
  ASSERT_TRUE(platform::open_url(url));
  ASSERT_TRUE(testing::wait_until([] { return std::filesystem::exists(opened()); }));
  EXPECT_EQ(read_text_file(opened()), url);
}

TEST_F(OpenUrlTest, SchemeWithoutHandlerIsAFailure) {
  EXPECT_FALSE(platform::open_url("zi-nothing://studio"));
  EXPECT_FALSE(platform::open_url("not a url"));
}

}  // namespace
}  // namespace zi
