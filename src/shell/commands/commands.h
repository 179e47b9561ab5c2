// The seven commands that the page calls: their names, arguments and answers.
// Everything here is free of desktop libraries: the shell only carries calls
// and answers between the page and dispatch_command.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/expected.h"
#include "engine/engine.h"
#include "shell/tokens/token_keeper.h"

namespace zi {

// The application state every command receives. Besides the engine it carries
// what keeps the upload tokens in the credential store: the store is a facility
// of the whole process, and keeping it here lets tests give the commands a
// store of their own.
struct App {
  std::shared_ptr<Engine> engine;
  // Null when there is no credential store: tokens are then not written.
  std::shared_ptr<tokens::TokenKeeper> tokens;
};

namespace commands {

// A command's answer: the JSON text of its result, or the error text (plain,
// not yet a JSON string) that the page receives as the failure.
using Answer = Expected<std::string, std::string>;
// Answers one call. Called exactly once per recognised call; for connect it is
// called from a thread of the runtime.
using Reply = std::function<void(Answer)>;

// The shell's standard errors.
std::string unknown_command_error(std::string_view command);
enum class ArgProblem { Missing, WrongType };
// `expected` names the JSON type the key must have ("a string"); used for WrongType.
std::string invalid_argument_error(std::string_view command, std::string_view key, ArgProblem problem,
                                   std::string_view expected = {});
std::string missing_state_error();

// Runs the command `name` with `args` (a JSON object; any other value counts as
// one without keys) and answers through `reply`. `app` is null while the
// application state is not registered yet. Gives false, without answering,
// when no command has that name (exactly, case-sensitive): the caller then
// answers unknown_command_error(name).
//
// connect is handed to a new task on `rt` and answered from there; dispatch
// returns at once. status joins the engine's snapshot rounds and is answered
// from the runtime's blocking pool, possibly after dispatch returns. Every
// other command runs and answers on the calling thread before dispatch returns.
bool dispatch_command(std::shared_ptr<App> app, runtime::Runtime& rt, std::string_view name,
                      const nlohmann::json& args, Reply reply);

// The command bodies. Error texts are for the user or the database's own message.

// Records the folder (or card) as a source of a connected event.
Expected<void, std::string> add_source(const App& app, const std::string& path,
                                       const std::string& event_code, std::string_view kind);
// Forgets the event and writes the remaining tokens out.
void disconnect(const App& app, const std::string& event_code);
// Forgets a source and its queued and failed files.
Expected<void, std::string> remove_source(const App& app, std::int64_t id);
// Puts every failed file back in the queue; the number of files.
Expected<std::uint64_t, std::string> retry_failed(const App& app);
// Connects an event from its link; on success the tokens are written out and the
// answer is the connection's JSON.
asio::awaitable<Answer> connect(App app, std::string link);

// Has the engine's whole token map written to the credential store, on the
// blocking pool behind every earlier write (and not before the stored tokens
// have been read). Returns at once and never fails.
void save_tokens(const App& app);

}  // namespace commands
}  // namespace zi
