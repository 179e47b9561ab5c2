// The keyring as users meet it: not there yet at login, locked by a password
// manager that then lists nothing, gone and started again by the bus, locked
// while a new event is connected. Nothing connected earlier may be turned off
// or forgotten meanwhile, the window says why photos wait, and they go up once
// the keyring answers.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_secrets/fake_secrets.h"
#include "system/desktop.h"

namespace zi::testing {
namespace {

constexpr const char* kOtherToken = "zv_other_event_token_02";
constexpr const char* kAccount = "upload-links";
using Tokens = std::map<std::string, std::string>;

// The stored tokens as a map, or an empty one when the item is not there or not a map.
Tokens stored_map(const std::optional<std::string>& text) {
  auto parsed = nlohmann::json::parse(text.value_or(""), nullptr, false);
  Tokens out;
  if (!parsed.is_object()) return out;
  for (const auto& [key, value] : parsed.items())
    if (value.is_string()) out[key] = value.get<std::string>();
  return out;
}

// Unlocks gnome-keyring's login collection with its password, as the login
// screen does, without a prompt. The secret goes in a plain session, which
// belongs to the connection that opened it.
bool unlock_login_collection(const std::string& address) {
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus == nullptr) return false;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  auto call = [&](const char* interface, const char* method, GVariant* args, const GVariantType* reply) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", interface,
                                       method, args, reply, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  };
  bool unlocked = false;
  if (GVariant* opened = call("org.freedesktop.Secret.Service", "OpenSession",
                              g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"))) {
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", nullptr, &session);
    const std::string password = DbusSession::kKeyringPassword;
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
    GVariant* done = call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                          g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret),
                          nullptr);
    unlocked = done != nullptr;
    if (done != nullptr) g_variant_unref(done);
    g_variant_unref(opened);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return unlocked;
}

const Tokens kBothTokens{{"demo", kLinkToken}, {"other", kOtherToken}};
const std::string kSeeded = std::string(R"({"other":")") + kOtherToken + "\"}";

class KeyringTest : public DesktopTest {
 protected:
  using DesktopTest::DesktopTest;

  // An earlier run: the keyring holds another event's token, and the fake's
  // event is connected through the page; both end up stored.
  void earlier_run(const std::function<std::optional<std::string>()>& item) {
    ProgramRun& first = start_program();
    ASSERT_NO_FATAL_FAILURE(connect_through_page());
    ASSERT_TRUE(wait_until([&] { return stored_map(item()) == kBothTokens; }, kStepLimit))
        << "the keyring holds " << item().value_or("nothing");
    quit(first);
  }

  void quit(ProgramRun& run) {
    ASSERT_TRUE(tray_->click(tray_item(), kQuitNode));
    ASSERT_EQ(run.wait_for(kStepLimit), 0);
  }

  // A photo waiting in a watched folder of the fake's event.
  std::filesystem::path photo_in_folder(Catalogue& db) {
    const auto photo = add_folder(db) / "IMG_0010.JPG";
    drop_photo(photo);
    return photo;
  }

  std::string status_of(Catalogue& db, const std::filesystem::path& photo) {
    return db.run("SELECT status || '|' || error FROM files WHERE path = ?1", {photo.string()}).value_or("none");
  }

  // The photo goes up with the stored token; the event stays connected.
  void uploads_with_the_stored_token(Catalogue& db, const std::filesystem::path& photo,
                                     std::chrono::seconds limit) {
    ASSERT_TRUE(wait_until([&] { return service_.count(Route::UploadComplete) >= 1; }, limit))
        << "the photo was not uploaded; it is " << status_of(db, photo);
    const auto slots = service_.requests(Route::UploadUrls);
    ASSERT_FALSE(slots.empty());
    EXPECT_EQ(slots[0].header("Authorization"), std::string("Connector ") + kLinkToken);
    EXPECT_TRUE(wait_until([&] { return status_of(db, photo) == "uploaded|"; }, kStepLimit));
    EXPECT_EQ(db.run("SELECT active FROM connections WHERE event_code = 'demo'"), "1");
  }
};

using KeyringAtLogin = KeyringTest;

TEST_F(KeyringAtLogin, SecretServiceThatComesLaterLosesNothing) {
  ASSERT_EQ(run_command({"secret-tool", "store", "--label=earlier", "service", kBundleId, "account", kAccount},
                        kSeeded)
                .exit_code,
            0);
  ASSERT_NO_FATAL_FAILURE(earlier_run(secret_tokens));

  // The next login: the keyring is not there yet when the program starts, and
  // a photo waits in a watched folder.
  session_.stop_keyring();
  auto db = open_catalogue();
  ASSERT_TRUE(db->ok());
  const auto photo = photo_in_folder(*db);
  start_program();
  ASSERT_TRUE(wait_page_drawn()) << "the page never drew itself";

  // The photo is found and waits: no request, the event still connected, and
  // the window says why.
  const std::string waiting = "Zevizar Ivovadid: 1 to upload";
  ASSERT_TRUE(wait_until([&] { return status_of(*db, photo) == "queued|"; }, kStepLimit));
  ASSERT_TRUE(wait_until([&] { return notice_shown(); }, kStepLimit)) << "no notice of the keyring";
  const auto looks = tray_->tooltip_history().size();
  // Two more looks of the watch task (3 s apart) span several upload passes.
  ASSERT_TRUE(wait_until([&] { return tray_->tooltip_history().size() >= looks + 2; }, kStepLimit));
  EXPECT_EQ(tray_->tooltip(tray_item()), waiting);
  EXPECT_EQ(service_.count(Route::UploadUrls), 0u);
  EXPECT_EQ(db->run("SELECT active FROM connections WHERE event_code = 'demo'"), "1");
  EXPECT_EQ(status_of(*db, photo), "queued|");
  screenshot("waiting-for-the-keyring");

  // The keyring comes: the photo goes up with the stored token.
  ASSERT_TRUE(session_.restart_keyring()) << session_.failure();
  ASSERT_NO_FATAL_FAILURE(uploads_with_the_stored_token(*db, photo, kStepLimit));
  EXPECT_TRUE(wait_until([&] { return !notice_shown(); }, kStepLimit));
  EXPECT_EQ(stored_map(secret_tokens()), kBothTokens) << "the keyring holds " << secret_tokens().value_or("nothing");
}

// A token written while the keyring was locked lands once it is unlocked,
// and the event is still connected at the next start.
TEST_F(KeyringAtLogin, ConnectWhileLockedIsWrittenOnceUnlocked) {
  ASSERT_EQ(run_command({"secret-tool", "store", "--label=earlier", "service", kBundleId, "account", kAccount},
                        kSeeded)
                .exit_code,
            0);
  ProgramRun& first = start_program();
  ASSERT_TRUE(wait_page_drawn()) << "the page never drew itself";
  ASSERT_TRUE(DbusSession::lock_login_collection());
  ASSERT_NO_FATAL_FAILURE(connect_through_page());
  // Connected: its write has been tried, into a collection that is still locked.
  EXPECT_EQ(DbusSession::call("org.freedesktop.secrets", "/org/freedesktop/secrets/collection/login",
                              "org.freedesktop.DBus.Properties.Get", {"org.freedesktop.Secret.Collection", "Locked"}),
            "(<true>,)\n");

  ASSERT_TRUE(unlock_login_collection(session_.address()));
  ASSERT_TRUE(wait_until([&] { return stored_map(secret_tokens()) == kBothTokens; }, std::chrono::seconds(40)))
      << "the keyring holds " << secret_tokens().value_or("nothing");
  ASSERT_NO_FATAL_FAILURE(quit(first));

  auto db = open_catalogue();
  ASSERT_TRUE(db->ok());
  const auto photo = photo_in_folder(*db);
  start_program();
  ASSERT_NO_FATAL_FAILURE(uploads_with_the_stored_token(*db, photo, kStepLimit));
}

// Password managers that serve the Secret Service from a database of their
// own: while locked they list no item at all and refuse every write.
struct LockedCase {
  const char* name;
  FakeSecretsOptions login;  // the stand-in that answers at login
  bool unlocked_by_user;     // else a copy that the bus starts answers later
  std::chrono::seconds limit;
};

void PrintTo(const LockedCase& c, std::ostream* os) { *os << c.name; }

class LockedStore : public KeyringTest, public ::testing::WithParamInterface<LockedCase> {
 protected:
  LockedStore() : KeyringTest(DbusSessionOptions{.activatable = {fake_secrets_on_demand()}}) {}
  FakeSecrets secrets_{session_};
};

TEST_P(LockedStore, IsNotAnEmptyOne) {
  const LockedCase& c = GetParam();
  secrets_.seed(kBundleId, kAccount, kSeeded);
  ASSERT_TRUE(secrets_.start());
  ASSERT_NO_FATAL_FAILURE(earlier_run([&] { return secrets_.item(); }));
  const int writes = secrets_.calls("Collection.CreateItem");

  secrets_.process().stop();
  ASSERT_TRUE(secrets_.start(c.login));
  auto db = open_catalogue();
  ASSERT_TRUE(db->ok());
  const auto photo = photo_in_folder(*db);
  ProgramRun& run = start_program();
  ASSERT_TRUE(wait_page_drawn()) << "the page never drew itself";

  // Nothing turned off, nothing written, the desktop asked once to unlock,
  // and the window says why the photo waits.
  ASSERT_TRUE(wait_until([&] { return status_of(*db, photo) == "queued|"; }, kStepLimit));
  ASSERT_TRUE(wait_until([&] { return notice_shown(); }, kStepLimit)) << "no notice of the keyring";
  EXPECT_EQ(secrets_.calls("Service.Unlock"), 1);
  EXPECT_EQ(secrets_.calls("Prompt.Prompt"), 1);
  EXPECT_EQ(service_.count(Route::UploadUrls), 0u);
  EXPECT_EQ(db->run("SELECT active FROM connections WHERE event_code = 'demo'"), "1");

  // The prompt is never answered; the user unlocks the store, or the bus
  // starts an unlocked copy on the next try.
  if (c.unlocked_by_user) secrets_.unlock();
  ASSERT_NO_FATAL_FAILURE(uploads_with_the_stored_token(*db, photo, c.limit));
  EXPECT_TRUE(wait_until([&] { return !notice_shown(); }, kStepLimit));
  EXPECT_EQ(stored_map(secrets_.item()), kBothTokens);
  EXPECT_EQ(secrets_.calls("Collection.CreateItem"), writes) << "nothing changed, so nothing was written";
  EXPECT_EQ(secrets_.calls("Service.Unlock"), 1) << "asked again after a retry";

  // The unanswered prompt holds no quit.
  ASSERT_NO_FATAL_FAILURE(quit(run));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LockedStore,
    ::testing::Values(LockedCase{"UnlockedByTheUser", {.locked = true}, true, kStepLimit},
                      // The next try comes on the 30 s timer, which then finds the name unowned.
                      LockedCase{"GoneThenStartedByTheBus", {.locked = true, .exit_after = 3}, false,
                                 std::chrono::seconds(45)}),
    [](const ::testing::TestParamInfo<LockedCase>& info) { return std::string(info.param.name); });

// ---- logout and quit while a change waits for the keyring

// No keyring runs and none can be started on demand, until the test starts
// the stand-in itself.
class KeyringAtQuit : public KeyringTest {
 protected:
  KeyringAtQuit() : KeyringTest(DbusSessionOptions{}) {}

  // The text of the notice as pixels: its glyphs in the warning colour.
  std::size_t notice_text_pixels() {
    constexpr std::uint32_t kWarn = 0xb45309;
    return x_->pixels_of(window(), kWarn, 24);
  }

  // Connects a second event ("Second event") through the page's "Connect an
  // event" form, with the same link.
  void connect_second_event() {
    service_.push(Route::Connect,
                  Reply::data({{"event", {{"code", "second"}, {"name", "Second event"}}},
                               {"studio", "Fake Zezevid"},
                               {"name", "Second link"}}));
    const auto connects = service_.count(Route::Connect);
    ASSERT_TRUE(click(846, 28));  // the header's button
    // The form opens at the top of the left column, tinted around its link field.
    ASSERT_TRUE(wait_until([&] { return x_->pixel(window(), 40, 221) != 0xffffffu; }, kStepLimit))
        << "the form did not open";
    ASSERT_TRUE(click(188, 221));
    ASSERT_EQ(run_command({"xdotool", "type", "--delay", "5", service_.base_url() + "/e/" + kLinkToken}).exit_code, 0);
    ASSERT_EQ(run_command({"xdotool", "key", "Return"}).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return service_.count(Route::Connect) > connects; }, kStepLimit))
        << "the page never asked the service to connect";
    ASSERT_TRUE(wait_until([&] { return x_->pixel(window(), 40, 221) == 0xffffffu; }, kStepLimit))
        << "the form stayed open";
  }

  FakeSecrets secrets_{session_};
};

// Logout while a connect's write waits for a keyring that froze and came back
// before the next retry: the last try writes it, and the program ends with 0.
TEST_F(KeyringAtQuit, LogoutWritesTheChangeThatWaits) {
  secrets_.seed(kBundleId, kAccount, kSeeded);
  ASSERT_TRUE(secrets_.start());
  ProgramRun& run = start_program();
  ASSERT_TRUE(wait_until([&] { return secrets_.calls("Service.GetSecrets") >= 1; }, kStepLimit))
      << "the item was never read: " << secrets_.log();

  ::kill(secrets_.process().pid(), SIGSTOP);
  ASSERT_NO_FATAL_FAILURE(connect_through_page());
  ASSERT_TRUE(wait_until([&] { return notice_shown(); }, kStepLimit)) << "no notice of the keyring";
  ::kill(secrets_.process().pid(), SIGCONT);
  EXPECT_EQ(stored_map(secrets_.item()), (Tokens{{"other", kOtherToken}}));

  // The session's SIGTERM, and a second one while the program quits.
  ::kill(run.pid(), SIGTERM);
  ::kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.wait_for(kStepLimit), 0);
  // The token the event was last connected with: typing under load may
  // garble the link, or send it more than once.
  const auto connects = service_.requests(Route::Connect);
  ASSERT_FALSE(connects.empty());
  const std::string token =
      connects.back().header("Authorization").value_or("Connector ").substr(std::strlen("Connector "));
  EXPECT_EQ(stored_map(secrets_.item()), (Tokens{{"demo", token}, {"other", kOtherToken}}));
  EXPECT_TRUE(notifications_->shown().empty()) << "nothing was lost, so nothing is told";
}

// Two events connected while no keyring runs: the notice says none runs, and
// that it waits once a locked one comes. Hanging up then leaves both links
// unsaved, and a notification names them before the program ends.
TEST_F(KeyringAtQuit, LinksThatCouldNotBeKeptAreTold) {
  ProgramRun& run = start_program();
  ASSERT_NO_FATAL_FAILURE(connect_through_page());
  ASSERT_NO_FATAL_FAILURE(connect_second_event());
  ASSERT_TRUE(wait_until([&] { return notice_shown(); }, kStepLimit)) << "no notice of the keyring";
  const std::size_t no_keyring = notice_text_pixels();
  screenshot("no-keyring");

  ASSERT_TRUE(secrets_.start({.locked = true}));
  ASSERT_TRUE(wait_until([&] { return notice_shown() && notice_text_pixels() != no_keyring; }, kStepLimit))
      << "the notice still says that no keyring runs";
  screenshot("keyring-locked");

  ::kill(run.pid(), SIGHUP);
  EXPECT_EQ(run.wait_for(kStepLimit), 0);
  const auto shown = notifications_->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Upload link not saved");
  EXPECT_EQ(shown[0].body,
            "The keyring was locked. Paste the link for Demo event, Second event again once it's unlocked.");
  EXPECT_EQ(shown[0].desktop_entry, kBundleId);
  EXPECT_EQ(secrets_.item(), std::nullopt);
}

}  // namespace
}  // namespace zi::testing
