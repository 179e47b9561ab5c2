// The desktop that the real program is started on, one for each test: a
// private X server with a window manager, a private session bus with an
// unlocked keyring, a tray host, a notification server and the fake service,
// and the program itself as a child process. Everything started here is
// stopped here, by pid; every wait has a deadline.
#pragma once

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/dbus_session.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "common/xvfb.h"
#include "desktop/fake_notifications.h"
#include "fake_service/fake_service.h"
#include "system/catalogue.h"
#include "system/tray_host.h"
#include "system/x11_window.h"

namespace zi::testing {

inline constexpr const char* kTitle = "Zevizar Ivovadid";
inline constexpr const char* kBundleId = "com.dunmarch.zezevid.uploader";
// A link the fake service accepts: its token is everything after the last '/'.
inline constexpr const char* kLinkToken = "zv_demo_upload_link_0001";
// The menu nodes of the tray item's two entries, in the order they are shown.
inline constexpr std::int32_t kOpenNode = 1;
inline constexpr std::int32_t kQuitNode = 2;

// Starting a WebKit window on a loaded machine can take a while.
inline constexpr std::chrono::seconds kStartLimit{60};
inline constexpr std::chrono::seconds kStepLimit{30};

// The program under test: the one this build made.
inline std::filesystem::path program_path() { return ZI_PROGRAM; }

// A value of the desktop entry that the package installs.
inline std::optional<std::string> desktop_entry_value(const char* group, const char* key) {
  GKeyFile* entry = g_key_file_new();
  std::optional<std::string> value;
  if (g_key_file_load_from_file(entry, ZI_DESKTOP_ENTRY, G_KEY_FILE_NONE, nullptr)) {
    if (gchar* text = g_key_file_get_string(entry, group, key, nullptr)) {
      value = text;
      g_free(text);
    }
  }
  g_key_file_free(entry);
  return value;
}

// One run of the program, with its standard output and standard error kept
// apart in files.
class ProgramRun {
 public:
  ProgramRun(const std::filesystem::path& folder, const std::string& name, const std::vector<std::string>& args = {})
      : out_(folder / (name + ".out")), err_(folder / (name + ".err")) {
    // sh only sets up the redirection and is replaced by the program, which
    // keeps the parent-death signal that ChildProcess gives it.
    std::vector<std::string> argv{"/bin/sh", "-c", "err=$1; shift; exec \"$@\" 2>\"$err\"", "sh", err_.string(),
                                  program_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = ChildProcess::start(argv, {}, out_);
  }

  bool started() const { return child_.started(); }
  int pid() const { return child_.pid(); }
  std::optional<int> poll() { return child_.poll(); }
  std::optional<int> wait_for(std::chrono::milliseconds deadline) { return child_.wait_for(deadline); }
  void stop() { child_.stop(); }
  std::string err() const { return read_text_file(err_); }
  std::string out() const { return read_text_file(out_); }

 private:
  std::filesystem::path out_;
  std::filesystem::path err_;
  ChildProcess child_;
};

class DesktopTest : public ::testing::Test {
 protected:
  DesktopTest() : DesktopTest(DbusSessionOptions{.keyring = true}) {}
  // A session of one's own: another secret service, say.
  explicit DesktopTest(DbusSessionOptions session) : session_(std::move(session)) {}
  // And a screen of another size (Xvfb's WIDTHxHEIGHTxDEPTH), on which the
  // program's window is moved to the top left corner: a wide one leaves room
  // beside it for other programs' windows, which would otherwise hide the
  // pixels that the tests read.
  DesktopTest(DbusSessionOptions session, const std::string& screen)
      : xvfb_(screen), session_(std::move(session)), window_top_left_(true) {}

  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
    ASSERT_TRUE(session_.ready()) << session_.failure();
    notifications_.emplace(session_.address(), FakeNotifications::Mode::Answer);
    ASSERT_TRUE(notifications_->owned()) << "the notification server did not get its name";
    tray_.emplace(session_.address());
    ASSERT_TRUE(tray_->owned()) << "the tray host did not get its name";
    env_.set("DUVODED_IRI_ZIR", service_.base_url());
    env_.set("GDK_BACKEND", "x11");
    env_.set("MESA_SHADER_CACHE_DISABLE", "true");
    ::unsetenv("WAYLAND_DISPLAY");
    x_.emplace(kBundleId);
    ASSERT_TRUE(x_->ok()) << "cannot open " << xvfb_.display();
    wm_ = ChildProcess::start({"xfwm4", "--compositor=off", "--sm-client-disable"}, {}, logs_ / "xfwm4.log");
    ASSERT_TRUE(wm_.started()) << "xfwm4 could not be started";
    ASSERT_TRUE(wait_until([&] { return x_->window_manager_running() || wm_.poll().has_value(); }, kStepLimit) &&
                !wm_.poll())
        << "the window manager did not come up: " << read_text_file(logs_ / "xfwm4.log");
  }

  void TearDown() override {
    if (HasFailure()) {
      if (window_) screenshot("failure");
      for (std::size_t i = 0; i < runs_.size(); ++i)
        std::cerr << "--- standard error of run " << i + 1 << " of the program:\n" << runs_[i]->err() << "\n";
    }
    for (auto& run : runs_) run->stop();
  }

  // ---- the program

  // Starts the program and waits for nothing.
  ProgramRun& launch(const std::vector<std::string>& args = {}) {
    runs_.push_back(std::make_unique<ProgramRun>(logs_.path(), "run" + std::to_string(runs_.size() + 1), args));
    return *runs_.back();
  }

  // Starts the program and waits for its window and its tray item.
  ProgramRun& start_program(const std::vector<std::string>& args = {}) {
    ProgramRun& run = launch(args);
    if (!run.started()) {
      ADD_FAILURE() << program_path() << " could not be started";
      return run;
    }
    const int pid = run.pid();
    wait_window(run);
    const std::string mine = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-";
    item_.clear();
    EXPECT_TRUE(wait_until(
        [&] {
          for (const auto& name : tray_->registered())
            if (name.rfind(mine, 0) == 0) item_ = name;
          return !item_.empty();
        },
        kStartLimit))
        << "the tray item never registered with the tray host";
    return run;
  }

  // Waits for the run's window on screen, which becomes window().
  bool wait_window(ProgramRun& run) {
    window_.reset();
    const bool shown = wait_until(
        [&] {
          if (auto w = x_->window_of(kTitle, run.pid()); w && x_->viewable(*w)) window_ = *w;
          return window_.has_value() || run.poll().has_value();
        },
        kStartLimit);
    EXPECT_TRUE(shown && window_) << "no window \"" << kTitle << "\" on screen; the program "
                                  << (run.poll() ? "ended with " + std::to_string(*run.poll()) : "runs") << "; "
                                  << x_->describe_search(kTitle, run.pid()) << "\nits errors: " << run.err();
    if (window_ && window_top_left_) {
      EXPECT_EQ(run_command({"xdotool", "windowmove", std::to_string(*window_), "0", "0"}).exit_code, 0);
    }
    return window_.has_value();
  }

  XWindowId window() const { return window_.value_or(0); }
  const std::string& tray_item() const { return item_; }

  // ---- the page in the window

  // The page has drawn itself: text and pictures give many colours.
  bool wait_page_drawn() {
    return wait_until([&] { return x_->colour_count(window()) > 50; }, kStartLimit);
  }

  // The main view, shown once an event is connected, has the white header and
  // footer bars; the sign-in view is all page background there.
  bool main_view_shown() {
    return x_->pixel(window(), 470, 8) == 0xffffffu && x_->pixel(window(), 470, 652) == 0xffffffu;
  }

  // The notice under the progress summary is on screen: its tinted box is.
  bool notice_shown() {
    constexpr std::uint32_t kNoticeTint = 0xf5e7dd;  // the warning colour at 14% over white
    return x_->pixels_of(window(), kNoticeTint, 3) > 2000;
  }

  // A click inside the window at content coordinates.
  bool click(int x, int y) {
    return run_command({"xdotool", "mousemove", "--window", std::to_string(window()), std::to_string(x),
                        std::to_string(y), "click", "1"})
               .exit_code == 0;
  }

  // Pastes the fake's upload link into the sign-in form and sends it, as the
  // photographer does; waits until the page shows the connected event.
  void connect_through_page() {
    ASSERT_NO_FATAL_FAILURE(send_link_through_page());
    ASSERT_TRUE(wait_until([&] { return main_view_shown(); }, kStepLimit)) << "the page did not show the event";
  }

  // The same, waiting only until the service was asked to connect (another
  // program's dialog may stand over the window).
  void send_link_through_page() {
    ASSERT_TRUE(wait_page_drawn()) << "the page never drew itself";
    ASSERT_FALSE(main_view_shown()) << "the page should ask for a link first";
    const std::string link = service_.base_url() + "/e/" + kLinkToken;
    // The link field sits in the middle of the sign-in form.
    ASSERT_TRUE(click(470, 398));
    ASSERT_EQ(run_command({"xdotool", "type", "--delay", "5", link}).exit_code, 0);
    ASSERT_EQ(run_command({"xdotool", "key", "Return"}).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return service_.count(Route::Connect) >= 1; }, kStepLimit))
        << "the page never asked the service to connect";
  }

  // The label of the "Start when I sign in" checkbox at the left of the footer.
  bool click_start_at_login() { return click(120, 632); }

  std::filesystem::path screenshot(const std::string& what) {
    const std::filesystem::path folder = ZI_SCREENSHOTS;
    std::filesystem::create_directories(folder);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto file = folder / (std::string(info->test_suite_name()) + "." + info->name() + "-" + what + ".png");
    run_command({"/usr/bin/import", "-window", std::to_string(window()), file.string()});
    return file;
  }

  // ---- files and catalogue

  std::filesystem::path data_folder() const { return session_.home() / ".local/share" / kBundleId; }
  std::filesystem::path autostart_entry() const {
    return session_.home() / ".config/autostart" / (std::string(kBundleId) + ".desktop");
  }

  // Waits for the program's catalogue and opens a connection of its own.
  std::unique_ptr<Catalogue> open_catalogue() {
    const auto file = data_folder() / "uploader.db";
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(file); }, kStepLimit)) << file;
    auto db = std::make_unique<Catalogue>(file);
    EXPECT_TRUE(db->ok()) << db->error();
    return db;
  }

  // A watched folder of the fake's event, as "Add a folder" records it.
  std::filesystem::path add_folder(Catalogue& db) {
    const auto folder = session_.home() / "Pictures/Shoot";
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(db.run("INSERT INTO sources (path, event_code, event_name, kind) VALUES (?1, 'demo', 'Demo event', "
                       "'folder')",
                       {folder.string()}))
        << db.error();
    return folder;
  }

  // A photo that finished being written a while ago, so the scan takes it.
  static std::string drop_photo(const std::filesystem::path& file, std::size_t size = 48 * 1024) {
    std::string bytes = "\xFF\xD8\xFF\xE0";
    for (std::size_t i = bytes.size(); i < size; ++i) bytes.push_back(static_cast<char>((i * 31 + size) & 0xff));
    std::ofstream(file, std::ios::binary) << bytes;
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 60;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    return bytes;
  }

  static std::optional<std::string> secret_tokens() {
    auto r = run_command({"secret-tool", "lookup", "service", kBundleId, "account", "upload-links"});
    if (!r.finished || r.exit_code != 0) return std::nullopt;
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
    return r.out;
  }

  // Declared in the order they start; stopped in the opposite order.
  Xvfb xvfb_;
  DbusSession session_;
  std::optional<FakeNotifications> notifications_;
  std::optional<TrayHost> tray_;
  FakeService service_;
  ScopedEnv env_;
  TempDir logs_;
  std::optional<XClient> x_;
  ChildProcess wm_;
  std::vector<std::unique_ptr<ProgramRun>> runs_;
  std::optional<XWindowId> window_;
  std::string item_;
  bool window_top_left_ = false;
};

}  // namespace zi::testing
