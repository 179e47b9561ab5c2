// A stand-in Secret Service for tests, serving org.freedesktop.secrets on the
// session bus with just what the program's calls need: one collection "login"
// under the alias "default", at most one item, the "plain" session, and
// prompts that never complete.
//
// It behaves as password managers with a database of their own do: while
// locked, searches list no item at all, secrets and writes are refused with
// org.freedesktop.Secret.Error.IsLocked, and Unlock answers with a prompt.
// SIGUSR1 unlocks it, as a person typing the password would.
//
//   zi-fake-secrets [--folder DIR] [--locked] [--no-alias] [--exit-after SECONDS]
//
// --no-alias leaves "default" unset, as services that show their collections
// under their own names do.
// --exit-after counts from the first call, as a service started on demand
// that stops when idle.
// DIR ($HOME/fake-secrets unless given) is made when missing. DIR/item.json holds the item between runs (so a copy started later by the
// bus finds it), and each call is appended to DIR/calls.log as
// "Interface.Method" and a line break. The bus is the one that started it
// (DBUS_STARTER_ADDRESS), else the session bus.
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace {

constexpr const char* kName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/login";
// Where clients may also reach the collection by its alias.
constexpr const char* kAliasPath = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kItemPath = "/org/freedesktop/secrets/collection/login/1";
constexpr const char* kNoObject = "/";

constexpr const char* kInterfaces = R"xml(<node>
<interface name="org.freedesktop.Secret.Service">
  <method name="OpenSession">
    <arg name="algorithm" type="s" direction="in"/><arg name="input" type="v" direction="in"/>
    <arg name="output" type="v" direction="out"/><arg name="result" type="o" direction="out"/>
  </method>
  <method name="SearchItems">
    <arg name="attributes" type="a{ss}" direction="in"/>
    <arg name="unlocked" type="ao" direction="out"/><arg name="locked" type="ao" direction="out"/>
  </method>
  <method name="Unlock">
    <arg name="objects" type="ao" direction="in"/>
    <arg name="unlocked" type="ao" direction="out"/><arg name="prompt" type="o" direction="out"/>
  </method>
  <method name="GetSecrets">
    <arg name="items" type="ao" direction="in"/><arg name="session" type="o" direction="in"/>
    <arg name="secrets" type="a{o(oayays)}" direction="out"/>
  </method>
  <method name="ReadAlias">
    <arg name="name" type="s" direction="in"/><arg name="collection" type="o" direction="out"/>
  </method>
  <signal name="CollectionChanged"><arg name="collection" type="o"/></signal>
  <property name="Collections" type="ao" access="read"/>
</interface>
<interface name="org.freedesktop.Secret.Collection">
  <method name="CreateItem">
    <arg name="properties" type="a{sv}" direction="in"/><arg name="secret" type="(oayays)" direction="in"/>
    <arg name="replace" type="b" direction="in"/>
    <arg name="item" type="o" direction="out"/><arg name="prompt" type="o" direction="out"/>
  </method>
  <method name="SearchItems">
    <arg name="attributes" type="a{ss}" direction="in"/><arg name="results" type="ao" direction="out"/>
  </method>
  <property name="Items" type="ao" access="read"/>
  <property name="Label" type="s" access="read"/>
  <property name="Locked" type="b" access="read"/>
  <property name="Created" type="t" access="read"/>
  <property name="Modified" type="t" access="read"/>
</interface>
<interface name="org.freedesktop.Secret.Item">
  <method name="GetSecret">
    <arg name="session" type="o" direction="in"/><arg name="secret" type="(oayays)" direction="out"/>
  </method>
  <property name="Locked" type="b" access="read"/>
  <property name="Attributes" type="a{ss}" access="read"/>
  <property name="Label" type="s" access="read"/>
  <property name="Created" type="t" access="read"/>
  <property name="Modified" type="t" access="read"/>
</interface>
<interface name="org.freedesktop.Secret.Session"><method name="Close"/></interface>
<interface name="org.freedesktop.Secret.Prompt">
  <method name="Prompt"><arg name="window_id" type="s" direction="in"/></method>
  <method name="Dismiss"/>
  <signal name="Completed"><arg name="dismissed" type="b"/><arg name="result" type="v"/></signal>
</interface>
</node>)xml";

using Attributes = std::map<std::string, std::string>;

struct Item {
  Attributes attributes;
  std::string label;
  std::string secret;
  std::string content_type;
};

struct Service {
  std::filesystem::path folder;
  bool locked = false;
  bool alias = true;  // "default" names the collection
  std::optional<Item> item;
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  GDBusNodeInfo* info = nullptr;
  guint item_registration = 0;
  int sessions = 0;
  int prompts = 0;
  int status = 0;
  int exit_after = 0;  // seconds from the first call; 0: never
  bool called = false;
};

Service service;

gboolean on_end(gpointer);

void note_call(const std::string& interface, const std::string& method) {
  if (!std::exchange(service.called, true) && service.exit_after > 0)
    g_timeout_add_seconds(static_cast<guint>(service.exit_after), on_end, nullptr);
  std::ofstream(service.folder / "calls.log", std::ios::app)
      << interface.substr(interface.rfind('.') + 1) << "." << method << "\n";
}

void load_item() {
  std::ifstream in(service.folder / "item.json");
  if (!in) return;
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) return;
  service.item = Item{j.value("attributes", Attributes{}), j.value("label", ""), j.value("secret", ""),
                      j.value("content_type", "text/plain")};
}

void save_item() {
  const auto file = service.folder / "item.json";
  if (!service.item) {
    std::filesystem::remove(file);
    return;
  }
  nlohmann::json j{{"attributes", service.item->attributes},
                   {"label", service.item->label},
                   {"secret", service.item->secret},
                   {"content_type", service.item->content_type}};
  const auto part = service.folder / "item.json.part";
  std::ofstream(part) << j.dump();
  std::filesystem::rename(part, file);
}

Attributes attributes_of(GVariant* dict) {
  Attributes out;
  GVariantIter iter;
  g_variant_iter_init(&iter, dict);
  const gchar* key = nullptr;
  const gchar* value = nullptr;
  while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) out[key] = value;
  return out;
}

GVariant* attributes_variant(const Attributes& attributes) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [key, value] : attributes) g_variant_builder_add(&b, "{ss}", key.c_str(), value.c_str());
  return g_variant_builder_end(&b);
}

GVariant* paths(std::initializer_list<const char*> list) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
  for (const char* p : list) g_variant_builder_add(&b, "o", p);
  return g_variant_builder_end(&b);
}

// The item when it is there, the store unlocked and every wanted attribute
// matches: a locked store shows nothing.
bool found(const Attributes& wanted) {
  if (service.locked || !service.item) return false;
  for (const auto& [key, value] : wanted) {
    auto it = service.item->attributes.find(key);
    if (it == service.item->attributes.end() || it->second != value) return false;
  }
  return true;
}

GVariant* secret_variant(const char* session) {
  GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, service.item->secret.data(),
                                              service.item->secret.size(), 1);
  return g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1), value,
                       service.item->content_type.c_str());
}

void register_object(const char* path, const char* interface);

void return_locked(GDBusMethodInvocation* invocation) {
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Secret.Error.IsLocked",
                                             "The collection is locked");
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string m = method;
  note_call(interface, m);
  const std::string iface = interface;
  if (iface == "org.freedesktop.Secret.Service") {
    if (m == "OpenSession") {
      const gchar* algorithm = nullptr;
      g_variant_get(parameters, "(&sv)", &algorithm, nullptr);
      if (std::strcmp(algorithm, "plain") != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                   "Only plain sessions");
        return;
      }
      const std::string session = std::string(kServicePath) + "/session/" + std::to_string(++service.sessions);
      register_object(session.c_str(), "org.freedesktop.Secret.Session");
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(vo)", g_variant_new_string(""), session.c_str()));
    } else if (m == "SearchItems") {
      GVariant* wanted = g_variant_get_child_value(parameters, 0);
      const bool hit = found(attributes_of(wanted));
      g_variant_unref(wanted);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ao@ao)", hit ? paths({kItemPath}) : paths({}), paths({})));
    } else if (m == "Unlock") {
      GVariant* objects = g_variant_get_child_value(parameters, 0);
      if (!service.locked) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao@o)", objects,
                                                                        g_variant_new_object_path(kNoObject)));
        g_variant_unref(objects);
        return;
      }
      g_variant_unref(objects);
      const std::string prompt = std::string(kServicePath) + "/prompt/" + std::to_string(++service.prompts);
      register_object(prompt.c_str(), "org.freedesktop.Secret.Prompt");
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao@o)", paths({}),
                                                                      g_variant_new_object_path(prompt.c_str())));
    } else if (m == "GetSecrets") {
      if (service.locked) return return_locked(invocation);
      const gchar* session = nullptr;
      GVariantIter* items = nullptr;
      g_variant_get(parameters, "(ao&o)", &items, &session);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{o(oayays)}"));
      const gchar* item = nullptr;
      while (g_variant_iter_next(items, "&o", &item))
        if (service.item && std::strcmp(item, kItemPath) == 0)
          g_variant_builder_add(&b, "{o@(oayays)}", item, secret_variant(session));
      g_variant_iter_free(items);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{o(oayays)})", &b));
    } else if (m == "ReadAlias") {
      const gchar* name = nullptr;
      g_variant_get(parameters, "(&s)", &name);
      const bool ours = service.alias && std::strcmp(name, "default") == 0;
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", ours ? kCollectionPath : kNoObject));
    }
  } else if (iface == "org.freedesktop.Secret.Collection") {
    if (m == "CreateItem") {
      if (service.locked) return return_locked(invocation);
      GVariant* properties = g_variant_get_child_value(parameters, 0);
      GVariant* secret = g_variant_get_child_value(parameters, 1);
      Item item;
      if (GVariant* a = g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Attributes",
                                               G_VARIANT_TYPE("a{ss}"))) {
        item.attributes = attributes_of(a);
        g_variant_unref(a);
      }
      const gchar* label = nullptr;
      if (g_variant_lookup(properties, "org.freedesktop.Secret.Item.Label", "&s", &label)) item.label = label;
      GVariant* value = g_variant_get_child_value(secret, 2);
      gsize length = 0;
      const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &length, 1));
      item.secret.assign(bytes != nullptr ? bytes : "", length);
      const gchar* type = nullptr;
      g_variant_get_child(secret, 3, "&s", &type);
      item.content_type = type;
      g_variant_unref(value);
      g_variant_unref(secret);
      g_variant_unref(properties);
      service.item = std::move(item);
      save_item();
      if (service.item_registration == 0) register_object(kItemPath, "org.freedesktop.Secret.Item");
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", kItemPath, kNoObject));
    } else if (m == "SearchItems") {
      GVariant* wanted = g_variant_get_child_value(parameters, 0);
      const bool hit = found(attributes_of(wanted));
      g_variant_unref(wanted);
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(@ao)", hit ? paths({kItemPath}) : paths({})));
    }
  } else if (iface == "org.freedesktop.Secret.Item") {
    if (service.locked) return return_locked(invocation);
    if (!service.item) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Secret.Error.NoSuchObject",
                                                 "No such item");
      return;
    }
    const gchar* session = nullptr;
    g_variant_get(parameters, "(&o)", &session);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@(oayays))", secret_variant(session)));
  } else if (iface == "org.freedesktop.Secret.Session") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (iface == "org.freedesktop.Secret.Prompt") {
    // Shown, and never answered.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* property,
                 GError**, gpointer) {
  const std::string iface = interface;
  const std::string p = property;
  if (iface == "org.freedesktop.Secret.Service") return paths({kCollectionPath});
  if (p == "Locked") return g_variant_new_boolean(service.locked);
  if (p == "Created" || p == "Modified") return g_variant_new_uint64(0);
  if (iface == "org.freedesktop.Secret.Collection") {
    if (p == "Items") return service.item && !service.locked ? paths({kItemPath}) : paths({});
    return g_variant_new_string("Login");
  }
  if (p == "Attributes") return attributes_variant(service.item ? service.item->attributes : Attributes{});
  return g_variant_new_string(service.item ? service.item->label.c_str() : "");
}

const GDBusInterfaceVTable kVTable = {on_call, on_get, nullptr, {}};

void register_object(const char* path, const char* interface) {
  const guint id = g_dbus_connection_register_object(
      service.bus, path, g_dbus_node_info_lookup_interface(service.info, interface), &kVTable, nullptr, nullptr,
      nullptr);
  if (std::strcmp(path, kItemPath) == 0) service.item_registration = id;
}

gboolean on_unlock(gpointer) {
  if (!service.locked) return G_SOURCE_CONTINUE;
  service.locked = false;
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "Locked", g_variant_new_boolean(FALSE));
  g_dbus_connection_emit_signal(service.bus, nullptr, kCollectionPath, "org.freedesktop.DBus.Properties",
                                "PropertiesChanged",
                                g_variant_new("(s@a{sv}@as)", "org.freedesktop.Secret.Collection",
                                              g_variant_builder_end(&changed), g_variant_new_strv(nullptr, 0)),
                                nullptr);
  g_dbus_connection_emit_signal(service.bus, nullptr, kServicePath, "org.freedesktop.Secret.Service",
                                "CollectionChanged", g_variant_new("(o)", kCollectionPath), nullptr);
  return G_SOURCE_CONTINUE;
}

gboolean on_end(gpointer) {
  g_main_loop_quit(service.loop);
  return G_SOURCE_REMOVE;
}

void on_name_lost(GDBusConnection*, const gchar*, gpointer) {
  service.status = 1;
  g_main_loop_quit(service.loop);
}

void on_closed(GDBusConnection*, gboolean, GError*, gpointer) { g_main_loop_quit(service.loop); }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--folder" && i + 1 < argc) service.folder = argv[++i];
    else if (arg == "--locked") service.locked = true;
    else if (arg == "--no-alias") service.alias = false;
    else if (arg == "--exit-after" && i + 1 < argc) service.exit_after = std::atoi(argv[++i]);
  }
  if (service.folder.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return 2;
    service.folder = std::filesystem::path(home) / "fake-secrets";
  }
  std::error_code ignored;
  std::filesystem::create_directories(service.folder, ignored);
  load_item();

  const char* address = std::getenv("DBUS_STARTER_ADDRESS");
  if (address == nullptr) address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) return 2;
  service.bus = g_dbus_connection_new_for_address_sync(
      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (service.bus == nullptr) return 2;
  g_dbus_connection_set_exit_on_close(service.bus, FALSE);
  service.loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(service.bus, "closed", G_CALLBACK(on_closed), nullptr);
  service.info = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
  register_object(kServicePath, "org.freedesktop.Secret.Service");
  register_object(kCollectionPath, "org.freedesktop.Secret.Collection");
  register_object(kAliasPath, "org.freedesktop.Secret.Collection");
  if (service.item) register_object(kItemPath, "org.freedesktop.Secret.Item");

  g_unix_signal_add(SIGUSR1, on_unlock, nullptr);
  g_unix_signal_add(SIGTERM, on_end, nullptr);
  g_bus_own_name_on_connection(service.bus, kName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr, on_name_lost,
                               nullptr, nullptr);
  g_main_loop_run(service.loop);
  g_dbus_connection_flush_sync(service.bus, nullptr, nullptr);
  return service.status;
}
