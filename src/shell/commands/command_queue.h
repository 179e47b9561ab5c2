// Where the page's program commands run: `connect` on a task of its own,
// `status` in the engine's snapshot rounds (never behind a snapshot in
// progress for the others), the other five one at a time, in order of arrival,
// on one serial executor of the runtime. The caller (the window's main thread)
// never waits for an engine lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "shell/commands/commands.h"

namespace zi::shell {

class CommandQueue {
 public:
  // `app` gives the application state, null until set-up has registered it.
  CommandQueue(runtime::Runtime& rt, std::function<std::shared_ptr<App>()> app);

  // Returns at once; `reply` gets the answer on a thread of the runtime.
  void submit(std::string command, nlohmann::json args, commands::Reply reply);

 private:
  runtime::Runtime& rt_;
  std::function<std::shared_ptr<App>()> app_;
  asio::strand<asio::any_io_executor> serial_;
};

}  // namespace zi::shell
