// The keyring at login: the program starts before the Secret Service is there,
// as it does when both start with the session. Nothing connected earlier may be
// turned off or forgotten meanwhile, and the waiting photos go up once the
// service has come.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "system/desktop.h"

namespace zi::testing {
namespace {

constexpr const char* kOtherToken = "zv_other_event_token_02";

// The stored tokens as a map, or an empty one when the item is not there or not a map.
std::map<std::string, std::string> stored_map(const std::optional<std::string>& text) {
  auto parsed = nlohmann::json::parse(text.value_or(""), nullptr, false);
  std::map<std::string, std::string> out;
  if (!parsed.is_object()) return out;
  for (const auto& [key, value] : parsed.items())
    if (value.is_string()) out[key] = value.get<std::string>();
  return out;
}

using KeyringAtLogin = DesktopTest;

TEST_F(KeyringAtLogin, SecretServiceThatComesLaterLosesNothing) {
  // An earlier run: a token of another event is stored, and the fake's event
  // is connected through the page.
  const std::string seeded = std::string(R"({"other":")") + kOtherToken + "\"}";
  ASSERT_EQ(run_command({"secret-tool", "store", "--label=earlier", "service", kBundleId, "account", "upload-links"},
                        seeded)
                .exit_code,
            0);
  ProgramRun& first = start_program();
  ASSERT_NO_FATAL_FAILURE(connect_through_page());
  const std::map<std::string, std::string> tokens{{"demo", kLinkToken}, {"other", kOtherToken}};
  ASSERT_TRUE(wait_until([&] { return stored_map(secret_tokens()) == tokens; }, kStepLimit))
      << "the keyring holds " << secret_tokens().value_or("nothing");
  ASSERT_TRUE(tray_->click(tray_item(), kQuitNode));
  ASSERT_EQ(first.wait_for(kStepLimit), 0);

  // The next login: the keyring is not there yet when the program starts, and
  // a photo waits in a watched folder.
  session_.stop_keyring();
  auto db = open_catalogue();
  ASSERT_TRUE(db->ok());
  const auto folder = add_folder(*db);
  const auto photo = folder / "IMG_0010.JPG";
  drop_photo(photo);
  start_program();
  ASSERT_TRUE(wait_page_drawn()) << "the page never drew itself";

  // The photo is found and waits: no request, the event still connected.
  const std::string waiting = "Zevizar Ivovadid: 1 to upload";
  ASSERT_TRUE(wait_until([&] { return db->run("SELECT status FROM files WHERE path = ?1", {photo.string()}) == "queued"; },
                         kStepLimit));
  const auto looks = tray_->tooltip_history().size();
  // Two more looks of the watch task (3 s apart) span several upload passes.
  ASSERT_TRUE(wait_until([&] { return tray_->tooltip_history().size() >= looks + 2; }, kStepLimit));
  EXPECT_EQ(tray_->tooltip(tray_item()), waiting);
  EXPECT_EQ(service_.count(Route::UploadUrls), 0u);
  EXPECT_EQ(db->run("SELECT active FROM connections WHERE event_code = 'demo'"), "1");
  EXPECT_EQ(db->run("SELECT status || '|' || error FROM files WHERE path = ?1", {photo.string()}), "queued|");
  screenshot("waiting-for-the-keyring");

  // The keyring comes: the photo goes up with the stored token.
  ASSERT_TRUE(session_.restart_keyring()) << session_.failure();
  ASSERT_TRUE(wait_until([&] { return service_.count(Route::UploadComplete) >= 1; }, kStepLimit))
      << "the photo was not uploaded after the keyring came";
  const auto slots = service_.requests(Route::UploadUrls);
  ASSERT_FALSE(slots.empty());
  EXPECT_EQ(slots[0].header("Authorization"), std::string("Connector ") + kLinkToken);
  EXPECT_TRUE(wait_until([&] { return db->run("SELECT status FROM files WHERE path = ?1", {photo.string()}) == "uploaded"; },
                         kStepLimit));
  EXPECT_EQ(db->run("SELECT active FROM connections WHERE event_code = 'demo'"), "1");
  EXPECT_EQ(stored_map(secret_tokens()), tokens) << "the keyring holds " << secret_tokens().value_or("nothing");
}

}  // namespace
}  // namespace zi::testing
