// A command backend for the web view tests: it records every call, refuses
// calls that do not come from the app's own page in window "main", routes the
// dialog commands to the native dialogs and keeps what the page reports.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialogs/dialogs.h"
#include "platform/webview/web_window.h"

namespace zi::testing {

class FakeBackend {
 public:
  struct Call {
    platform::CallContext ctx;
    std::string cmd;
    nlohmann::json args;
  };

  GtkWindow* parent = nullptr;  // the dialogs' parent, set once the window exists
  std::vector<Call> calls;
  std::vector<Call> refused;
  std::map<std::string, nlohmann::json> reports;  // "report" {name, value}
  // Commands of one test; an unknown command is rejected.
  std::map<std::string, std::function<void(const nlohmann::json& args, platform::Reply reply)>> commands;

  platform::CommandHandler handler() {
    return [this](const platform::CallContext& ctx, std::string cmd, nlohmann::json args,
                  platform::Reply reply) { handle(ctx, std::move(cmd), std::move(args), std::move(reply)); };
  }

  bool has_report(const std::string& name) const { return reports.count(name) != 0; }

 private:
  void handle(const platform::CallContext& ctx, std::string cmd, nlohmann::json args, platform::Reply reply) {
    Call call{ctx, cmd, args};
    if (!ctx.local_page || ctx.window_label != "main") {
      refused.push_back(std::move(call));
      reply.reject("Not allowed.");
      return;
    }
    calls.push_back(std::move(call));
    if (cmd == "report") {
      reports[args.value("name", "")] = args.value("value", nlohmann::json());
      reply.resolve(nullptr);
    } else if (cmd == "plugin:dialog|message") {
      std::string text = args.value("message", "");
      if (args.value("buttons", "") == "YesNo")
        dialogs::ask_yes_no(parent, text, [reply](bool yes) { reply.resolve(yes); });
      else
        dialogs::show_message(parent, text, [reply] { reply.resolve(nullptr); });
    } else if (cmd == "plugin:dialog|open") {
      std::string title = args.value("options", nlohmann::json::object()).value("title", "");
      dialogs::choose_folder(parent, title, [reply](std::optional<std::string> path) {
        reply.resolve(path ? nlohmann::ordered_json(*path) : nlohmann::ordered_json());
      });
    } else if (auto it = commands.find(cmd); it != commands.end()) {
      it->second(args, reply);
    } else {
      reply.reject("Unknown command.");
    }
  }
};

}  // namespace zi::testing
