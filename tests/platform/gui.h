// What every desktop test of this folder shares: a private X server, a
// private home, GTK started once, and waiting on a condition while the GLib
// main context runs.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/temp_dir.h"
#include "common/xvfb.h"

namespace zi::testing {

class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    // Nothing of the user's desktop is reached: no session bus (WebKit and
    // GtkApplication run without one), no accessibility bus, no dconf, and
    // WebKit's caches go to a home of this process.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("GTK_USE_PORTAL");
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);  // it would write after the home is gone
    for (const char* dir : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      auto path = home_->path() / dir;
      std::filesystem::create_directories(path);
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
      ::setenv(dir, path.c_str(), 1);
    }
    xvfb_ = std::make_unique<Xvfb>();
    ASSERT_TRUE(xvfb_->ok()) << xvfb_->error();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }
  // GTK keeps the display open until exit, so the server stops with the
  // process, when the environment is deleted.
 private:
  std::unique_ptr<TempDir> home_;
  std::unique_ptr<Xvfb> xvfb_;
};

// Runs the default main context until `pred` holds or the deadline passes.
template <typename Pred>
bool pump_until(Pred&& pred, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  // A ticking source wakes the blocking iteration so the deadline is seen.
  guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = pred();
  while (!held && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, TRUE);
    held = pred();
  }
  g_source_remove(tick);
  return held;
}

// Dispatches whatever is ready now, a bounded number of times.
inline void drain_main_context() {
  for (int i = 0; i < 10000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

}  // namespace zi::testing
