// The application window with its web view: the page is served from the
// program's asset table under the app scheme, talks to the host only through
// the "ipc" message handler, and cannot leave the app origin. GTK main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/bridge.h"

namespace zi::platform {

// The page's origin: every asset is served as "zevizar://localhost/<key>".
inline constexpr std::string_view kAppScheme = "zevizar";
inline constexpr std::string_view kAppHost = "localhost";

// True when `uri` has exactly the app scheme and host.
bool is_app_uri(std::string_view uri);

// The content type sent with an asset, by the key's extension
// ("application/octet-stream" for an unknown one).
std::string content_type_of(std::string_view key);

// Where the page's files come from. `fetch` gets the key ("/index.html",
// "/assets/x.js") and gives the bytes or nothing (answered as 404).
struct AssetSource {
  std::function<std::optional<std::vector<std::uint8_t>>(std::string_view key)> fetch;
  std::function<std::string(std::string_view key)> content_type = content_type_of;
};

// The window record. Sizes are logical pixels of the content area.
struct WindowSpec {
  std::string label = "main";
  std::string title;
  std::string url = "index.html";  // an asset path, relative to the app origin
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool resizable = true;
  bool decorations = true;
  bool center = false;
  bool visible = true;
  bool focus = true;
};

class WebWindow {
 public:
  // Creates the window for `app` (which must be registered) and starts loading
  // the page; shows it when `def.visible`.
  WebWindow(GtkApplication* app, const WindowSpec& def, AssetSource assets, CommandHandler handler);
  // Destroys the window; replies still pending answer a page that is gone.
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const { return label_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // Loads `uri` as the host's own navigation, which the origin guard lets
  // through once; the page itself can never leave the app origin.
  void load_uri(const std::string& uri);

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);

  std::string label_;
  CommandHandler handler_;
  std::string host_load_;  // the one URI the host asked for and the guard lets through
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
};

}  // namespace zi::platform
