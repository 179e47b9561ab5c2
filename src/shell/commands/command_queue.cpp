#include "shell/commands/command_queue.h"

#include <utility>

namespace zi::shell {

CommandQueue::CommandQueue(runtime::Runtime& rt, std::function<std::shared_ptr<App>()> app)
    : rt_(rt), app_(std::move(app)), serial_(asio::make_strand(rt.executor())) {}

void CommandQueue::submit(std::string command, nlohmann::json args, commands::Reply reply) {
  auto run = [this, command = std::move(command), args = std::move(args), reply = std::move(reply)] {
    if (!commands::dispatch_command(app_(), rt_, command, args, reply))
      reply(unexpected(commands::unknown_command_error(command)));
  };
  if (command == "connect")
    run();  // dispatch hands it to a task of its own at once
  else
    asio::post(serial_, std::move(run));
}

}  // namespace zi::shell
