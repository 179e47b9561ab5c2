// The application context: everything the shell starts with, fixed when the
// program is built from manifest/ and ui/. Built once at start-up and then
// shared read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/assets.h"
#include "common/expected.h"

namespace zi::shell {

// An absolute URL with an authority, such as "http://127.0.0.1:1420/".
struct Url {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;  // 0 when the URL names none
  std::string path;        // "/" at least
};
Expected<Url, std::string> parse_url(std::string_view text);

// MAJOR.MINOR.PATCH[-PRE][+BUILD]
struct Semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
};
Expected<Semver, std::string> parse_semver(std::string_view text);

// A glob matched against a whole text: "*" stands for any run of characters
// (also none), every other character for itself, case-sensitively.
class Pattern {
 public:
  static Expected<Pattern, std::string> parse(std::string_view text);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  explicit Pattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;  // a path inside the embedded assets
  std::string title;
  double width = 0;
  double height = 0;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  std::optional<std::string> theme;  // none: follow the system
  bool always_on_top = false;
  bool content_protected = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
  std::optional<std::string> user_agent;
};

struct BuildConfig {
  Url dev_url;
  std::string frontend_dist;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::string minimum_system_version;
};

// How the page talks to the shell: directly, with no isolation frame.
enum class IsolationPattern { Direct };

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  std::vector<std::pair<std::string, std::string>> headers;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  IsolationPattern pattern = IsolationPattern::Direct;
  bool freeze_prototype = false;
  std::vector<std::string> capabilities;  // already resolved into the grants
};

struct AppConfig {
  std::vector<WindowConfig> windows;
  bool tray_icon_configured = false;
  bool private_window_api = false;
  bool with_global_api = false;
  SecurityConfig security;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  BuildConfig build;
  BundleConfig bundle;
  AppConfig app;
  std::map<std::string, std::string> plugins;  // no plugin has a configuration
};

struct PackageInfo {
  std::string name;
  Semver version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Where a call may come from: the program's own page from the embedded assets.
enum class Origin { Local };

struct Grant {
  std::vector<Pattern> windows;
  std::vector<Pattern> webviews;
  Origin origin = Origin::Local;
};

struct UrlScope {
  std::vector<Pattern> allow;
  std::vector<Pattern> deny;
};

struct Permissions {
  // Command key ("plugin:<facility>|<command>") to its grants, in byte order.
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  UrlScope opener_scope;
};

struct AppContext {
  Config config;
  PackageInfo package;
  Permissions permissions;
  std::optional<assets::Icon> default_window_icon;
};

// Builds the context from the data generated at build time. Fails only if one
// of the fixed texts (development URL, version, a pattern) does not parse.
Expected<AppContext, std::string> build_context();

// Whether the page may call `key` from the window `window_label`.
// `local_page` is true when the caller is the program's own page.
bool command_allowed(const AppContext& ctx, std::string_view key, std::string_view window_label,
                     bool local_page);

// Whether the opener may open `url`: it must match an allowed entry of the
// opener's scope and no denied one. The scheme is compared as written.
bool url_in_opener_scope(const AppContext& ctx, std::string_view url);

}  // namespace zi::shell
