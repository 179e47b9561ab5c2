// The shell's routing of the page's calls and the facilities it runs itself.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "shell/app/main_thread.h"
#include "shell/app/options.h"
#include "shell/app/plugins.h"
#include "shell/app/routing.h"
#include "shell/context/context.h"

namespace {

using zi::platform::CallContext;
using zi::shell::Route;

const zi::shell::AppContext& context() {
  static const zi::shell::AppContext ctx = zi::shell::build_context().value();
  return ctx;
}

// Runs the default main context until pred holds or the deadline passes.
template <typename Pred>
bool iterate_until(Pred pred, std::chrono::seconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(Routing, CallsGoWhereTheirGrantsAllow) {
  const CallContext ours{"main", true};
  const CallContext other_window{"settings", true};
  const CallContext foreign_page{"main", false};
  struct Case {
    const char* command;
    CallContext caller;
    Route route;
  } cases[] = {
      {"plugin:autostart|enable", ours, Route::Facility},
      {"plugin:dialog|open", ours, Route::Facility},
      {"plugin:opener|open_url", ours, Route::Facility},
      {"plugin:dialog|open", other_window, Route::Refused},
      {"plugin:dialog|open", foreign_page, Route::Refused},
      {"plugin:window|set_title", ours, Route::Refused},
      {"plugin:window|hide", ours, Route::Refused},
      {"plugin:shell|execute", ours, Route::Refused},
      {"plugin:", ours, Route::Refused},
      {"status", ours, Route::Program},
      {"connect", ours, Route::Program},
      {"Status", ours, Route::Program},  // declined later by the dispatcher, by name
      {"status", foreign_page, Route::Refused},
      {"status", other_window, Route::Refused},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zi::shell::route_call(context(), c.caller, c.command), c.route)
        << c.command << " from " << c.caller.window_label << (c.caller.local_page ? "" : " (foreign)");
}

// Which launches only print their text and end; every other one is left to
// the application as before.
TEST(InfoOptionChoice, FirstOfHelpAndVersionBeforeTheEndOfOptions) {
  using zi::shell::InfoOption;
  struct Case {
    std::vector<std::string> args;
    InfoOption option;
  } cases[] = {
      {{}, InfoOption::None},
      {{"--help"}, InfoOption::Help},
      {{"--version"}, InfoOption::Version},
      {{"--quit"}, InfoOption::None},
      {{"--quit", "--help"}, InfoOption::Help},
      {{"photo.jpg", "--version"}, InfoOption::Version},
      {{"--version", "--help"}, InfoOption::Version},
      {{"--help", "--version"}, InfoOption::Help},
      {{"--", "--help"}, InfoOption::None},
      {{"--helpme", "-help", "--help=all", "--Version", "-v"}, InfoOption::None},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words{"zevizar-ivovadid"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    EXPECT_EQ(zi::shell::info_option(argv), c.option) << shown;
    argv.push_back(nullptr);  // as main() gets it: the list ends with a null
    EXPECT_EQ(zi::shell::info_option(argv), c.option) << shown;
  }
}

// Runs one facility call and gives its answer.
std::optional<zi::platform::Reply::Answer> run_facility(zi::shell::Plugins& plugins,
                                                        const std::string& key,
                                                        const nlohmann::json& args) {
  std::optional<zi::platform::Reply::Answer> answer;
  plugins.run(key, args, zi::platform::Reply([&](zi::platform::Reply::Answer a) { answer = std::move(a); }));
  iterate_until([&] { return answer.has_value(); });
  return answer;
}

class Facilities : public ::testing::Test {
 protected:
  void SetUp() override {
    zi::shell::mark_main_thread();
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  }
  zi::testing::TempDir dir_;
  zi::shell::Plugins plugins_{context(), [] { return nullptr; }};
};

TEST_F(Facilities, OpenerRefusesAddressesOutsideItsScope) {
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/x",
                          "data:text/html,x"}) {
    auto answer = run_facility(plugins_, "plugin:opener|open_url", {{"url", url}});
    ASSERT_TRUE(answer.has_value()) << url;
    ASSERT_FALSE(*answer) << url;
    EXPECT_NE(answer->error().find(url), std::string::npos) << answer->error();
  }
  auto missing = run_facility(plugins_, "plugin:opener|open_url", nlohmann::json::object());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
}

TEST_F(Facilities, GrantedKeysThatThisProgramDoesNotHaveAnswerAnError) {
  for (const char* key : {"plugin:app|version", "plugin:dialog|save", "plugin:tray|set_tooltip"}) {
    auto answer = run_facility(plugins_, key, nlohmann::json::object());
    ASSERT_TRUE(answer.has_value()) << key;
    EXPECT_FALSE(*answer) << key;
  }
}

TEST_F(Facilities, StartAtLoginIsQueriedTurnedOnAndOff) {
  auto state = [&] {
    auto a = run_facility(plugins_, "plugin:autostart|is_enabled", nlohmann::json::object());
    return a && *a ? std::optional<nlohmann::ordered_json>(**a) : std::nullopt;
  };
  EXPECT_EQ(state(), nlohmann::ordered_json(false));
  auto on = run_facility(plugins_, "plugin:autostart|enable", nlohmann::json::object());
  ASSERT_TRUE(on && *on);
  EXPECT_EQ(state(), nlohmann::ordered_json(true));
  const auto entry = dir_ / "config" / "autostart" / "com.dunmarch.zezevid.uploader.desktop";
  std::ifstream in(entry);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Exec="), std::string::npos);
  auto off = run_facility(plugins_, "plugin:autostart|disable", nlohmann::json::object());
  ASSERT_TRUE(off && *off);
  EXPECT_EQ(state(), nlohmann::ordered_json(false));
}

TEST_F(Facilities, FolderChooserOnlyChoosesFolders) {
  auto answer = run_facility(plugins_, "plugin:dialog|open",
                             {{"options", {{"directory", false}, {"title", "x"}}}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(*answer);
}

TEST(MainThread, CallsFromWorkersRunOnTheMainThreadInOrder) {
  zi::shell::mark_main_thread();
  std::vector<int> order;
  bool worker_done = false;
  std::thread worker([&] {
    EXPECT_FALSE(zi::shell::on_main_thread());
    zi::shell::post_to_main([&] { order.push_back(1); });
    zi::shell::post_to_main([&] { order.push_back(2); });
    bool ran_on_main = false;
    zi::shell::call_on_main([&] { ran_on_main = zi::shell::on_main_thread(); order.push_back(3); });
    EXPECT_TRUE(ran_on_main);  // call_on_main returned only after it ran
    worker_done = true;
  });
  EXPECT_TRUE(iterate_until([&] { return worker_done; }));
  worker.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
