/*
 * Answers the page's "plugin:" calls. run matches the key against a fixed set and answers through
 * the Reply, either at once or, for dialogs, from the dialog's callback, which holds its own copy
 * of reply. text_arg treats non-object arguments and a missing or non-string member alike as
 * absent.
 */
#include "shell/app/plugins.h"

#include "common/utf8.h"
#include "platform/dialogs/dialogs.h"
#include "shell/commands/commands.h"

namespace zi::shell {

namespace {

// A text member of the arguments, or nothing.
std::optional<std::string> text_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string missing_argument(std::string_view key, std::string_view command) {
  return commands::invalid_argument_error(command, key, commands::ArgProblem::Missing);
}

}  // namespace

std::string refusal_text(std::string_view command) {
  return "The window may not call " + std::string(command) + ".";
}

Plugins::Plugins(const AppContext& context, std::function<GtkWindow*()> parent)
    : context_(context),
      parent_(std::move(parent)),
      autostart_(context.config.identifier, context.config.product_name, platform::program_path()) {}

void Plugins::run(const std::string& key, const nlohmann::json& args, platform::Reply reply) {
  if (key == "plugin:autostart|is_enabled") {
    reply.resolve(autostart_.is_enabled());
  } else if (key == "plugin:autostart|enable" || key == "plugin:autostart|disable") {
    auto done = key == "plugin:autostart|enable" ? autostart_.enable() : autostart_.disable();
    if (done)
      reply.resolve(nullptr);
    else
      reply.reject(done.error());
  } else if (key == "plugin:dialog|message") {
    auto message = text_arg(args, "message");
    if (!message) return reply.reject(missing_argument("message", key));
    // Any buttons value other than exactly "YesNo", or no value, shows a plain message that is
    // answered with null.
    if (text_arg(args, "buttons") == std::optional<std::string>("YesNo")) {
      dialogs::ask_yes_no(parent_(), *message, [reply](bool yes) { reply.resolve(yes); });
    } else {
      dialogs::show_message(parent_(), *message, [reply] { reply.resolve(nullptr); });
    }
  } else if (key == "plugin:dialog|open") {
    const nlohmann::json options =
        args.is_object() && args.contains("options") ? args["options"] : nlohmann::json::object();
    // Only folder choosing is served: options must be an object whose directory is the boolean
    // true. A missing options becomes an empty object and is refused.
    if (!options.is_object() || options.value("directory", false) != true)
      return reply.reject("Only a folder can be chosen here.");
    const std::string title = options.value("title", std::string());
    dialogs::choose_folder(parent_(), title, [reply](std::optional<std::string> path) {
      if (path)
        reply.resolve(lossy_utf8(*path));
      else
        reply.resolve(nullptr);
    });
  } else if (key == "plugin:opener|open_url") {
    auto url = text_arg(args, "url");
    if (!url) return reply.reject(missing_argument("url", key));
    // The address must pass the opener scope in the context before it is opened, and the refusal
    // names the address.
    if (!url_in_opener_scope(context_, *url))
      return reply.reject("Not allowed to open url " + *url);
    if (platform::open_url(*url))
      reply.resolve(nullptr);
    else
      reply.reject("Could not open " + *url);
  } else {
    reply.reject(key + " is not available in this program.");
  }
}

}  // namespace zi::shell
