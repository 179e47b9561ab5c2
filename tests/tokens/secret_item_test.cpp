// The token item on a real Secret Service: a private session bus with a
// headless, unlocked gnome-keyring, read and seeded with secret-tool as a
// person would.
#include "platform/secret/secret_item.h"
#include "platform/secret/service_watch.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "common/dbus_session.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "fake_secrets/fake_secrets.h"
#include "shell/tokens/tokens.h"

namespace zi {
namespace {

using platform::SecretItem;
using testing::CommandResult;
using testing::DbusSession;
using testing::run_command;
using tokens::kAccount;
using tokens::kService;

const std::string kServiceName(kService);
const std::string kAccountName(kAccount);

CommandResult secret_tool_lookup() {
  return run_command({"secret-tool", "lookup", "service", kServiceName, "account", kAccountName});
}

CommandResult secret_tool_store(const std::string& value) {
  return run_command({"secret-tool", "store", "--label=seeded", "service", kServiceName, "account",
                      kAccountName},
                     value);
}

// Every item of the token service, as secret-tool lists them.
CommandResult secret_tool_search() {
  return run_command({"secret-tool", "search", "--all", "--unlock", "service", kServiceName});
}

std::string shown(StoreFailure failure) {
  switch (failure) {
    case StoreFailure::Locked:
      return "locked";
    case StoreFailure::NoService:
      return "no service";
    case StoreFailure::Unreachable:
      break;
  }
  return "unreachable";
}

// What a read gave, as one text: "unreachable", "locked", "no service", "no
// item" or "text:" and the text.
std::string shown(const ReadResult& r) {
  if (!r) return shown(r.error());
  return r->has_value() ? "text:" + **r : "no item";
}

std::string shown(const WriteResult& r) { return r ? "written" : shown(r.error()); }

// What a load gave: the map, or nothing when the store could not be asked.
std::optional<TokenMap> loaded(CredentialStore& store) {
  auto map = tokens::load_tokens(store);
  if (!map) return std::nullopt;
  return *map;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// libsecret keeps its connection to the secret service for the life of the
// process; each test drops it when it ends. That alone does not make them
// pass one after another in one process: each needs a process of its own, as
// ctest runs them.
class LibsecretTest : public ::testing::Test {
 protected:
  void TearDown() override { secret_service_disconnect(); }
};

class SecretItemTest : public LibsecretTest {
 protected:
  DbusSession session_{{.keyring = true}};
  SecretItem item_{kServiceName, kAccountName};
};

TEST_F(SecretItemTest, SavedMapIsTheCompactJsonOfOneItem) {
  ASSERT_TRUE(session_.ready()) << session_.failure();

  EXPECT_TRUE(tokens::save_tokens({{"ev2", "zv_b"}, {"ev1", "zv_a\"q"}}, item_));
  CommandResult lookup = secret_tool_lookup();
  ASSERT_TRUE(lookup.finished);
  EXPECT_EQ(lookup.exit_code, 0) << lookup.out;
  EXPECT_EQ(lookup.out, R"({"ev1":"zv_a\"q","ev2":"zv_b"})");

  EXPECT_TRUE(tokens::save_tokens({}, item_));
  EXPECT_EQ(secret_tool_lookup().out, "{}");

  // One item, found by its two attributes.
  const std::string items = secret_tool_search().out;
  EXPECT_EQ(count_of(items, "\nlabel = "), 1) << items;
  EXPECT_EQ(count_of(items, "attribute."), 2) << items;
  EXPECT_NE(items.find("attribute.account = upload-links"), std::string::npos) << items;

  EXPECT_EQ(loaded(item_), TokenMap{});
}

TEST_F(SecretItemTest, ItemSeededBySecretToolIsLoadedAndReplaced) {
  ASSERT_TRUE(session_.ready()) << session_.failure();

  CommandResult seeded = secret_tool_store(" {\"ev1\":\"zv_old\",\"ev2\":\"zv_b\",\"ev1\":\"zv_a\"}\n");
  ASSERT_TRUE(seeded.finished);
  ASSERT_EQ(seeded.exit_code, 0) << seeded.out;
  EXPECT_EQ(loaded(item_), (TokenMap{{"ev1", "zv_a"}, {"ev2", "zv_b"}}));

  // Saving replaces the seeded item rather than adding a second one beside it.
  EXPECT_TRUE(tokens::save_tokens({{"ev3", "zv_c"}}, item_));
  EXPECT_EQ(secret_tool_lookup().out, R"({"ev3":"zv_c"})");
  const std::string items = secret_tool_search().out;
  EXPECT_EQ(count_of(items, "\nlabel = "), 1) << items;
  EXPECT_EQ(loaded(item_), (TokenMap{{"ev3", "zv_c"}}));
}

TEST_F(SecretItemTest, MissingOrInvalidItemLoadsNoTokens) {
  ASSERT_TRUE(session_.ready()) << session_.failure();

  EXPECT_EQ(shown(item_.read()), "no item");
  EXPECT_EQ(loaded(item_), TokenMap{});

  ASSERT_EQ(secret_tool_store("{\"ev1\":\"zv_a\",\"ev2\":7}").exit_code, 0);
  EXPECT_EQ(loaded(item_), TokenMap{});

  ASSERT_EQ(secret_tool_store("{\"ev1\":\"zv_\xFF\"}").exit_code, 0);
  EXPECT_EQ(shown(item_.read()), "no item") << "bytes that are not UTF-8 are no text";
  EXPECT_EQ(loaded(item_), TokenMap{});
}

TEST_F(SecretItemTest, OtherAccountsAreSeparateItems) {
  ASSERT_TRUE(session_.ready()) << session_.failure();

  SecretItem other(kServiceName, "someone-else");
  ASSERT_TRUE(other.write("{\"x\":\"y\"}"));
  EXPECT_EQ(shown(item_.read()), "no item");
  ASSERT_TRUE(item_.write("{}"));
  EXPECT_EQ(shown(other.read()), "text:{\"x\":\"y\"}");
}

// A locked item is not a missing one: the store could not be asked, and no
// prompt is opened to unlock it.
TEST_F(SecretItemTest, LockedItemIsLocked) {
  ASSERT_TRUE(session_.ready()) << session_.failure();
  ASSERT_EQ(secret_tool_store(R"({"ev1":"zv_a"})").exit_code, 0);
  ASSERT_TRUE(DbusSession::lock_login_collection());

  SecretItem item(kServiceName, kAccountName, std::chrono::milliseconds(2000));
  EXPECT_EQ(shown(item.read()), "locked");
  EXPECT_EQ(loaded(item), std::nullopt);
}

// The keyring is not running at first and comes up later, as at login: reads
// fail until the watch reports the service, then give the stored value.
TEST_F(LibsecretTest, ServiceThatAppearsLaterIsReportedAndThenRead) {
  DbusSession session({.keyring = true});
  ASSERT_TRUE(session.ready()) << session.failure();
  ASSERT_EQ(secret_tool_store(R"({"ev1":"zv_a"})").exit_code, 0);
  session.stop_keyring();

  int appeared = 0;
  platform::SecretServiceWatch watch([&] { ++appeared; });
  auto iterate = [] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  };
  SecretItem item(kServiceName, kAccountName);
  EXPECT_EQ(shown(item.read()), "no service");
  iterate();
  EXPECT_EQ(appeared, 0);

  ASSERT_TRUE(session.restart_keyring()) << session.failure();
  ASSERT_TRUE(testing::wait_until([&] {
    iterate();
    return appeared > 0;
  }));
  EXPECT_EQ(appeared, 1);
  EXPECT_EQ(shown(item.read()), R"(text:{"ev1":"zv_a"})");
}

using SecretItemWithoutService = LibsecretTest;

// Without a session bus every call fails at once, and saving stays quiet.
TEST_F(SecretItemWithoutService, NoSessionBus) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-such-bus").string());

  SecretItem item(kServiceName, kAccountName);
  EXPECT_EQ(shown(item.read()), "no service");
  EXPECT_EQ(loaded(item), std::nullopt);
  EXPECT_EQ(shown(item.write("{}")), "no service");
  EXPECT_FALSE(tokens::save_tokens({{"ev1", "zv_a"}}, item));
}

struct AbsentCase {
  const char* name;
  std::vector<testing::ActivatableService> activatable;
  const char* failure;
};

void PrintTo(const AbsentCase& c, std::ostream* os) { *os << c.name; }

class BusWithoutSecretService : public LibsecretTest, public ::testing::WithParamInterface<AbsentCase> {};

// Nothing owns the name: no service at all, unless the bus could start one
// (which here fails to come up, as a broken install's would).
TEST_P(BusWithoutSecretService, IsNoServiceUnlessOneCanBeStarted) {
  DbusSession session({.activatable = GetParam().activatable});
  ASSERT_TRUE(session.ready()) << session.failure();

  SecretItem item(kServiceName, kAccountName);
  EXPECT_EQ(shown(item.read()), GetParam().failure);
  EXPECT_EQ(shown(item.write("{}")), GetParam().failure);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BusWithoutSecretService,
    ::testing::Values(AbsentCase{"NothingToStart", {}, "no service"},
                      AbsentCase{"StartedButFailing", {{"org.freedesktop.secrets", "/bin/false"}}, "unreachable"}),
    [](const ::testing::TestParamInfo<AbsentCase>& info) { return std::string(info.param.name); });

// Owns org.freedesktop.secrets on the session bus and never answers a call,
// like a keyring stuck behind a prompt that nobody sees.
class SilentSecretService {
 public:
  explicit SilentSecretService(const std::string& address) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_ == nullptr) return;
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    g_dbus_connection_add_filter(connection_, drop_calls, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (reply == nullptr) return;
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    owned_ = code == 1;  // primary owner
  }
  ~SilentSecretService() {
    if (connection_ == nullptr) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  bool owned() const { return owned_; }

 private:
  static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
  bool owned_ = false;
};

// No call may hang the program: one that the service never answers gives up
// at its time limit. (D-Bus itself would wait 25 s per call, a prompt forever.)
TEST_F(SecretItemWithoutService, ServiceThatNeverAnswers) {
  DbusSession session;
  ASSERT_TRUE(session.ready()) << session.failure();
  SilentSecretService silent(session.address());
  ASSERT_TRUE(silent.owned());

  SecretItem item(kServiceName, kAccountName, std::chrono::milliseconds(500));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shown(item.read()), "unreachable");
  EXPECT_FALSE(item.write("{}"));
  EXPECT_FALSE(tokens::save_tokens({{"ev1", "zv_a"}}, item));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// Against a service that, like a password manager with a database of its own,
// lists no item at all while locked: only an unlocked collection without the
// item has none, and nothing is written into a locked one.
class StandInService : public LibsecretTest {
 protected:
  DbusSession session_;
  testing::FakeSecrets secrets_{session_};
  SecretItem item_{kServiceName, kAccountName, std::chrono::milliseconds(3000), true};
};

TEST_F(StandInService, LockedStoreIsNotAnEmptyOne) {
  ASSERT_TRUE(session_.ready()) << session_.failure();
  secrets_.seed(kServiceName, kAccountName, R"({"ev1":"zv_a"})");
  ASSERT_TRUE(secrets_.start({.locked = true}));

  EXPECT_EQ(shown(item_.read()), "locked");
  const WriteResult written = item_.write("{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), StoreFailure::Locked);
  EXPECT_EQ(secrets_.calls("Collection.CreateItem"), 0);
  EXPECT_EQ(secrets_.item(), R"({"ev1":"zv_a"})");

  secrets_.unlock();
  ASSERT_TRUE(testing::wait_until([&] { return shown(item_.read()) != "locked"; }));
  EXPECT_EQ(shown(item_.read()), R"(text:{"ev1":"zv_a"})");
  EXPECT_TRUE(item_.write(R"({"ev2":"zv_b"})")) << secrets_.log();
  EXPECT_EQ(secrets_.item(), R"({"ev2":"zv_b"})");
}

struct EmptyStoreCase {
  const char* name;
  testing::FakeSecretsOptions options;
  const char* read;
  int unlocks;  // asked when there is a locked collection
};

void PrintTo(const EmptyStoreCase& c, std::ostream* os) { *os << c.name; }

class StandInWithoutTheItem : public StandInService, public ::testing::WithParamInterface<EmptyStoreCase> {};

// An unlocked store without the item has none, also when no collection is
// the default (as in a fresh keyring); a locked one behind a missing default
// is locked, and nothing is written into it.
TEST_P(StandInWithoutTheItem, HasNoneOnlyWhenNothingIsLocked) {
  const EmptyStoreCase& c = GetParam();
  ASSERT_TRUE(session_.ready()) << session_.failure();
  ASSERT_TRUE(secrets_.start(c.options));
  EXPECT_EQ(shown(item_.read()), c.read);
  item_.ask_to_unlock();
  EXPECT_EQ(secrets_.calls("Service.Unlock"), c.unlocks);
  if (c.options.locked) {
    const WriteResult written = item_.write("{}");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), StoreFailure::Locked);
    EXPECT_EQ(secrets_.calls("Collection.CreateItem"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StandInWithoutTheItem,
    ::testing::Values(EmptyStoreCase{"Unlocked", {}, "no item", 0},
                      EmptyStoreCase{"UnlockedWithoutDefault", {.no_alias = true}, "no item", 0},
                      EmptyStoreCase{"LockedWithoutDefault", {.locked = true, .no_alias = true}, "locked", 1}),
    [](const ::testing::TestParamInfo<EmptyStoreCase>& info) { return std::string(info.param.name); });

// The unlock prompt is shown and never answered: asking returns all the same,
// and the next call is not held behind it. Without a display nothing is asked.
TEST_F(StandInService, UnansweredUnlockPromptHoldsNothing) {
  ASSERT_TRUE(session_.ready()) << session_.failure();
  ASSERT_TRUE(secrets_.start({.locked = true}));

  SecretItem headless(kServiceName, kAccountName, std::chrono::milliseconds(3000), false);
  headless.ask_to_unlock();
  EXPECT_EQ(secrets_.calls("Service.Unlock"), 0);

  // Waiting for the answer would take the whole time limit: far beyond the bound.
  SecretItem item(kServiceName, kAccountName, std::chrono::seconds(60), true);
  const auto start = std::chrono::steady_clock::now();
  item.ask_to_unlock();
  EXPECT_EQ(shown(item.read()), "locked");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20))
      << "waited for the prompt's answer";
  EXPECT_EQ(secrets_.calls("Service.Unlock"), 1);
  EXPECT_EQ(secrets_.calls("Prompt.Prompt"), 1);
}

// The service that answered first has gone; the bus starts another on the
// next call, which reaches it rather than the one that went.
TEST_F(LibsecretTest, NextCallReachesAServiceStartedAgainByTheBus) {
  DbusSession session({.activatable = {testing::fake_secrets_on_demand()}});
  ASSERT_TRUE(session.ready()) << session.failure();
  testing::FakeSecrets secrets(session);
  secrets.seed(kServiceName, kAccountName, R"({"ev1":"zv_a"})");
  ASSERT_TRUE(secrets.start({.locked = true}));
  // The limit leaves the bus room to start the service again on a busy machine.
  SecretItem item(kServiceName, kAccountName, std::chrono::seconds(30), false);
  EXPECT_EQ(shown(item.read()), "locked");

  secrets.process().stop();
  ASSERT_TRUE(testing::wait_until([] { return !DbusSession::name_has_owner("org.freedesktop.secrets"); }));
  EXPECT_EQ(shown(item.read()), R"(text:{"ev1":"zv_a"})");
}

}  // namespace
}  // namespace zi
