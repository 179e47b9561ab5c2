// The token item on a real Secret Service: a private session bus with a
// headless, unlocked gnome-keyring, read and seeded with secret-tool as a
// person would.
#include "platform/secret/secret_item.h"
#include "platform/secret/service_watch.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>
#include <ostream>
#include <string>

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
    case StoreFailure::Prompted:
      return "prompted";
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
  ASSERT_TRUE(other.write("{\"x\":\"y\"}", nullptr));
  EXPECT_EQ(shown(item_.read()), "no item");
  ASSERT_TRUE(item_.write("{}", nullptr));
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
  EXPECT_EQ(shown(item.write("{}", nullptr)), "no service");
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
  EXPECT_EQ(shown(item.write("{}", nullptr)), GetParam().failure);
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
  EXPECT_FALSE(item.write("{}", nullptr));
  EXPECT_FALSE(tokens::save_tokens({{"ev1", "zv_a"}}, item));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// Against a service that, like a password manager with a database of its own,
// lists no item at all while locked: only a service with nothing locked has
// no item, and nothing is written beside a locked collection or item.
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
  const WriteResult written = item_.write("{}", nullptr);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), StoreFailure::Locked);
  EXPECT_EQ(secrets_.calls("Collection.CreateItem"), 0);
  EXPECT_EQ(secrets_.item(), R"({"ev1":"zv_a"})");
  // Some services hold a search while every collection is locked.
  EXPECT_EQ(secrets_.calls("Service.SearchItems"), 0);

  secrets_.unlock();
  ASSERT_TRUE(testing::wait_until([&] { return shown(item_.read()) != "locked"; }));
  EXPECT_EQ(shown(item_.read()), R"(text:{"ev1":"zv_a"})");
  EXPECT_TRUE(item_.write(R"({"ev2":"zv_b"})", nullptr)) << secrets_.log();
  EXPECT_EQ(secrets_.item(), R"({"ev2":"zv_b"})");
  EXPECT_EQ(secrets_.calls("Collection.CreateItem"), 0) << "replaced where it is";
}

struct LockedCase {
  const char* name;
  testing::FakeSecretsOptions options;
  bool seeded;          // an item stored before
  const char* unlocks;  // the object asked to unlock
};

void PrintTo(const LockedCase& c, std::ostream* os) { *os << c.name; }

class StandInLocked : public StandInService, public ::testing::WithParamInterface<LockedCase> {};

// What is locked is asked to unlock, in one request, and nothing is written
// beside it; once the user has unlocked it, it reads and is written.
TEST_P(StandInLocked, IsAskedToUnlockAndNotWrittenBeside) {
  const LockedCase& c = GetParam();
  ASSERT_TRUE(session_.ready()) << session_.failure();
  if (c.seeded) secrets_.seed(kServiceName, kAccountName, R"({"ev1":"zv_a"})");
  ASSERT_TRUE(secrets_.start(c.options));
  const std::string before = secrets_.item().value_or("none");

  EXPECT_EQ(shown(item_.read()), "locked");
  const WriteResult written = item_.write("{}", nullptr);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), StoreFailure::Locked);
  EXPECT_EQ(secrets_.calls("Collection.CreateItem"), 0);
  EXPECT_EQ(secrets_.item().value_or("none"), before);

  PromptScope prompts;
  EXPECT_EQ(item_.ask_to_unlock(prompts), UnlockAsk::Prompted);
  EXPECT_EQ(secrets_.calls("Service.Unlock"), 1);
  EXPECT_EQ(secrets_.calls(std::string("Unlock.object ") + c.unlocks), 1) << secrets_.log();
  EXPECT_EQ(item_.ask_to_unlock(prompts), UnlockAsk::NotAsked) << "asked twice";
  EXPECT_EQ(secrets_.calls("Service.Unlock"), 1);

  secrets_.unlock();
  ASSERT_TRUE(testing::wait_until([&] { return shown(item_.read()) != "locked"; }));
  EXPECT_EQ(shown(item_.read()), c.seeded ? R"(text:{"ev1":"zv_a"})" : "no item");
  const WriteResult after = item_.write(R"({"ev2":"zv_b"})", nullptr);
  if (c.options.no_alias) {
    // The new default collection is the user's to make, with a prompt.
    EXPECT_FALSE(after);
    EXPECT_EQ(secrets_.calls("Service.CreateCollection"), 0);
  } else {
    EXPECT_TRUE(after) << secrets_.log();
    EXPECT_EQ(secrets_.item(), R"({"ev2":"zv_b"})");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StandInLocked,
    ::testing::Values(
        LockedCase{"Collection", {.locked = true}, false, "/org/freedesktop/secrets/collection/login"},
        LockedCase{"CollectionWithoutDefault", {.locked = true, .no_alias = true}, false,
                   "/org/freedesktop/secrets/collection/login"},
        // A second database, locked, beside the default one.
        LockedCase{"SecondCollection", {.locked_vault = true}, false, "/org/freedesktop/secrets/collection/vault"},
        // An item that the user has not allowed this program to read yet.
        LockedCase{"Item", {.confirm_access = true}, true, "/org/freedesktop/secrets/collection/login/1"}),
    [](const ::testing::TestParamInfo<LockedCase>& info) { return std::string(info.param.name); });

// An unlocked store without the item has none, also when no collection is
// the default (as in a fresh keyring), and nothing is asked.
TEST_F(StandInService, UnlockedStoreWithoutTheItemHasNone) {
  ASSERT_TRUE(session_.ready()) << session_.failure();
  ASSERT_TRUE(secrets_.start({.no_alias = true}));
  EXPECT_EQ(shown(item_.read()), "no item");
  PromptScope prompts;
  EXPECT_EQ(item_.ask_to_unlock(prompts), UnlockAsk::NotAsked);
  EXPECT_EQ(secrets_.calls("Service.Unlock"), 0);
}

struct PromptCase {
  const char* name;
  testing::FakeSecretsOptions options;
  bool seeded;
  bool unlock;    // asks to unlock; else writes
  bool allowed;   // the user's answer
  PromptAnswer reported;
  const char* shown_by;  // the call that answered with the prompt
  int calls;             // of it, after a second try in the same scope
};

void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

class StandInPrompt : public StandInService, public ::testing::WithParamInterface<PromptCase> {
 protected:
  // The answers reported, which come on the store's own thread.
  std::vector<PromptAnswer> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  PromptScope scope() {
    PromptScope prompts;
    prompts.answered = [this](PromptAnswer answer) {
      std::lock_guard lock(mutex_);
      answers_.push_back(answer);
    };
    return prompts;
  }
  // Unlocks, or writes; whether it showed a prompt.
  bool call(const PromptCase& c, PromptScope& prompts) {
    if (c.unlock) return item_.ask_to_unlock(prompts) == UnlockAsk::Prompted;
    const WriteResult written = item_.write(R"({"ev2":"zv_b"})", &prompts);
    return !written && written.error() == StoreFailure::Prompted;
  }

 private:
  std::mutex mutex_;
  std::vector<PromptAnswer> answers_;
};

// A prompt that a call returns is shown once and left open: the call returns
// at once, a second try in the same scope shows none, and the user's answer,
// whenever it comes, is reported once. A prompt dismissed by this program is
// not reported; a completed write's value is stored.
TEST_P(StandInPrompt, IsShownOnceAndItsAnswerReported) {
  const PromptCase& c = GetParam();
  ASSERT_TRUE(session_.ready()) << session_.failure();
  if (c.seeded) secrets_.seed(kServiceName, kAccountName, R"({"ev1":"zv_a"})");
  ASSERT_TRUE(secrets_.start(c.options));
  PromptScope prompts = scope();

  ASSERT_TRUE(call(c, prompts)) << secrets_.log();
  EXPECT_EQ(secrets_.calls("Prompt.Prompt"), 1);
  EXPECT_FALSE(call(c, prompts));
  EXPECT_EQ(secrets_.calls("Prompt.Prompt"), 1) << "a second prompt in the same scope";
  EXPECT_EQ(secrets_.calls(c.shown_by), c.calls);
  // A prompt that the second try got back is dismissed by the program.
  EXPECT_EQ(secrets_.calls("Prompt.Dismiss"), c.calls - 1);
  EXPECT_TRUE(answers().empty()) << "reported before the user answered";

  if (c.allowed) {
    secrets_.unlock();
  } else {
    secrets_.dismiss();
  }
  ASSERT_TRUE(testing::wait_until([&] { return !answers().empty(); })) << secrets_.log();
  EXPECT_EQ(answers(), std::vector<PromptAnswer>{c.reported});

  if (c.reported == PromptAnswer::Written) {
    EXPECT_EQ(secrets_.item(), R"({"ev2":"zv_b"})");
  } else if (c.reported == PromptAnswer::Ready) {
    EXPECT_TRUE(item_.write(R"({"ev2":"zv_b"})", nullptr)) << secrets_.log();
    EXPECT_EQ(secrets_.item(), R"({"ev2":"zv_b"})");
  } else {
    EXPECT_EQ(secrets_.item().value_or("none"), c.seeded ? R"({"ev1":"zv_a"})" : "none");
  }
  EXPECT_EQ(answers().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StandInPrompt,
    ::testing::Values(
        PromptCase{"UnlockAllowed", {.locked = true}, true, true, true, PromptAnswer::Ready, "Service.Unlock", 1},
        PromptCase{"UnlockDismissed", {.locked = true}, true, true, false, PromptAnswer::Dismissed, "Service.Unlock",
                   1},
        PromptCase{"AccessAllowed", {.confirm_access = true}, true, true, true, PromptAnswer::Ready,
                   "Service.Unlock", 1},
        // Allowing the write stores it: no second write is needed.
        PromptCase{"WriteAllowed", {.confirm_writes = true}, false, false, true, PromptAnswer::Written,
                   "Collection.CreateItem", 2},
        PromptCase{"WriteDismissed", {.confirm_writes = true}, false, false, false, PromptAnswer::Dismissed,
                   "Collection.CreateItem", 2},
        // No default collection: the service asks the user for a new one.
        PromptCase{"NewCollectionAllowed", {.no_alias = true}, false, false, true, PromptAnswer::Ready,
                   "Service.CreateCollection", 1},
        PromptCase{"NewCollectionDismissed", {.no_alias = true}, false, false, false, PromptAnswer::Dismissed,
                   "Service.CreateCollection", 1}),
    [](const ::testing::TestParamInfo<PromptCase>& info) { return std::string(info.param.name); });

// A prompt left open holds no call: asking returns at once, and the next call
// is not held behind it. Without a display nothing is asked.
TEST_F(StandInService, UnansweredUnlockPromptHoldsNothing) {
  ASSERT_TRUE(session_.ready()) << session_.failure();
  ASSERT_TRUE(secrets_.start({.locked = true}));

  SecretItem headless(kServiceName, kAccountName, std::chrono::milliseconds(3000), false);
  PromptScope prompts;
  EXPECT_EQ(headless.ask_to_unlock(prompts), UnlockAsk::NotAsked);
  EXPECT_EQ(secrets_.calls("Service.Unlock"), 0);

  // Waiting for the answer would take the whole time limit: far beyond the bound.
  SecretItem item(kServiceName, kAccountName, std::chrono::seconds(60), true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(item.ask_to_unlock(prompts), UnlockAsk::Prompted);
  EXPECT_EQ(shown(item.read()), "locked");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20))
      << "waited for the prompt's answer";
  EXPECT_EQ(secrets_.calls("Service.Unlock"), 1);
  EXPECT_EQ(secrets_.calls("Prompt.Prompt"), 1);
}

// The service watch reports what may let a call through now, and not the
// answer to a prompt: one this program dismissed itself, or one the user
// dismissed, is no reason to try again.
TEST_F(StandInService, WatchReportsAnUnlockButNoPromptsAnswer) {
  ASSERT_TRUE(session_.ready()) << session_.failure();
  ASSERT_TRUE(secrets_.start({.locked = true, .confirm_writes = true}));
  int changed = 0;
  platform::SecretServiceWatch watch([&] { ++changed; });
  auto iterate = [] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  };
  ASSERT_TRUE(testing::wait_until([&] {
    iterate();
    return changed == 1;
  })) << "the service already there is reported once";

  std::atomic<int> answers{0};
  PromptScope prompts;
  prompts.answered = [&](PromptAnswer) { ++answers; };
  ASSERT_EQ(item_.ask_to_unlock(prompts), UnlockAsk::Prompted);
  secrets_.dismiss();
  ASSERT_TRUE(testing::wait_until([&] { return answers.load() == 1; }));
  // Unlocked by the user: the collection's two signals come after the
  // prompt's answer, which would have come first.
  secrets_.unlock();
  ASSERT_TRUE(testing::wait_until([&] {
    iterate();
    return changed >= 3;
  }));
  iterate();
  EXPECT_EQ(changed, 3) << "a prompt's answer was reported";

  // A write's prompt that this program dismisses, then one that the user
  // allows: the item it makes is news, the answers are not.
  EXPECT_FALSE(item_.write("{}", nullptr));
  EXPECT_EQ(secrets_.calls("Prompt.Dismiss"), 1);
  PromptScope writes;
  writes.answered = [&](PromptAnswer) { ++answers; };
  ASSERT_FALSE(item_.write("{}", &writes));
  secrets_.unlock();
  ASSERT_TRUE(testing::wait_until([&] {
    iterate();
    return changed >= 4 && answers.load() == 2;
  }));
  iterate();
  EXPECT_EQ(changed, 4) << "a prompt's answer was reported";
}

// A service that goes away takes its prompts with it: the open one is
// reported dismissed, so that a later change may ask again.
TEST_F(StandInService, PromptOfAServiceThatWentIsDismissed) {
  ASSERT_TRUE(session_.ready()) << session_.failure();
  ASSERT_TRUE(secrets_.start({.locked = true}));
  std::atomic<int> dismissed{0};
  PromptScope prompts;
  prompts.answered = [&](PromptAnswer answer) { dismissed += answer == PromptAnswer::Dismissed; };
  ASSERT_EQ(item_.ask_to_unlock(prompts), UnlockAsk::Prompted);
  secrets_.process().stop();
  EXPECT_TRUE(testing::wait_until([&] { return dismissed.load() == 1; }));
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
