#include "shell/commands/commands.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "store/statements.h"

namespace zi::commands {

namespace {

using Json = nlohmann::json;

template <class T>
using Arg = Expected<T, std::string>;

constexpr std::string_view kCannotOpenFolder = "That folder can't be opened.";
constexpr std::string_view kConnectFirst = "Connect that event first.";

Answer null_answer() { return Answer(std::string("null")); }

Answer failed(std::string text) { return Answer(unexpected(std::move(text))); }

Answer null_or(Expected<void, std::string> done) {
  return done ? null_answer() : failed(std::move(done).error());
}

// The value under `key`, or nullptr when it is missing; a non-object has no keys.
const Json* find_key(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

Arg<std::string> string_arg(std::string_view command, const Json& args, std::string_view key) {
  const Json* v = find_key(args, key);
  if (!v) return unexpected(invalid_argument_error(command, key, ArgProblem::Missing));
  if (!v->is_string())
    return unexpected(invalid_argument_error(command, key, ArgProblem::WrongType, "a string"));
  return v->get<std::string>();
}

Arg<bool> bool_arg(std::string_view command, const Json& args, std::string_view key) {
  const Json* v = find_key(args, key);
  if (!v) return unexpected(invalid_argument_error(command, key, ArgProblem::Missing));
  if (!v->is_boolean())
    return unexpected(invalid_argument_error(command, key, ArgProblem::WrongType, "a boolean"));
  return v->get<bool>();
}

// A whole number within the signed 64-bit range. A number written with a
// fraction or an exponent (3.0, 3e2) is still accepted when its value is whole.
std::optional<std::int64_t> whole_int64(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // -2^63 is representable; 2^63 is the first value past the range. NaN fails both tests.
    constexpr double kLimit = 9223372036854775808.0;
    if (!(d >= -kLimit && d < kLimit) || std::trunc(d) != d) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

Arg<std::int64_t> int64_arg(std::string_view command, const Json& args, std::string_view key) {
  const Json* v = find_key(args, key);
  if (!v) return unexpected(invalid_argument_error(command, key, ArgProblem::Missing));
  auto n = whole_int64(*v);
  if (!n)
    return unexpected(invalid_argument_error(command, key, ArgProblem::WrongType,
                                             "a whole number within the signed 64-bit range"));
  return *n;
}

// Follows links; a file, a missing path or one that cannot be looked at is no folder.
bool is_folder(const std::string& path) {
  // A NUL would cut the path short in the system call and check another folder.
  if (path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(path), ec) && !ec;
}

// The five commands that run on the caller's thread, each reading its arguments
// in order; the first bad one ends the call.
using SyncCommand = Answer (*)(const App&, const Json&);

Answer run_disconnect(const App& app, const Json& args) {
  auto event_code = string_arg("disconnect", args, "eventCode");
  if (!event_code) return failed(std::move(event_code).error());
  disconnect(app, *event_code);
  return null_answer();
}

Answer run_add_source(const App& app, const Json& args) {
  constexpr std::string_view kName = "add_source";
  auto path = string_arg(kName, args, "path");
  if (!path) return failed(std::move(path).error());
  auto event_code = string_arg(kName, args, "eventCode");
  if (!event_code) return failed(std::move(event_code).error());
  auto kind = string_arg(kName, args, "kind");
  if (!kind) return failed(std::move(kind).error());
  return null_or(add_source(app, *path, *event_code, *kind));
}

Answer run_remove_source(const App& app, const Json& args) {
  auto id = int64_arg("remove_source", args, "id");
  if (!id) return failed(std::move(id).error());
  return null_or(remove_source(app, *id));
}

Answer run_set_paused(const App& app, const Json& args) {
  auto paused = bool_arg("set_paused", args, "paused");
  if (!paused) return failed(std::move(paused).error());
  app.engine->set_paused(*paused);
  return null_answer();
}

Answer run_retry_failed(const App& app, const Json&) {
  auto count = retry_failed(app);
  if (!count) return failed(std::move(count).error());
  return std::to_string(*count);
}

constexpr std::pair<std::string_view, SyncCommand> kSyncCommands[] = {
    {"disconnect", run_disconnect},         {"add_source", run_add_source},
    {"remove_source", run_remove_source},   {"set_paused", run_set_paused},
    {"retry_failed", run_retry_failed},
};

bool has_engine(const std::shared_ptr<App>& app) { return app && app->engine; }

// The whole connect call, run as a task of its own.
asio::awaitable<void> connect_call(std::shared_ptr<App> app, Json args, Reply reply) {
  if (!has_engine(app)) {
    reply(failed(missing_state_error()));
    co_return;
  }
  auto link = string_arg("connect", args, "link");
  if (!link) {
    reply(failed(std::move(link).error()));
    co_return;
  }
  Answer answer = co_await connect(*app, std::move(link).value());
  app->engine->command_answered();
  reply(std::move(answer));
}

}  // namespace

std::string unknown_command_error(std::string_view command) {
  return "The command \"" + std::string(command) + "\" was not found.";
}

std::string invalid_argument_error(std::string_view command, std::string_view key, ArgProblem problem,
                                   std::string_view expected) {
  std::string text = "The argument \"" + std::string(key) + "\" of the command \"" +
                     std::string(command) + "\" ";
  if (problem == ArgProblem::Missing) return text + "is missing.";
  if (expected.empty()) return text + "has the wrong type.";
  return text + "must be " + std::string(expected) + ".";
}

std::string missing_state_error() { return "The application state is not ready yet."; }

bool dispatch_command(std::shared_ptr<App> app, runtime::Runtime& rt, std::string_view name,
                      const nlohmann::json& args, Reply reply) {
  if (name == "connect") {
    // Nobody waits for it: the network request must not hold up the caller.
    rt.spawn(connect_call(std::move(app), args, std::move(reply)));
    return true;
  }
  if (name == "status") {
    if (!has_engine(app)) reply(failed(missing_state_error()));
    // Shared with every status call that arrives while it is made.
    else app->engine->status_async([reply](std::shared_ptr<const StatusAnswer> a) { reply(a->json); });
    return true;
  }
  for (const auto& [command, run] : kSyncCommands) {
    if (command != name) continue;
    if (!has_engine(app)) {
      reply(failed(missing_state_error()));
    } else {
      Answer answer = run(*app, args);
      // Before the answer: a status call made after it must show its effect.
      app->engine->command_answered();
      reply(std::move(answer));
    }
    return true;
  }
  return false;
}

Expected<void, std::string> add_source(const App& app, const std::string& path,
                                       const std::string& event_code, std::string_view kind) {
  // Checked before anything else, and without the store lock.
  if (!is_folder(path)) return unexpected(std::string(kCannotOpenFolder));
  const std::string_view stored_kind = kind == "card" ? "card" : "folder";

  auto connections = app.engine->store()->connections();
  if (!connections) return unexpected(std::move(connections).error().message);
  std::string event_name;
  bool connected = false;
  // A connection whose link was turned off still counts.
  for (const ConnectionRow& row : *connections) {
    if (row.event_code == event_code) {
      event_name = row.event_name;
      connected = true;
      break;
    }
  }
  if (!connected) return unexpected(std::string(kConnectFirst));

  // A second hold: the catalogue may have changed since the read; the upsert
  // stands on its own.
  auto upserted =
      app.engine->store()->execute(sql::source_upsert, {path, event_code, event_name, stored_kind});
  if (!upserted) return unexpected(std::move(upserted).error().message);
  return {};
}

void disconnect(const App& app, const std::string& event_code) {
  app.engine->disconnect(event_code);
  // Written whatever the catalogue did: the token is gone in every case.
  save_tokens(app);
}

Expected<void, std::string> remove_source(const App& app, std::int64_t id) {
  auto forgotten = app.engine->store()->forget_source(id);
  if (!forgotten) return unexpected(std::move(forgotten).error().message);
  return {};
}

Expected<std::uint64_t, std::string> retry_failed(const App& app) {
  auto changed = app.engine->store()->execute(sql::retry_failed);
  if (!changed) return unexpected(std::move(changed).error().message);
  return static_cast<std::uint64_t>(*changed);
}

asio::awaitable<Answer> connect(App app, std::string link) {
  auto connected = co_await app.engine->connect(std::move(link));
  // A refused link changes nothing, so nothing is written.
  if (!connected) co_return failed(std::move(connected).error());
  // Answered once the tokens are written; the worker does not wait meanwhile.
  if (app.tokens) co_await app.tokens->save_and_wait();
  co_return Answer(connection_json(*connected));
}

void save_tokens(const App& app) {
  if (app.tokens) app.tokens->save();
}

}  // namespace zi::commands
