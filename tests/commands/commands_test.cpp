/*
 * Tests the command dispatcher end to end against an Engine that uses a temporary data folder and
 * a fake service. Each call goes through dispatch_command, and its answer arrives through a
 * callback that may run on another thread. Answers are flattened to "ok:<json>" or "error:<text>"
 * so they can be compared as strings. snapshot() joins the status, the token map, the number of
 * credential writes and the number of connect requests, so a test can prove that a refused call
 * changed nothing. SetUp waits for the token keeper to report loaded before any test calls a
 * command.
 */
#include "shell/commands/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json_limit.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "fake_service/fake_service.h"
#include "store/statements.h"

namespace zi::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeService;
using testing::Reply;
using testing::Route;
using testing::TempDir;

// kToken is the last path segment of kLink. The connect tests expect it in the Authorization
// header and in the stored token map.
constexpr const char* kLink = "https://zezevid.com/upload/zv_0123456789abcdefghij";
constexpr const char* kToken = "zv_0123456789abcdefghij";

// A credential store that keeps every value written to it.
class RecordingStore : public CredentialStore {
 public:
  // Every read answers an empty optional, meaning nothing is stored.
  ReadResult read() override { return std::optional<std::string>(); }
  // The prompt scope is ignored. Each value is appended under the lock, because writes can come
  // from a pool thread while the test thread reads them.
  WriteResult write(const std::string& value, PromptScope*) override {
    std::lock_guard lock(mu_);
    writes_.push_back(value);
    return {};
  }
  // It never asks to unlock, so no unlock path is taken in these tests.
  UnlockAsk ask_to_unlock(PromptScope&) override { return UnlockAsk::NotAsked; }
  // Returns a copy, so callers can inspect it while later writes keep arriving.
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  // Mutable so that the const writes() can still lock it.
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// One call's answer, which may arrive on another thread.
class Pending {
 public:
  // Every delivery is counted and the last one is kept, so a test can prove the callback ran
  // exactly once (see the connect test near the end).
  void give(Answer a) {
    std::lock_guard lock(mu_);
    ++answers_;
    answer_.emplace(std::move(a));
  }
  int answers() const {
    std::lock_guard lock(mu_);
    return answers_;
  }
  // Returns a copy taken under the lock, so a late delivery cannot change what the caller holds.
  std::optional<Answer> answer() const {
    std::lock_guard lock(mu_);
    return answer_;
  }

 private:
  mutable std::mutex mu_;
  int answers_ = 0;
  std::optional<Answer> answer_;
};

// An answer as one text for comparisons: "ok:<json>" or "error:<text>".
std::string shown(const std::optional<Answer>& a) {
  // "no answer" appears when the wait in call_with timed out before the callback ran.
  if (!a) return "no answer";
  // The value side holds JSON text and the error side holds plain text, so a command with no
  // result shows as "ok:null".
  return a->has_value() ? "ok:" + a->value() : "error:" + a->error();
}

// The answer that commands without a result give on success.
const std::string kNull = "ok:null";

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The volumes folder must exist first, because it is handed to the engine as its only volume
    // root.
    fs::create_directories(tmp / "volumes");
    Engine::Options options;
    options.volume_roots = {tmp / "volumes"};
    // The engine's data lives under tmp and its service calls go to the fake's base URL. A failure
    // stops SetUp with the engine's own error text.
    auto made = Engine::create(tmp / "data", fake.base_url(), rt, options);
    ASSERT_TRUE(made) << made.error();
    // The App pairs the engine with a token keeper that reads and writes through keys, so every
    // credential write lands in RecordingStore.
    app = std::make_shared<App>(App{made.value(), tokens::TokenKeeper::start(made.value(), keys, rt)});
    // Waits for the keeper to finish loading, so no test races the initial read.
    ASSERT_TRUE(zi::testing::wait_until([&] { return app->tokens->loaded(); }));
    // folder is a real, empty directory, so add_source's folder check passes whenever a test uses
    // it.
    folder = (tmp / "photos").string();
    fs::create_directories(folder);
  }

  Engine& engine() { return *app->engine; }

  // Dispatches a call; the pending answer, or nullptr when the name was declined.
  std::shared_ptr<Pending> start(std::shared_ptr<App> state, std::string_view name, const json& args) {
    // The pending object is shared with the callback, so it stays alive however late the answer
    // comes.
    auto pending = std::make_shared<Pending>();
    // dispatch_command returns false for a name it does not recognise. No answer is expected then,
    // and nullptr tells the caller so.
    if (!dispatch_command(std::move(state), rt, name, args, [pending](Answer a) { pending->give(std::move(a)); }))
      return nullptr;
    return pending;
  }

  // Dispatches a call and waits for its answer.
  std::string call_with(std::shared_ptr<App> state, std::string_view name, const json& args) {
    auto pending = start(std::move(state), name, args);
    // "declined" cannot collide with an answer, since every answer starts with "ok:" or "error:".
    if (!pending) return "declined";
    // On a timeout the test fails, naming the command, and shown() then yields "no answer".
    EXPECT_TRUE(zi::testing::wait_until([&] { return pending->answers() > 0; })) << name;
    return shown(pending->answer());
  }
  // When a test passes no arguments, they default to an empty JSON object.
  std::string call(std::string_view name, const json& args = json::object()) {
    return call_with(app, name, args);
  }

  void connect_event(const std::string& code, const std::string& name) {
    // Writes the connection straight into the store, skipping the connect command and the fake
    // service.
    ASSERT_TRUE(engine().store()->save_connection(Connection{code, name, "Studio", "Link"}));
  }

  void add_file(const std::string& path, const std::string& code, const std::string& status) {
    // Records one file row for the event with the given status. The other columns hold the same
    // values on every call.
    ASSERT_TRUE(engine().store()->add_file(path, 10, 1, std::string(64, 'a'), code, status, ""));
  }

  std::vector<Source> sources() {
    // On a store error the test fails and an empty list is returned, so the callers' size checks
    // still run.
    auto rows = engine().store()->sources();
    EXPECT_TRUE(rows);
    return rows ? rows.value() : std::vector<Source>{};
  }

  // Everything a command could change, as one text.
  std::string snapshot() {
    // Converted to JSON before dumping. nlohmann's object keys are sorted, so equal token maps
    // always produce equal text.
    json tokens = engine().tokens();
    // The credential write count and the connect request count catch commands that wrote or
    // reached the service without changing the status.
    return engine().status().to_json() + tokens.dump() + std::to_string(keys->writes().size()) +
           std::to_string(fake.count(Route::Connect));
  }

  TempDir tmp;
  FakeService fake;
  runtime::Runtime rt{2, 2};
  // Shared with the token keeper made in SetUp, so tests can read every value the keeper wrote.
  std::shared_ptr<RecordingStore> keys = std::make_shared<RecordingStore>();
  // Held through a shared pointer because dispatch_command takes a share of it. Tests pass nullptr
  // in its place to check the missing-state answer.
  std::shared_ptr<App> app;
  std::string folder;
};

// ---- names and the standard errors ----------------------------------------------

TEST_F(CommandsTest, OnlyExactNamesAreRecognised) {
  // Names differ from real ones only by case, spacing, separator or control characters, or are
  // empty. The arguments would satisfy connect and set_paused, so a loose match would show up as a
  // connect request or a pause.
  for (const char* name : {"Status", "STATUS", "status ", " status", "Connect", "connect ",
                           "addSource", "add-source", "retry_failed\n", "set_paused\t", ""}) {
    EXPECT_EQ(call(name, {{"link", kLink}, {"paused", true}}), "declined") << '"' << name << '"';
  }
  EXPECT_EQ(fake.count(Route::Connect), 0u);
  EXPECT_FALSE(engine().paused());
}

TEST_F(CommandsTest, StandardErrorTextsNameWhatWentWrong) {
  // Names in the error texts are wrapped in double quotes, which the BadArgs checks also search
  // for.
  EXPECT_NE(unknown_command_error("Status").find("\"Status\""), std::string::npos);
  const std::string missing = invalid_argument_error("connect", "link", ArgProblem::Missing);
  EXPECT_NE(missing.find("\"link\""), std::string::npos);
  EXPECT_NE(missing.find("\"connect\""), std::string::npos);
  EXPECT_NE(missing.find("missing"), std::string::npos);
  const std::string wrong = invalid_argument_error("set_paused", "paused", ArgProblem::WrongType, "a boolean");
  EXPECT_NE(wrong.find("\"paused\""), std::string::npos);
  EXPECT_NE(wrong.find("\"set_paused\""), std::string::npos);
  // Only the Missing problem may say "missing". The table below relies on the word's presence
  // telling the two problems apart.
  EXPECT_EQ(wrong.find("missing"), std::string::npos);
  EXPECT_FALSE(missing_state_error().empty());
}

TEST_F(CommandsTest, WithoutApplicationStateNothingRuns) {
  connect_event("e1", "Event one");
  const std::string before = snapshot();
  // These arguments hold a valid value for every command, so the only possible reason for the
  // error is the null state.
  const json args = {{"link", kLink}, {"eventCode", "e1"}, {"path", folder},
                     {"kind", "folder"}, {"id", 1},       {"paused", true}};
  for (const char* name :
       {"status", "connect", "disconnect", "add_source", "remove_source", "set_paused", "retry_failed"}) {
    // Every command, including read-only status, answers the same missing-state error.
    EXPECT_EQ(call_with(nullptr, name, args), "error:" + missing_state_error()) << name;
  }
  // An equal snapshot shows that no command touched the engine, the credential store or the
  // service.
  EXPECT_EQ(snapshot(), before);
}

// ---- arguments ------------------------------------------------------------------

struct BadArgs {
  const char* command;
  const char* args;  // JSON text; $DIR stands for an existing folder, $DEEP for arrays nested 1,000,000 deep
  const char* key;   // the key the error must name
  // True when the key is absent or the arguments are not an object at all, false when the key is
  // present with the wrong type. Checked against the word "missing" in the answer.
  bool missing;
};

// Gives each parameterised case a readable name in gtest's output.
void PrintTo(const BadArgs& c, std::ostream* os) { *os << c.command << ' ' << c.args; }

class BadArgsTest : public CommandsTest, public ::testing::WithParamInterface<BadArgs> {};

TEST_P(BadArgsTest, AnswersInvalidArgumentAndChangesNothing) {
  const BadArgs& c = GetParam();
  // Sets up a connected event with a token, a card source and a failed file, so a bad call that
  // still acted would change the snapshot.
  connect_event("e1", "Event one");
  engine().set_tokens({{"e1", kToken}});
  ASSERT_EQ(call("add_source", {{"path", folder}, {"eventCode", "e1"}, {"kind", "card"}}), kNull);
  add_file(folder + "/a.jpg", "e1", "failed");
  const std::string before = snapshot();

  std::string text = c.args;
  // Only the first placeholder is replaced, and each row uses at most one of them.
  if (auto at = text.find("$DIR"); at != std::string::npos) text.replace(at, 4, folder);
  // The result is 2,000,000 characters. The key stays present, so the case must be reported as the
  // wrong type, not as missing.
  if (auto at = text.find("$DEEP"); at != std::string::npos)
    text.replace(at, 5, std::string(1000000, '[') + std::string(1000000, ']'));
  // Read as the bridge reads the page's arguments.
  const std::string got = call(c.command, zi::parse_json_capped(text));

  // Beyond being an error, the answer must quote both the key and the command.
  ASSERT_TRUE(got.starts_with("error:")) << got;
  EXPECT_NE(got.find("\"" + std::string(c.key) + "\""), std::string::npos) << got;
  EXPECT_NE(got.find("\"" + std::string(c.command) + "\""), std::string::npos) << got;
  EXPECT_EQ(got.find("missing") != std::string::npos, c.missing) << got;
  EXPECT_EQ(snapshot(), before);
}

// Keys match case-sensitively, so "Link" and "event_code" count as missing. An argument that is
// not an object counts as missing, and a null value counts as the wrong type. add_source reads
// path, then eventCode, then kind, so {"eventCode": 5} is reported as a missing path.
// remove_source refuses fractions and any value outside the int64 range: 9223372036854775808,
// which is 2^63, is one past the largest int64.
INSTANTIATE_TEST_SUITE_P(
    Table, BadArgsTest,
    ::testing::Values(
        BadArgs{"connect", R"({})", "link", true},
        BadArgs{"connect", R"({"Link": "x"})", "link", true},
        BadArgs{"connect", R"("https://zezevid.com/upload/zv_0123456789abcdefghij")", "link", true},
        BadArgs{"connect", R"({"link": null})", "link", false},
        BadArgs{"connect", R"({"link": 5})", "link", false},
        BadArgs{"connect", R"({"link": ["zv_0123456789abcdefghij"]})", "link", false},
        BadArgs{"connect", R"({"link": $DEEP})", "link", false},
        BadArgs{"disconnect", R"({})", "eventCode", true},
        BadArgs{"disconnect", R"({"event_code": "e1"})", "eventCode", true},
        BadArgs{"disconnect", R"(["e1"])", "eventCode", true},
        BadArgs{"disconnect", R"({"eventCode": null})", "eventCode", false},
        BadArgs{"disconnect", R"({"eventCode": 1})", "eventCode", false},
        BadArgs{"disconnect", R"({"eventCode": {"code": "e1"}})", "eventCode", false},
        BadArgs{"add_source", R"({"eventCode": "e1", "kind": "folder"})", "path", true},
        BadArgs{"add_source", R"({"eventCode": 5})", "path", true},  // read in order
        BadArgs{"add_source", R"({"path": null, "eventCode": "e1", "kind": "folder"})", "path", false},
        BadArgs{"add_source", R"({"path": 1, "eventCode": "e1", "kind": "folder"})", "path", false},
        BadArgs{"add_source", R"({"path": "$DIR", "kind": "folder"})", "eventCode", true},
        BadArgs{"add_source", R"({"path": "$DIR", "eventCode": null, "kind": "folder"})", "eventCode", false},
        BadArgs{"add_source", R"({"path": "$DIR", "eventCode": true, "kind": "folder"})", "eventCode", false},
        BadArgs{"add_source", R"({"path": "$DIR", "eventCode": "e1"})", "kind", true},
        BadArgs{"add_source", R"({"path": "$DIR", "eventCode": "e1", "kind": null})", "kind", false},
        BadArgs{"add_source", R"({"path": "$DIR", "eventCode": "e1", "kind": 0})", "kind", false},
        BadArgs{"remove_source", R"({})", "id", true},
        BadArgs{"remove_source", R"(null)", "id", true},
        BadArgs{"remove_source", R"({"id": null})", "id", false},
        BadArgs{"remove_source", R"({"id": "1"})", "id", false},
        BadArgs{"remove_source", R"({"id": true})", "id", false},
        BadArgs{"remove_source", R"({"id": 1.5})", "id", false},
        BadArgs{"remove_source", R"({"id": -0.25})", "id", false},
        BadArgs{"remove_source", R"({"id": 9223372036854775808})", "id", false},
        BadArgs{"remove_source", R"({"id": 1e19})", "id", false},
        BadArgs{"remove_source", R"({"id": -1e19})", "id", false},
        BadArgs{"remove_source", R"({"id": 9.223372036854775807e18})", "id", false},  // is 2^63
        BadArgs{"set_paused", R"({})", "paused", true},
        BadArgs{"set_paused", R"([true])", "paused", true},
        BadArgs{"set_paused", R"({"paused": null})", "paused", false},
        BadArgs{"set_paused", R"({"paused": "true"})", "paused", false},
        BadArgs{"set_paused", R"({"paused": 1})", "paused", false},
        BadArgs{"set_paused", R"({"paused": $DEEP})", "paused", false}));

// 1, 1.0 and 0.1e1 all equal 1 and remove the source. The int64 extremes, including
// -9.223372036854775808e18 (exactly -2^63), -0.0 and -1 are all accepted as ids but match nothing.
// Every case still answers null.
TEST_F(CommandsTest, IdIsAnyWholeNumberInRange) {
  struct Case {
    const char* args;
    bool removes;  // the source with id 1 goes
  };
  for (const Case& c : {Case{R"({"id": 1})", true}, Case{R"({"id": 1.0})", true},
                        Case{R"({"id": 0.1e1})", true},
                        Case{R"({"id": 9223372036854775807})", false},
                        Case{R"({"id": -9223372036854775808})", false},
                        Case{R"({"id": -9.223372036854775808e18})", false},
                        Case{R"({"id": -0.0})", false}, Case{R"({"id": -1})", false}}) {
    connect_event("e1", "Event one");
    ASSERT_EQ(call("add_source", {{"path", folder}, {"eventCode", "e1"}, {"kind", "folder"}}), kNull);
    ASSERT_EQ(sources().size(), 1u);
    // Each case starts with the source under id 1.
    ASSERT_TRUE(engine().store()->execute("UPDATE sources SET id = 1"));

    EXPECT_EQ(call("remove_source", json::parse(c.args)), kNull) << c.args;
    EXPECT_EQ(sources().empty(), c.removes) << c.args;
    // Clears the row so the next case's add_source starts from an empty table.
    ASSERT_TRUE(engine().store()->execute("DELETE FROM sources"));
  }
}

TEST_F(CommandsTest, OtherKeysAreIgnored) {
  // The extra key and a differently-cased "Paused": false are both ignored, so the flag ends up
  // true.
  EXPECT_EQ(call("set_paused", {{"paused", true}, {"extra", nullptr}, {"Paused", false}}), kNull);
  EXPECT_TRUE(engine().paused());
  EXPECT_EQ(call("set_paused", {{"paused", false}}), kNull);
  EXPECT_FALSE(engine().paused());
}

// ---- status ---------------------------------------------------------------------

TEST_F(CommandsTest, StatusAnswersTheSnapshot) {
  connect_event("e1", "Event one");
  // An array as arguments is accepted, which shows that status ignores its arguments.
  const std::string got = call("status", json::array());
  ASSERT_TRUE(got.starts_with("ok:")) << got;
  // The answer is exactly the engine's status JSON, character for character.
  EXPECT_EQ(got.substr(3), engine().status().to_json());
  EXPECT_EQ(json::parse(got.substr(3))["connections"][0]["event_code"], "e1");
}

// ---- add_source -----------------------------------------------------------------

TEST_F(CommandsTest, AddSourceChecksTheFolderFirst) {
  const fs::path file = zi::testing::write_file(tmp / "file.jpg", 3);
  fs::create_symlink(file, tmp / "link-to-file");
  fs::create_symlink(tmp / "gone", tmp / "dangling");
  // One message covers every kind of unusable path.
  const std::string kCannot = "error:That folder can't be opened.";
  // An event nobody connected: the folder check must answer before the event check.
  for (const std::string& path :
       {file.string(), (tmp / "missing").string(), (tmp / "link-to-file").string(),
        (tmp / "dangling").string(), std::string(), folder + std::string("\0x", 2),
        (file / "sub").string()}) {
    // The paths are a regular file, a missing path, a link to a file, a dangling link, an empty
    // string, a path with an embedded NUL, and a path under a file. "nobody" is not connected, so
    // getting kCannot proves the folder check runs first.
    EXPECT_EQ(call("add_source", {{"path", path}, {"eventCode", "nobody"}, {"kind", "folder"}}), kCannot)
        << path;
  }
  if (::geteuid() != 0) {
    // Root can look into any folder, so only an ordinary user can see this one refused.
    fs::create_directories(tmp / "locked" / "inner");
    // Mode 0 on the parent removes search permission, so the inner folder exists but cannot be
    // reached.
    ASSERT_EQ(::chmod((tmp / "locked").c_str(), 0), 0);
    EXPECT_EQ(call("add_source", {{"path", (tmp / "locked" / "inner").string()},
                                  {"eventCode", "nobody"}, {"kind", "folder"}}),
              kCannot);
  }
  EXPECT_TRUE(sources().empty());
}

TEST_F(CommandsTest, AddSourceNeedsAConnectedEvent) {
  connect_event("e1", "Event one");
  // Event codes must match exactly: case, trailing space and empty all fail.
  for (const char* code : {"e2", "E1", "e1 ", ""}) {
    EXPECT_EQ(call("add_source", {{"path", folder}, {"eventCode", code}, {"kind", "folder"}}),
              "error:Connect that event first.")
        << code;
  }
  EXPECT_TRUE(sources().empty());
}

TEST_F(CommandsTest, AddSourceFollowsALinkToAFolderAndKeepsThePathAsGiven) {
  connect_event("e1", "Event one");
  fs::create_symlink(folder, tmp / "link");
  ASSERT_EQ(call("add_source", {{"path", (tmp / "link").string()}, {"eventCode", "e1"}, {"kind", "folder"}}),
            kNull);
  ASSERT_EQ(sources().size(), 1u);
  // The link is followed for the folder check, but the stored path is the link itself, not its
  // target.
  EXPECT_EQ(sources()[0].path, (tmp / "link").string());
}

TEST_F(CommandsTest, AddSourceStoresCardOnlyForExactlyCard) {
  connect_event("e1", "Event one");
  for (const auto& [kind, stored] : std::vector<std::pair<std::string, std::string>>{
           {"CARD", "folder"}, {"Card", "folder"}, {"", "folder"}, {"card ", "folder"},
           {"cards", "folder"}, {"folder", "folder"}, {"card", "card"}, {"anything", "folder"}}) {
    ASSERT_EQ(call("add_source", {{"path", folder}, {"eventCode", "e1"}, {"kind", kind}}), kNull) << kind;
    // Each iteration uses the same path, so the table keeps a single row that is updated in place.
    ASSERT_EQ(sources().size(), 1u);
    EXPECT_EQ(sources()[0].kind, stored) << '"' << kind << '"';
  }
}

TEST_F(CommandsTest, AddSourceAcceptsAnEventWhoseLinkIsOff) {
  connect_event("e1", "Event one");
  // Marks e1's link as off in the store. The connection row stays, and add_source still finds its
  // event name.
  ASSERT_TRUE(engine().store()->execute(sql::link_off, {"e1"}));
  EXPECT_EQ(call("add_source", {{"path", folder}, {"eventCode", "e1"}, {"kind", "folder"}}), kNull);
  ASSERT_EQ(sources().size(), 1u);
  EXPECT_EQ(sources()[0].event_name, "Event one");
}

TEST_F(CommandsTest, AddSourceAgainRepointsThePath) {
  connect_event("e1", "Event one");
  connect_event("e2", "Event two");
  add_file(folder + "/a.jpg", "e1", "queued");
  ASSERT_EQ(call("add_source", {{"path", folder}, {"eventCode", "e1"}, {"kind", "card"}}), kNull);
  const std::int64_t id = sources().at(0).id;
  // Adding an already-added path re-points it: the id is kept while the event and the kind are
  // replaced.
  ASSERT_EQ(call("add_source", {{"path", folder}, {"eventCode", "e2"}, {"kind", "folder"}}), kNull);

  const auto rows = sources();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, id);
  EXPECT_EQ(rows[0].event_code, "e2");
  EXPECT_EQ(rows[0].event_name, "Event two");
  EXPECT_EQ(rows[0].kind, "folder");
  // The file recorded for the first event keeps it.
  const auto status = json::parse(engine().status().to_json());
  // Files recorded before the re-point keep e1 as their event code.
  EXPECT_EQ(status["recent"][0]["event_code"], "e1");
}

TEST_F(CommandsTest, AddSourceWithATrailingSlashIsAnotherSource) {
  connect_event("e1", "Event one");
  ASSERT_EQ(call("add_source", {{"path", folder}, {"eventCode", "e1"}, {"kind", "folder"}}), kNull);
  // Paths are compared as given, so the trailing slash makes a second row.
  ASSERT_EQ(call("add_source", {{"path", folder + "/"}, {"eventCode", "e1"}, {"kind", "folder"}}), kNull);
  const auto rows = sources();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].path, folder);
  EXPECT_EQ(rows[1].path, folder + "/");
}

TEST_F(CommandsTest, AddSourceAnswersTheDatabaseMessage) {
  connect_event("e1", "Event one");
  // The trigger makes every insert fail, and the answer is the database's message unchanged.
  ASSERT_TRUE(engine().store()->execute(
      "CREATE TRIGGER no_sources BEFORE INSERT ON sources BEGIN SELECT RAISE(ABORT, 'sources are full'); END"));
  EXPECT_EQ(call("add_source", {{"path", folder}, {"eventCode", "e1"}, {"kind", "folder"}}),
            "error:sources are full");
}

// ---- remove_source and retry_failed ---------------------------------------------

TEST_F(CommandsTest, RemoveSourceForgetsItsWaitingFiles) {
  connect_event("e1", "Event one");
  ASSERT_EQ(call("add_source", {{"path", folder}, {"eventCode", "e1"}, {"kind", "folder"}}), kNull);
  add_file(folder + "/queued.jpg", "e1", "queued");
  add_file(folder + "/done.jpg", "e1", "uploaded");
  const std::int64_t id = sources().at(0).id;

  // An id that matches no source still answers null and leaves the queued file alone.
  EXPECT_EQ(call("remove_source", {{"id", id + 1}}), kNull);  // no such source
  EXPECT_EQ(sources().size(), 1u);
  EXPECT_EQ(json::parse(engine().status().to_json())["counts"]["queued"], 1);

  // Removing the source drops its queued file, while the uploaded one is still counted.
  EXPECT_EQ(call("remove_source", {{"id", id}}), kNull);
  EXPECT_TRUE(sources().empty());
  const auto counts = json::parse(engine().status().to_json())["counts"];
  EXPECT_EQ(counts["queued"], 0);
  EXPECT_EQ(counts["uploaded"], 1);
}

TEST_F(CommandsTest, RemoveSourceAnswersTheDatabaseMessage) {
  connect_event("e1", "Event one");
  ASSERT_EQ(call("add_source", {{"path", folder}, {"eventCode", "e1"}, {"kind", "folder"}}), kNull);
  // The trigger blocks the delete, and its message becomes the error text.
  ASSERT_TRUE(engine().store()->execute(
      "CREATE TRIGGER keep BEFORE DELETE ON sources BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  EXPECT_EQ(call("remove_source", {{"id", sources().at(0).id}}), "error:kept");
}

TEST_F(CommandsTest, RetryFailedAnswersHowManyWentBack) {
  // With nothing failed the answer is 0, and arguments are ignored.
  EXPECT_EQ(call("retry_failed"), "ok:0");
  add_file("/p/a.jpg", "e1", "failed");
  add_file("/p/b.jpg", "e2", "failed");
  add_file("/p/c.jpg", "e1", "uploaded");
  // Failed files from both events go back to the queue; the uploaded file is not counted.
  EXPECT_EQ(call("retry_failed", {{"unused", 1}}), "ok:2");
  const auto counts = json::parse(engine().status().to_json())["counts"];
  EXPECT_EQ(counts["queued"], 2);
  EXPECT_EQ(counts["failed"], 0);
  EXPECT_EQ(call("retry_failed"), "ok:0");
}

// ---- set_paused and disconnect --------------------------------------------------

TEST_F(CommandsTest, SetPausedChangesTheFlagAndTheSetting) {
  EXPECT_EQ(call("set_paused", {{"paused", true}}), kNull);
  EXPECT_TRUE(engine().paused());
  // The flag is also stored as the setting "1" or "0", besides the in-memory state.
  EXPECT_EQ(engine().store()->setting("paused"), "1");
  EXPECT_EQ(call("set_paused", {{"paused", false}}), kNull);
  EXPECT_FALSE(engine().paused());
  EXPECT_EQ(engine().store()->setting("paused"), "0");
}

TEST_F(CommandsTest, DisconnectWritesTheRemainingTokens) {
  connect_event("e1", "Event one");
  connect_event("e2", "Event two");
  engine().set_tokens({{"e1", "zv_token_one_aaaaaaaaaa"}, {"e2", "zv_token_two_bbbbbbbbbb"}});
  ASSERT_EQ(call("add_source", {{"path", folder}, {"eventCode", "e1"}, {"kind", "folder"}}), kNull);

  // Disconnect removes the connection, its source and its token, then writes the remaining map.
  EXPECT_EQ(call("disconnect", {{"eventCode", "e1"}}), kNull);
  // Written on the blocking pool after the answer.
  ASSERT_TRUE(zi::testing::wait_until([&] { return !keys->writes().empty(); }));
  EXPECT_EQ(keys->writes(), std::vector<std::string>{R"({"e2":"zv_token_two_bbbbbbbbbb"})"});
  EXPECT_TRUE(sources().empty());
  const auto status = json::parse(engine().status().to_json());
  ASSERT_EQ(status["connections"].size(), 1u);
  EXPECT_EQ(status["connections"][0]["event_code"], "e2");

  // No connection and no token: still answered and still written.
  EXPECT_EQ(call("disconnect", {{"eventCode", "unknown"}}), kNull);
  EXPECT_EQ(call("disconnect", {{"eventCode", "e2"}}), kNull);
  ASSERT_TRUE(zi::testing::wait_until([&] { return keys->writes().size() == 3u; }));
  EXPECT_EQ(keys->writes().back(), "{}");
}

TEST_F(CommandsTest, DisconnectOfAnUnknownEventWritesAnEmptyMap) {
  // The map is written even when no connection or token existed.
  EXPECT_EQ(call("disconnect", {{"eventCode", "nobody"}}), kNull);
  ASSERT_TRUE(zi::testing::wait_until([&] { return !keys->writes().empty(); }));
  EXPECT_EQ(keys->writes(), std::vector<std::string>{"{}"});
}

TEST_F(CommandsTest, WithoutACredentialStoreTokensAreNotWritten) {
  // Without a token keeper nothing is written, yet both commands still answer. Connect still
  // stores "demo" in the engine's own token map.
  app->tokens = nullptr;
  EXPECT_EQ(call("disconnect", {{"eventCode", "nobody"}}), kNull);
  EXPECT_EQ(call("connect", {{"link", kLink}}).substr(0, 3), "ok:");
  EXPECT_EQ(engine().tokens().count("demo"), 1u);
}

// ---- connect --------------------------------------------------------------------

TEST_F(CommandsTest, ConnectAnswersTheConnectionAndWritesTheTokens) {
  // The token that already exists is kept next to the new one, and the map is written once.
  engine().set_tokens({{"old", "zv_old_token_cccccccccc"}});
  EXPECT_EQ(call("connect", {{"link", kLink}}),
            R"(ok:{"event_code":"demo","event_name":"Demo event","studio":"Fake Zezevid","link_name":"Demo link"})");
  const auto writes = keys->writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(json::parse(writes[0]), json({{"old", "zv_old_token_cccccccccc"}, {"demo", kToken}}));
  ASSERT_EQ(fake.count(Route::Connect), 1u);
  // The token taken from the link is sent with the "Connector " prefix.
  EXPECT_EQ(fake.requests(Route::Connect)[0].header("Authorization"), std::string("Connector ") + kToken);
}

TEST_F(CommandsTest, RefusedConnectWritesNothing) {
  struct Case {
    const char* link;
    std::optional<Reply> reply;
    const char* answer;
    std::size_t requests;
  };
  // The cases share one fake, so the request counts add up. The foreign link is refused before any
  // request (0). Each queued reply then uses one request: 401 gives a fixed text, 403 passes the
  // service's message through, and a reply without an event code gives the generic text.
  const Case cases[] = {
      {"https://example.com/", std::nullopt,
       "error:That doesn't look like a Zezevid upload link. Copy it from the event's Upload tab.", 0},
      {kLink, Reply::message(401, "gone"), "error:This event's link was turned off. Ask the host for a new link.", 1},
      {kLink, Reply::message(403, "Not your event."), "error:Not your event.", 2},
      {kLink, Reply::data({{"event", {{"name", "No code"}}}}), "error:Could not connect.", 3},
  };
  for (const Case& c : cases) {
    if (c.reply) fake.push(Route::Connect, *c.reply);
    EXPECT_EQ(call("connect", {{"link", c.link}}), c.answer) << c.answer;
    EXPECT_EQ(fake.count(Route::Connect), c.requests) << c.answer;
  }
  // None of the refusals wrote tokens or stored a connection.
  EXPECT_TRUE(keys->writes().empty());
  EXPECT_TRUE(engine().tokens().empty());
  EXPECT_TRUE(json::parse(engine().status().to_json())["connections"].empty());
}

TEST_F(CommandsTest, ConnectWaitingOnTheServiceDoesNotHoldUpOtherCalls) {
  connect_event("e1", "Event one");
  // A silent reply keeps the connect request open until the fake stops.
  fake.push(Route::Connect, Reply::silent());
  auto connecting = start(app, "connect", {{"link", kLink}});
  ASSERT_TRUE(connecting);
  // Waits until the request has reached the fake, so the calls below run while it is still open.
  ASSERT_TRUE(zi::testing::wait_until([&] { return fake.count(Route::Connect) == 1; }));

  // Status and the commands on the caller's thread answer while the connect
  // request is still out.
  auto status = start(app, "status", json::object());
  ASSERT_TRUE(status);
  ASSERT_TRUE(zi::testing::wait_until([&] { return status->answers() > 0; }));
  EXPECT_TRUE(status->answer()->has_value());
  auto added = start(app, "add_source", {{"path", folder}, {"eventCode", "e1"}, {"kind", "folder"}});
  ASSERT_TRUE(added);
  // Read without waiting: add_source has already answered on the caller's thread when start
  // returns.
  EXPECT_EQ(shown(added->answer()), kNull);
  // The connect is still waiting on the service.
  EXPECT_EQ(connecting->answers(), 0);

  // The service goes away: the connect ends with the no-connection text and writes nothing.
  fake.stop();
  ASSERT_TRUE(zi::testing::wait_until([&] { return connecting->answers() > 0; }));
  EXPECT_EQ(shown(connecting->answer()),
            "error:No connection to Zezevid. Uploads continue when you're back online.");
  // The answer arrives once, and the refused connect leaves the credential store untouched.
  EXPECT_EQ(connecting->answers(), 1);
  EXPECT_TRUE(keys->writes().empty());
}

}  // namespace
}  // namespace zi::commands
