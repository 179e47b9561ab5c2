// Build-time generator of the application context data: reads manifest/
// (app.json, capabilities/*.json, permissions/*.json), resolves the
// capabilities into command grants, and writes the C++ function
// zi::shell::detail::context_source().
//
//   zi_gen_context OUT.cpp MANIFEST_DIR
//
// Every object is checked for exactly the keys it may have, so a misspelt
// setting stops the build instead of being ignored.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpp_source.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zi::tools::cpp_string;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

json load(const fs::path& path) {
  auto text = zi::tools::read_file(path.string());
  if (!text) throw Failure("cannot read " + path.string());
  try {
    return json::parse(*text);
  } catch (const json::exception& e) {
    throw Failure(path.string() + ": " + e.what());
  }
}

void check_keys(const json& obj, std::initializer_list<const char*> keys, const std::string& where) {
  if (!obj.is_object()) throw Failure(where + ": not an object");
  std::set<std::string> allowed(keys.begin(), keys.end());
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!allowed.count(it.key())) throw Failure(where + ": unknown key \"" + it.key() + "\"");
  }
  for (const char* k : keys) {
    if (!obj.contains(k)) throw Failure(where + ": missing key \"" + k + "\"");
  }
}

const json& field(const json& obj, const char* key, json::value_t type, const std::string& where) {
  const json& v = obj.at(key);
  bool ok = v.type() == type || (type == json::value_t::number_float && v.is_number());
  if (!ok) throw Failure(where + "." + key + ": wrong type");
  return v;
}

std::string str(const json& obj, const char* key, const std::string& where) {
  return cpp_string(field(obj, key, json::value_t::string, where).get<std::string>());
}

std::string opt_str(const json& obj, const char* key, const std::string& where) {
  if (obj.at(key).is_null()) return "std::nullopt";
  return "std::string(" + str(obj, key, where) + ")";
}

std::string boolean(const json& obj, const char* key, const std::string& where) {
  return field(obj, key, json::value_t::boolean, where).get<bool>() ? "true" : "false";
}

std::string number(const json& obj, const char* key, const std::string& where) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", field(obj, key, json::value_t::number_float, where).get<double>());
  std::string s = buf;
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

std::string opt_number(const json& obj, const char* key, const std::string& where) {
  return obj.at(key).is_null() ? "std::nullopt" : number(obj, key, where);
}

std::string string_list(const json& arr, const std::string& where) {
  if (!arr.is_array()) throw Failure(where + ": not an array");
  std::string out = "{";
  for (const auto& v : arr) {
    if (!v.is_string()) throw Failure(where + ": not a text");
    out += cpp_string(v.get<std::string>()) + ", ";
  }
  return out + "}";
}

enum class Kind { Str, OptStr, Bool, Num, OptNum };

struct WindowKey {
  const char* json;
  const char* member;
  Kind kind;
};

const WindowKey kWindowKeys[] = {
    {"label", "label", Kind::Str},
    {"create", "create", Kind::Bool},
    {"url", "url", Kind::Str},
    {"title", "title", Kind::Str},
    {"width", "width", Kind::Num},
    {"height", "height", Kind::Num},
    {"minWidth", "min_width", Kind::OptNum},
    {"minHeight", "min_height", Kind::OptNum},
    {"maxWidth", "max_width", Kind::OptNum},
    {"maxHeight", "max_height", Kind::OptNum},
    {"x", "x", Kind::OptNum},
    {"y", "y", Kind::OptNum},
    {"center", "center", Kind::Bool},
    {"visible", "visible", Kind::Bool},
    {"focus", "focus", Kind::Bool},
    {"resizable", "resizable", Kind::Bool},
    {"maximizable", "maximizable", Kind::Bool},
    {"minimizable", "minimizable", Kind::Bool},
    {"closable", "closable", Kind::Bool},
    {"maximized", "maximized", Kind::Bool},
    {"fullscreen", "fullscreen", Kind::Bool},
    {"decorations", "decorations", Kind::Bool},
    {"transparent", "transparent", Kind::Bool},
    {"shadow", "shadow", Kind::Bool},
    {"theme", "theme", Kind::OptStr},
    {"alwaysOnTop", "always_on_top", Kind::Bool},
    {"contentProtected", "content_protected", Kind::Bool},
    {"dragDropEnabled", "drag_drop_enabled", Kind::Bool},
    {"zoomHotkeysEnabled", "zoom_hotkeys_enabled", Kind::Bool},
    {"incognito", "incognito", Kind::Bool},
    {"userAgent", "user_agent", Kind::OptStr},
};

std::string window_code(const json& w, const std::string& where) {
  std::set<std::string> known;
  for (const auto& k : kWindowKeys) known.insert(k.json);
  for (auto it = w.begin(); it != w.end(); ++it) {
    if (!known.count(it.key())) throw Failure(where + ": unknown key \"" + it.key() + "\"");
  }
  std::string out = "  {\n    WindowConfig w;\n";
  for (const auto& k : kWindowKeys) {
    if (!w.contains(k.json)) throw Failure(where + ": missing key \"" + std::string(k.json) + "\"");
    std::string value;
    switch (k.kind) {
      case Kind::Str: value = str(w, k.json, where); break;
      case Kind::OptStr: value = opt_str(w, k.json, where); break;
      case Kind::Bool: value = boolean(w, k.json, where); break;
      case Kind::Num: value = number(w, k.json, where); break;
      case Kind::OptNum: value = opt_number(w, k.json, where); break;
    }
    out += "    w." + std::string(k.member) + " = " + value + ";\n";
  }
  return out + "    s.config.app.windows.push_back(std::move(w));\n  }\n";
}

std::string config_code(const json& app) {
  const std::string where = "app.json";
  check_keys(app, {"productName", "version", "identifier", "mainBinaryName", "package", "build",
                   "bundle", "app", "plugins"},
             where);
  std::string out;
  auto set = [&](const std::string& lhs, const std::string& rhs) { out += "  " + lhs + " = " + rhs + ";\n"; };
  set("s.config.product_name", str(app, "productName", where));
  set("s.config.version", str(app, "version", where));
  set("s.config.identifier", str(app, "identifier", where));
  set("s.config.main_binary_name", opt_str(app, "mainBinaryName", where));
  set("s.version", str(app, "version", where));

  const json& pkg = app.at("package");
  check_keys(pkg, {"authors", "description", "packageName"}, where + ".package");
  set("s.package.name", str(app, "productName", where));
  set("s.package.authors", str(pkg, "authors", where + ".package"));
  set("s.package.description", str(pkg, "description", where + ".package"));
  set("s.package.package_name", str(pkg, "packageName", where + ".package"));

  const json& build = app.at("build");
  const std::string bw = where + ".build";
  check_keys(build, {"devUrl", "frontendDist", "beforeDevCommand", "beforeBuildCommand", "beforeBundleCommand"}, bw);
  set("s.dev_url", str(build, "devUrl", bw));
  set("s.config.build.frontend_dist", str(build, "frontendDist", bw));
  set("s.config.build.before_dev_command", opt_str(build, "beforeDevCommand", bw));
  set("s.config.build.before_build_command", opt_str(build, "beforeBuildCommand", bw));
  set("s.config.build.before_bundle_command", opt_str(build, "beforeBundleCommand", bw));

  const json& bundle = app.at("bundle");
  check_keys(bundle, {"icon", "minimumSystemVersion"}, where + ".bundle");
  set("s.config.bundle.icons", string_list(bundle.at("icon"), where + ".bundle.icon"));
  set("s.config.bundle.minimum_system_version", str(bundle, "minimumSystemVersion", where + ".bundle"));

  const json& a = app.at("app");
  const std::string aw = where + ".app";
  check_keys(a, {"windows", "trayIcon", "privateWindowApi", "withGlobalApi", "security"}, aw);
  if (!a.at("windows").is_array()) throw Failure(aw + ".windows: not an array");
  for (std::size_t i = 0; i < a.at("windows").size(); ++i) {
    out += window_code(a.at("windows")[i], aw + ".windows[" + std::to_string(i) + "]");
  }
  set("s.config.app.tray_icon_configured", a.at("trayIcon").is_null() ? "false" : "true");
  set("s.config.app.private_window_api", boolean(a, "privateWindowApi", aw));
  set("s.config.app.with_global_api", boolean(a, "withGlobalApi", aw));

  const json& sec = a.at("security");
  const std::string sw = aw + ".security";
  check_keys(sec, {"csp", "devCsp", "headers", "assetProtocol", "pattern", "freezePrototype", "capabilities"}, sw);
  set("s.config.app.security.csp", opt_str(sec, "csp", sw));
  set("s.config.app.security.dev_csp", opt_str(sec, "devCsp", sw));
  if (!sec.at("headers").is_null()) {
    const json& h = sec.at("headers");
    if (!h.is_object()) throw Failure(sw + ".headers: not an object");
    for (auto it = h.begin(); it != h.end(); ++it) {
      if (!it->is_string()) throw Failure(sw + ".headers: not a text");
      out += "  s.config.app.security.headers.emplace_back(" + cpp_string(it.key()) + ", " +
             cpp_string(it->get<std::string>()) + ");\n";
    }
  }
  const json& ap = sec.at("assetProtocol");
  check_keys(ap, {"enable", "scope"}, sw + ".assetProtocol");
  set("s.config.app.security.asset_protocol_enabled", boolean(ap, "enable", sw + ".assetProtocol"));
  set("s.config.app.security.asset_protocol_scope", string_list(ap.at("scope"), sw + ".assetProtocol.scope"));
  if (sec.at("pattern") != "direct") throw Failure(sw + ".pattern: only \"direct\" is supported");
  set("s.config.app.security.pattern", "IsolationPattern::Direct");
  set("s.config.app.security.freeze_prototype", boolean(sec, "freezePrototype", sw));
  set("s.config.app.security.capabilities", string_list(sec.at("capabilities"), sw + ".capabilities"));

  const json& plugins = app.at("plugins");
  if (!plugins.is_object()) throw Failure(where + ".plugins: not an object");
  for (auto it = plugins.begin(); it != plugins.end(); ++it) {
    out += "  s.config.plugins.emplace(" + cpp_string(it.key()) + ", " + cpp_string(it->dump()) + ");\n";
  }
  return out;
}

// ---- permissions ----------------------------------------------------------

struct PermissionSet {
  std::vector<std::string> defaults;  // permission names or other sets ("core:path:default")
  json explicit_permissions;          // name -> {"commands": [...], "scope": {...}}
};

struct Resolved {
  std::map<std::string, std::vector<std::vector<std::string>>> allowed, denied;  // key -> grants
  std::vector<std::string> opener_allow, opener_deny;
};

class Resolver {
 public:
  explicit Resolver(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() != ".json") continue;
      json m = load(entry.path());
      const std::string where = entry.path().filename().string();
      if (m.contains("permissions")) {
        check_keys(m, {"identifier", "default", "permissions"}, where);
      } else {
        check_keys(m, {"identifier", "default"}, where);
      }
      std::string id = field(m, "identifier", json::value_t::string, where).get<std::string>();
      PermissionSet set;
      for (const auto& d : m.at("default")) set.defaults.push_back(d.get<std::string>());
      set.explicit_permissions = m.value("permissions", json::object());
      if (!sets_.emplace(id, std::move(set)).second) throw Failure("permission set " + id + " is defined twice");
    }
  }

  // Adds the grants of one capability.
  void apply(const json& cap, const std::string& where, Resolved& out) {
    check_keys(cap, {"identifier", "windows", "permissions"}, where);
    std::vector<std::string> windows;
    for (const auto& w : cap.at("windows")) windows.push_back(w.get<std::string>());
    if (windows.empty()) throw Failure(where + ": no window");
    std::set<std::string> allowed, denied;
    for (const auto& p : cap.at("permissions")) resolve(p.get<std::string>(), where, allowed, denied, out, 0);
    for (const auto& k : allowed) out.allowed[k].push_back(windows);
    for (const auto& k : denied) out.denied[k].push_back(windows);
  }

 private:
  // "core:window:default" names the default set of "core:window";
  // "dialog:allow-open" one permission of "dialog".
  void resolve(const std::string& ref, const std::string& where, std::set<std::string>& allowed,
               std::set<std::string>& denied, Resolved& out, int depth) {
    if (depth > 8) throw Failure(where + ": permission sets refer to each other in a loop");
    auto colon = ref.rfind(':');
    if (colon == std::string::npos) throw Failure(where + ": \"" + ref + "\" names no permission set");
    std::string id = ref.substr(0, colon), name = ref.substr(colon + 1);
    auto it = sets_.find(id);
    if (it == sets_.end()) throw Failure(where + ": unknown permission set \"" + id + "\"");
    if (name == "default") {
      for (const auto& d : it->second.defaults) {
        resolve(d.find(':') == std::string::npos ? id + ":" + d : d, where, allowed, denied, out, depth + 1);
      }
      return;
    }
    // Command keys name the facility without the "core:" prefix.
    std::string facility = id.rfind("core:", 0) == 0 ? id.substr(5) : id;
    const json& ex = it->second.explicit_permissions;
    if (ex.contains(name)) {
      const json& p = ex.at(name);
      for (const auto& c : p.value("commands", json::array())) {
        allowed.insert("plugin:" + facility + "|" + c.get<std::string>());
      }
      if (p.contains("scope")) {
        if (facility != "opener") throw Failure(where + ": only the opener has a scope");
        for (const auto& e : p.at("scope").value("allow", json::array())) out.opener_allow.push_back(e.at("url").get<std::string>());
        for (const auto& e : p.at("scope").value("deny", json::array())) out.opener_deny.push_back(e.at("url").get<std::string>());
      }
      return;
    }
    // "allow-set-title" allows the command set_title, "deny-set-title" denies it.
    bool allow = name.rfind("allow-", 0) == 0;
    if (!allow && name.rfind("deny-", 0) != 0) throw Failure(where + ": unknown permission \"" + ref + "\"");
    std::string command = name.substr(allow ? 6 : 5);
    for (char& c : command) {
      if (c == '-') c = '_';
    }
    (allow ? allowed : denied).insert("plugin:" + facility + "|" + command);
  }

  std::map<std::string, PermissionSet> sets_;
};

std::string grants_code(const char* member, const std::map<std::string, std::vector<std::vector<std::string>>>& grants) {
  std::string out = "  s." + std::string(member) + " = {\n";
  for (const auto& [key, list] : grants) {
    for (const auto& windows : list) {
      out += "      {" + cpp_string(key) + ", {";
      for (const auto& w : windows) out += cpp_string(w) + ", ";
      out += "}},\n";
    }
  }
  return out + "  };\n";
}

std::string permissions_code(const fs::path& manifest) {
  Resolver resolver(manifest / "permissions");
  Resolved r;
  std::vector<fs::path> caps;
  for (const auto& entry : fs::directory_iterator(manifest / "capabilities")) {
    if (entry.path().extension() == ".json") caps.push_back(entry.path());
  }
  std::sort(caps.begin(), caps.end());
  for (const auto& path : caps) resolver.apply(load(path), path.filename().string(), r);

  std::string out = grants_code("allowed", r.allowed) + grants_code("denied", r.denied);
  out += "  s.opener_allow = " + string_list(r.opener_allow, "opener scope") + ";\n";
  out += "  s.opener_deny = " + string_list(r.opener_deny, "opener scope") + ";\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zi_gen_context OUT.cpp MANIFEST_DIR\n");
    return 2;
  }
  fs::path manifest = argv[2];
  std::string src =
      "// Generated by zi_gen_context from manifest/; do not edit.\n"
      "#include \"shell/context/source.h\"\n\n"
      "namespace zi::shell::detail {\n\n"
      "ContextSource context_source() {\n"
      "  ContextSource s;\n";
  try {
    src += config_code(load(manifest / "app.json"));
    src += permissions_code(manifest);
  } catch (const std::exception& e) {  // Failure, or a JSON value of the wrong kind
    std::fprintf(stderr, "zi_gen_context: %s\n", e.what());
    return 1;
  }
  src += "  return s;\n}\n\n}  // namespace zi::shell::detail\n";
  if (!zi::tools::write_if_changed(argv[1], src)) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
