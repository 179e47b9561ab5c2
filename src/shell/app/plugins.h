// The shell facilities that the page calls by "plugin:" key: start at login,
// the folder chooser, the message dialogs and opening a web address. Every call
// has passed the grant check before it gets here. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/desktop/desktop.h"
#include "platform/webview/bridge.h"
#include "shell/context/context.h"

namespace zi::shell {

// The standard answer to a call that the page may not make.
std::string refusal_text(std::string_view command);

class Plugins {
 public:
  Plugins(const AppContext& context, std::function<GtkWindow*()> parent);

  void run(const std::string& key, const nlohmann::json& args, platform::Reply reply);

 private:
  const AppContext& context_;
  std::function<GtkWindow*()> parent_;
  platform::Autostart autostart_;
};

}  // namespace zi::shell
