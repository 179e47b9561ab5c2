/*
 * Checks the application context made by build_context: its configuration, package fields, main
 * window, default icon and permission table. command_allowed decides whether a command key may run
 * for a given window label and a local or remote page, and url_in_opener_scope filters URLs by
 * scheme. The parsers for wildcard patterns, semantic versions and URLs are tested with accepted
 * and refused inputs.
 */
#include "shell/context/context.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using zi::shell::AppContext;

// Built once on first use and shared by every test; a failed build is reported with its error
// message.
const AppContext& ctx() {
  static const AppContext c = [] {
    auto built = zi::shell::build_context();
    EXPECT_TRUE(built) << built.error();
    return std::move(built).value();
  }();
  return c;
}

TEST(Context, IdentityPackageAndBuildSettings) {
  const auto& c = ctx().config;
  EXPECT_EQ(c.product_name, "Zevizar Ivovadid");
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.identifier, "com.dunmarch.zezevid.uploader");
  // Unset optionals test false here, as do the build commands and window bounds checked below.
  EXPECT_FALSE(c.main_binary_name);

  const auto& p = ctx().package;
  EXPECT_EQ(p.name, "Zevizar Ivovadid");
  EXPECT_EQ(p.version.major, 0u);
  EXPECT_EQ(p.version.minor, 1u);
  EXPECT_EQ(p.version.patch, 0u);
  EXPECT_EQ(p.version.pre_release, "");
  EXPECT_EQ(p.version.build, "");
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.description, "Uploads photos from a memory card or a folder to a Zezevid event");
  EXPECT_EQ(p.package_name, "zevizar-ivovadid");

  // The dev URL is stored already split by parse_url, so scheme, host, port and path are checked
  // apart.
  EXPECT_EQ(c.build.dev_url.scheme, "http");
  EXPECT_EQ(c.build.dev_url.host, "127.0.0.1");
  EXPECT_EQ(c.build.dev_url.port, 1420);
  EXPECT_EQ(c.build.dev_url.path, "/");
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_FALSE(c.build.before_dev_command || c.build.before_build_command || c.build.before_bundle_command);
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                       "icons/128x128@2x.png", "icons/icon.icns",
                                                       "icons/icon.ico"}));
  EXPECT_EQ(c.bundle.minimum_system_version, "10.13");
}

TEST(Context, NoPolicyNoGlobalApiNoTrayConfiguration) {
  const auto& app = ctx().config.app;
  EXPECT_FALSE(app.security.csp);
  EXPECT_FALSE(app.security.dev_csp);
  EXPECT_TRUE(app.security.headers.empty());
  EXPECT_FALSE(app.security.asset_protocol_enabled);
  EXPECT_TRUE(app.security.asset_protocol_scope.empty());
  EXPECT_EQ(app.security.pattern, zi::shell::IsolationPattern::Direct);
  EXPECT_FALSE(app.security.freeze_prototype);
  EXPECT_TRUE(app.security.capabilities.empty());
  EXPECT_FALSE(app.with_global_api);
  EXPECT_FALSE(app.private_window_api);
  EXPECT_FALSE(app.tray_icon_configured);
  EXPECT_TRUE(ctx().config.plugins.empty());
}

TEST(Context, MainWindowRecord) {
  ASSERT_EQ(ctx().config.app.windows.size(), 1u);
  const auto& w = ctx().config.app.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Zevizar Ivovadid");
  EXPECT_EQ(w.width, 940.0);
  EXPECT_EQ(w.height, 660.0);
  EXPECT_EQ(w.min_width, 780.0);
  EXPECT_EQ(w.min_height, 540.0);
  // Size bounds, position, theme and user agent are expected to be unset optionals.
  EXPECT_FALSE(w.max_width);
  EXPECT_FALSE(w.max_height);
  EXPECT_FALSE(w.x);
  EXPECT_FALSE(w.y);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focus);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_FALSE(w.maximized || w.fullscreen);
  EXPECT_TRUE(w.decorations);
  EXPECT_FALSE(w.transparent);
  EXPECT_TRUE(w.shadow);
  EXPECT_FALSE(w.theme);
  EXPECT_FALSE(w.always_on_top || w.content_protected);
  EXPECT_TRUE(w.drag_drop_enabled);
  EXPECT_FALSE(w.zoom_hotkeys_enabled || w.incognito);
  EXPECT_FALSE(w.user_agent);
}

TEST(Context, CarriesTheDefaultWindowIcon) {
  ASSERT_TRUE(ctx().default_window_icon);
  EXPECT_EQ(ctx().default_window_icon->width, 32u);
  // Compared by address: the context must hold the same pixel buffer as the bundled asset, not
  // merely equal pixels.
  EXPECT_EQ(ctx().default_window_icon->rgba.data(), zi::assets::default_window_icon().rgba.data());
}

// Every granted key has the form plugin:<facility>|<command> and exactly one grant: the window
// labelled main, no webviews, and a local origin; nothing is denied.
TEST(Grants, OneGrantForMainFromTheLocalPageForEach117Keys) {
  const auto& perms = ctx().permissions;
  EXPECT_EQ(perms.allowed.size(), 117u);
  EXPECT_TRUE(perms.denied.empty());
  std::map<std::string, int> per_facility;
  for (const auto& [key, grants] : perms.allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    auto bar = key.find('|');
    ASSERT_NE(bar, std::string::npos) << key;
    // The facility lies between the 7-character "plugin:" and the bar: in "plugin:dialog|open" the
    // bar is at 13, so substr(7, 6) gives "dialog".
    ++per_facility[key.substr(7, bar - 7)];
    ASSERT_EQ(grants.size(), 1u) << key;
    ASSERT_EQ(grants[0].windows.size(), 1u) << key;
    EXPECT_EQ(grants[0].windows[0].text(), "main") << key;
    EXPECT_TRUE(grants[0].webviews.empty()) << key;
    EXPECT_EQ(grants[0].origin, zi::shell::Origin::Local) << key;
  }
  // These counts add up to 117, the total checked above.
  const std::map<std::string, int> expected = {
      {"app", 8},    {"autostart", 3}, {"dialog", 3},     {"event", 4},  {"image", 5},
      {"menu", 22},  {"notification", 17}, {"opener", 2}, {"path", 8},   {"resources", 1},
      {"tray", 12},  {"webview", 4},   {"window", 28}};
  EXPECT_EQ(per_facility, expected);
}

// Each case gives a key, the calling window's label, whether the page is local, and the expected
// answer.
TEST(Grants, CommandChecks) {
  const struct {
    const char* key;
    const char* window;
    bool local;
    bool allowed;
  } cases[] = {
      // What the page calls, from the main window's own page.
      {"plugin:autostart|is_enabled", "main", true, true},
      {"plugin:autostart|enable", "main", true, true},
      {"plugin:autostart|disable", "main", true, true},
      {"plugin:dialog|open", "main", true, true},
      {"plugin:dialog|message", "main", true, true},
      {"plugin:opener|open_url", "main", true, true},
      // The same from another window or from a page that is not ours.
      {"plugin:autostart|enable", "other", true, false},
      {"plugin:opener|open_url", "main2", true, false},
      {"plugin:dialog|open", "Main", true, false},
      {"plugin:autostart|enable", "main", false, false},
      {"plugin:dialog|message", "main", false, false},
      // The dialog facility: message, open and save only.
      {"plugin:dialog|save", "main", true, true},
      {"plugin:dialog|ask", "main", true, false},
      {"plugin:dialog|confirm", "main", true, false},
      // The window set grants queries, not changes.
      {"plugin:window|title", "main", true, true},
      {"plugin:window|internal_toggle_maximize", "main", true, true},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:window|set_position", "main", true, false},
      {"plugin:window|hide", "main", true, false},
      {"plugin:window|show", "main", true, false},
      {"plugin:window|close", "main", true, false},
      // Keys that are not granted, or only look like granted ones.
      {"plugin:autostart|enable ", "main", true, false},
      {"plugin:Autostart|enable", "main", true, false},
      {"plugin:fs|read_file", "main", true, false},
      {"plugin:", "main", true, false},
      {"autostart|enable", "main", true, false},
      // The program's own commands need no grant, but still our own page.
      {"status", "main", true, true},
      {"connect", "main", true, true},
      {"disconnect", "main", true, true},
      {"add_source", "main", true, true},
      {"remove_source", "main", true, true},
      {"set_paused", "main", true, true},
      {"retry_failed", "main", true, true},
      {"status", "main", false, false},
      {"Status", "main", true, false},
      {"delete_everything", "main", true, false},
      {"", "main", true, false},
  };
  // Keys, window labels and command names must match exactly and by case: a trailing space, "Main"
  // or "Status" is refused. Names without the plugin: prefix are the program's own commands,
  // allowed from a local page in main without a grant, and an unknown one is refused.
  for (const auto& c : cases) {
    EXPECT_EQ(zi::shell::command_allowed(ctx(), c.key, c.window, c.local), c.allowed)
        << c.key << " from " << c.window << (c.local ? " (local)" : " (remote)");
  }
}

// Only http, https, mailto and tel URLs are in scope, with the scheme compared as written from the
// first character; http and https also need the "//" after the colon, though nothing has to follow
// it.
TEST(Grants, OpenerScope) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://studio.example.com/events/ab12", true},
      {"https://", true},
      {"http://example.com/a?b=c#d", true},
      {"mailto:someone@example.com", true},
      {"tel:+4412345", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {"ftp://example.com/", false},
      {"HTTPS://example.com/", false},  // schemes are compared as written
      {" https://example.com/", false},
      {"https:example.com", false},
      {"//example.com/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zi::shell::url_in_opener_scope(ctx(), c.url), c.allowed) << c.url;
  }
}

TEST(Parsing, Patterns) {
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"main", "main", true},       {"main", "main2", false},   {"main", "mai", false},
      {"main", "", false},          {"*", "", true},            {"*", "anything", true},
      {"a*b", "ab", true},          {"a*b", "axxb", true},      {"a*b", "axxbx", false},
      {"a*b*c", "abxbc", true},     {"*.js", "x.js.js", true},  {"https://*", "https:/", false},
  };
  for (const auto& c : cases) {
    auto p = zi::shell::Pattern::parse(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
  // An empty pattern does not parse at all.
  EXPECT_FALSE(zi::shell::Pattern::parse(""));
}

TEST(Parsing, Versions) {
  auto v = zi::shell::parse_semver("12.0.3-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 12u);
  EXPECT_EQ(v->minor, 0u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre_release, "rc.1");
  EXPECT_EQ(v->build, "build.5");
  // Refused: fewer or more than three numbers, a leading zero, non-digits, an empty pre-release,
  // build or dot-separated part, a minus sign, a number too large to hold, and leading space.
  for (const char* bad : {"", "0.1", "0.1.0.0", "01.1.0", "a.b.c", "0.1.0-", "0.1.0+", "0.1.0-a..b",
                          "0.1.-1", "99999999999999999999.0.0", " 0.1.0"}) {
    EXPECT_FALSE(zi::shell::parse_semver(bad)) << bad;
  }
}

TEST(Parsing, Urls) {
  auto u = zi::shell::parse_url("https://localhost:8443/a/b?c");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "localhost");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a/b?c");
  // With no port or path given, port is 0 and path is "/".
  auto bare = zi::shell::parse_url("http://127.0.0.1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->port, 0);
  EXPECT_EQ(bare->path, "/");
  // Refused: no scheme, an empty scheme, host or port, port 0 or above 65535, a port that is not a
  // number, and a scheme beginning with a digit.
  for (const char* bad : {"", "127.0.0.1:1420", "://x/", "http://", "http://:1420/", "http://h:0/",
                          "http://h:65536/", "http://h:x/", "1http://h/"}) {
    EXPECT_FALSE(zi::shell::parse_url(bad)) << bad;
  }
}

}  // namespace
