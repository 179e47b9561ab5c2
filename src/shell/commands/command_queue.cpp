#include "shell/commands/command_queue.h"

#include <utility>

namespace zi::shell {

CommandQueue::CommandQueue(runtime::Runtime& rt, std::function<std::shared_ptr<App>()> app)
    : rt_(rt), app_(std::move(app)), serial_(asio::make_strand(rt.executor())) {}

void CommandQueue::submit(std::string command, nlohmann::json args, commands::Reply reply) {
  const bool on_its_own = command == "connect" || command == "status";
  auto run = [this, command = std::move(command), args = std::move(args), reply = std::move(reply)] {
    if (!commands::dispatch_command(app_(), rt_, command, args, reply))
      reply(unexpected(commands::unknown_command_error(command)));
  };
  // connect and status go straight to the runtime, where dispatch hands them
  // to a task of their own or to the snapshot rounds; the others wait their
  // turn on the serial executor, never behind a snapshot.
  if (on_its_own)
    asio::post(rt_.executor(), std::move(run));
  else
    asio::post(serial_, std::move(run));
}

}  // namespace zi::shell
