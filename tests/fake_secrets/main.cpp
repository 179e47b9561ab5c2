// A stand-in Secret Service for tests, serving org.freedesktop.secrets on the
// session bus with just what the program's calls need: one collection "login"
// under the alias "default", at most one item, the "plain" session, and
// prompts that wait for the user.
//
// It behaves as password managers with a database of their own do: while
// locked, searches list no item at all, secrets and writes are refused with
// org.freedesktop.Secret.Error.IsLocked, and Unlock answers with a prompt.
// The "user" answers by signal: SIGUSR1 unlocks everything, as typing the
// password would, and allows every prompt shown; SIGUSR2 dismisses them.
//
//   zi-fake-secrets [--folder DIR] [--locked] [--no-alias] [--locked-vault]
//                   [--confirm-access] [--confirm-writes] [--exit-after SECONDS]
//
// --no-alias leaves "default" unset, as a keyring without a login keyring
// does: CreateCollection with the alias "default" then answers with a
// prompt, whose allowing names "login" the default.
// --locked-vault adds a second collection "vault", locked and listing nothing,
// as a second, locked database of a password manager.
// --confirm-access lists the item among the locked results of a search, and
// refuses its secret, until an Unlock of its path is allowed.
// --confirm-writes answers CreateItem with a prompt; the item is stored once
// it is allowed.
// --exit-after counts from the first call, as a service started on demand
// that stops when idle.
// DIR ($HOME/fake-secrets unless given) is made when missing. DIR/item.json holds the item between runs (so a copy started later by the
// bus finds it), and each call is appended to DIR/calls.log as
// "Interface.Method" and a line break, each object of an Unlock after it as
// "Unlock.object PATH". The bus is the one that started it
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

// The bus name it asks for once every object is registered; with DO_NOT_QUEUE it never waits in
// line, so another owner makes on_name_lost end the process with status 1.
constexpr const char* kName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
// The one real collection. Calls arriving through kAliasPath reach the same handlers with the same
// state, and on_get only tells kVaultPath apart, so the alias reads as "login".
constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/login";
// Registered only with --locked-vault. on_get and CreateItem tell it apart by comparing the object
// path against this string.
constexpr const char* kVaultPath = "/org/freedesktop/secrets/collection/vault";
// Where clients may also reach the collection by its alias.
constexpr const char* kAliasPath = "/org/freedesktop/secrets/aliases/default";
// There is at most one item, so every search hit, GetSecrets key, Items list and Unlock prompt
// result names this one path.
constexpr const char* kItemPath = "/org/freedesktop/secrets/collection/login/1";
// The empty object path that replies carry where no prompt or no collection is meant, such as
// Unlock's prompt when nothing is locked.
constexpr const char* kNoObject = "/";

// Parsed once in main into service.info. register_object looks interfaces up here by name, so a
// method or property must be declared here before on_call or on_get can receive it.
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
  <method name="CreateCollection">
    <arg name="properties" type="a{sv}" direction="in"/><arg name="alias" type="s" direction="in"/>
    <arg name="collection" type="o" direction="out"/><arg name="prompt" type="o" direction="out"/>
  </method>
  <signal name="CollectionCreated"><arg name="collection" type="o"/></signal>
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
  <method name="SetSecret"><arg name="secret" type="(oayays)" direction="in"/></method>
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

// The single item, in memory and in item.json. load_item and save_item map each field to a JSON
// key of the same name.
struct Item {
  Attributes attributes;
  std::string label;
  std::string secret;
  std::string content_type;
};

// What allowing a prompt does.
struct Prompt {
  // Chooses what answer_prompts does when the prompt is allowed: clear the locks, name "login" the
  // default, or store the pending item.
  enum class Kind { Unlock, CreateCollection, CreateItem } kind;
  std::optional<Item> item;  // to store, for CreateItem
  bool shown = false;        // Prompt was called: the user sees it
};

// All of the process's state, kept in one global because every callback is registered with nullptr
// user data. on_call, on_get and the signal handlers read and change it in the one main loop.
struct Service {
  std::filesystem::path folder;
  // While true, found hides the item, CreateItem is refused and the login collection reads Locked.
  // Only unlock_collections clears it.
  bool locked = false;
  bool alias = true;  // "default" names the collection
  bool vault = false;  // the second collection
  // vault is set only by --locked-vault, which also sets this to true. Only unlock_collections
  // clears it.
  bool vault_locked = false;
  bool confirm_access = false;
  // Set when any Unlock prompt is allowed, and nothing clears it again. With confirm_access,
  // item_locked holds until this is true.
  bool access_allowed = false;
  bool confirm_writes = false;
  // Prompts registered on the bus and not yet completed, keyed by object path. answer_prompts and
  // the client's Prompt.Dismiss remove entries.
  std::map<std::string, Prompt> open_prompts;
  std::optional<Item> item;
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  GDBusNodeInfo* info = nullptr;
  // The id of the item object, or 0 until it is registered. store_item checks it so the item path
  // is registered only once.
  guint item_registration = 0;
  // Counters used only to number new session and prompt paths. They are incremented before use, so
  // the first path ends in 1.
  int sessions = 0;
  int prompts = 0;
  // The exit code of main. Only on_name_lost sets it, to 1.
  int status = 0;
  int exit_after = 0;  // seconds from the first call; 0: never
  // Whether any call has been seen, so the --exit-after timer is added once, at the first call.
  // Later calls don't push the deadline back.
  bool called = false;
};

Service service;

// Declared here because note_call adds it as the --exit-after timeout.
gboolean on_end(gpointer);

// Keeps only the interface's last dotted part. "org.freedesktop.Secret.Service" and "Unlock" give
// "Service.Unlock". For "Unlock" as the interface, rfind finds no dot, npos + 1 wraps to 0, and
// the whole word is kept: "Unlock.object /path".
void note_call(const std::string& interface, const std::string& method) {
  // std::exchange returns the old flag and sets it true, so only the first call starts the timer.
  if (!std::exchange(service.called, true) && service.exit_after > 0)
    g_timeout_add_seconds(static_cast<guint>(service.exit_after), on_end, nullptr);
  // The file is opened in append mode and closed again for each call, so each line is written out
  // before the next call and the test's calls() and log() see every call made so far.
  std::ofstream(service.folder / "calls.log", std::ios::app)
      << interface.substr(interface.rfind('.') + 1) << "." << method << "\n";
}

// Leaves service.item empty when the file is missing or isn't a JSON object. Missing fields take
// defaults, and content_type defaults to "text/plain".
void load_item() {
  std::ifstream in(service.folder / "item.json");
  if (!in) return;
  // With no callback and exceptions turned off, bad JSON yields a discarded value rather than
  // throwing. The is_object check then rejects it.
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) return;
  service.item = Item{j.value("attributes", Attributes{}), j.value("label", ""), j.value("secret", ""),
                      j.value("content_type", "text/plain")};
}

// Mirrors service.item to disk, so a copy started later by the bus, and the test's item(), see the
// latest secret. With no item, the file is removed.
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
  // The JSON is written to a side file and renamed over item.json, so readers see either the old
  // file or the whole new one, never a half-written one.
  const auto part = service.folder / "item.json.part";
  std::ofstream(part) << j.dump();
  std::filesystem::rename(part, file);
}

// Copies an a{ss} dictionary into a map. The strings are borrowed with &s and copied on
// assignment, and a repeated key keeps its last value.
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

// Builds an "ao" array. An empty list gives an empty array, which is how searches report no
// results.
GVariant* paths(std::initializer_list<const char*> list) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
  for (const char* p : list) g_variant_builder_add(&b, "o", p);
  return g_variant_builder_end(&b);
}

// The item when it is there, the store unlocked and every wanted attribute
// matches: a locked store shows nothing.
bool found(const Attributes& wanted) {
  // A locked store or no item means no hit. An empty wanted map matches any stored item. Extra
  // attributes on the item don't matter: wanted {service: x} matches item {service: x, account:
  // y}.
  if (service.locked || !service.item) return false;
  for (const auto& [key, value] : wanted) {
    auto it = service.item->attributes.find(key);
    if (it == service.item->attributes.end() || it->second != value) return false;
  }
  return true;
}

// The item is found, but its secret is not given until access is allowed.
bool item_locked() { return service.locked || (service.confirm_access && !service.access_allowed); }

// Builds the (oayays) reply: session path, empty parameters (a plain session uses none), the
// secret's bytes and its content type. Callers must check that service.item is set first.
GVariant* secret_variant(const char* session) {
  GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, service.item->secret.data(),
                                              service.item->secret.size(), 1);
  return g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1), value,
                       service.item->content_type.c_str());
}

// The secret of a (oayays) struct.
void take_secret(GVariant* secret, Item& item) {
  // Child 2 is the value bytes. The length comes from the array, so a secret with zero bytes
  // inside it is kept whole by assign(pointer, length).
  GVariant* value = g_variant_get_child_value(secret, 2);
  gsize length = 0;
  const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &length, 1));
  // An empty array may give a null pointer, so "" stands in and the length of 0 makes the secret
  // empty.
  item.secret.assign(bytes != nullptr ? bytes : "", length);
  const gchar* type = nullptr;
  g_variant_get_child(secret, 3, "&s", &type);
  item.content_type = type;
  g_variant_unref(value);
}

// Declared here because store_item and new_prompt register objects before kVTable, which needs
// on_call and on_get, is defined.
void register_object(const char* path, const char* interface);

// Callers return straight after this, so each invocation gets exactly one answer.
void return_locked(GDBusMethodInvocation* invocation) {
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Secret.Error.IsLocked",
                                             "The collection is locked");
}

// A null destination broadcasts the signal to every listener on the bus.
void emit(const char* path, const char* interface, const char* name, GVariant* parameters) {
  g_dbus_connection_emit_signal(service.bus, nullptr, path, interface, name, parameters, nullptr);
}

void store_item(Item item) {
  service.item = std::move(item);
  save_item();
  if (service.item_registration == 0) register_object(kItemPath, "org.freedesktop.Secret.Item");
  emit(kCollectionPath, "org.freedesktop.Secret.Collection", "ItemCreated", g_variant_new("(o)", kItemPath));
}

// A new prompt, which waits until the "user" answers it.
std::string new_prompt(Prompt prompt) {
  // For example, the third prompt gets ".../prompt/3". Numbers are never reused, even after a
  // prompt completes.
  const std::string path = std::string(kServicePath) + "/prompt/" + std::to_string(++service.prompts);
  register_object(path.c_str(), "org.freedesktop.Secret.Prompt");
  // A new prompt starts with shown false. answer_prompts skips it until the client calls Prompt on
  // it.
  service.open_prompts.emplace(path, std::move(prompt));
  return path;
}

// The emit lambda sends PropertiesChanged with Locked false and CollectionChanged for one
// collection. std::exchange returns the old lock, so a collection that was already unlocked sends
// nothing. on_allow followed by an allowed Unlock prompt therefore signals each collection once.
void unlock_collections() {
  auto changed = [](const char* collection) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "Locked", g_variant_new_boolean(FALSE));
    // The empty string array is the list of invalidated properties.
    emit(collection, "org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(s@a{sv}@as)", "org.freedesktop.Secret.Collection", g_variant_builder_end(&b),
                       g_variant_new_strv(nullptr, 0)));
    emit(kServicePath, "org.freedesktop.Secret.Service", "CollectionChanged", g_variant_new("(o)", collection));
  };
  if (std::exchange(service.locked, false)) changed(kCollectionPath);
  if (std::exchange(service.vault_locked, false)) changed(kVaultPath);
}

// The user answers every prompt shown: allowed, or dismissed.
void answer_prompts(bool allowed) {
  // The iterator is advanced by hand because erase returns the next entry while answered prompts
  // are removed during the walk.
  for (auto it = service.open_prompts.begin(); it != service.open_prompts.end();) {
    if (!it->second.shown) {
      ++it;
      continue;
    }
    // The prompt is moved out and erased before it is acted on, so a Prompt or Dismiss that
    // arrives later gets NoSuchObject.
    Prompt prompt = std::move(it->second);
    const std::string path = it->first;
    it = service.open_prompts.erase(it);
    // A dismissed prompt, or a kind that sets nothing, completes with an empty string as its
    // result.
    GVariant* result = g_variant_new_string("");
    if (allowed) {
      switch (prompt.kind) {
        case Prompt::Kind::Unlock:
          unlock_collections();
          // Allowing any Unlock prompt grants access to the item, whichever objects were named.
          // The result lists the item path even when no item is stored.
          service.access_allowed = true;
          result = paths({kItemPath});
          break;
        case Prompt::Kind::CreateCollection:
          // From now on, ReadAlias("default") and a later CreateCollection find "login".
          service.alias = true;
          emit(kServicePath, "org.freedesktop.Secret.Service", "CollectionCreated",
               g_variant_new("(o)", kCollectionPath));
          result = g_variant_new_object_path(kCollectionPath);
          break;
        case Prompt::Kind::CreateItem:
          // The item is always present for this kind, because only CreateItem builds such a
          // prompt, and it builds it with the item.
          store_item(std::move(*prompt.item));
          result = g_variant_new_object_path(kItemPath);
          break;
      }
    }
    // The dismissed flag is the opposite of allowed. The "v" format wraps the result as given.
    emit(path.c_str(), "org.freedesktop.Secret.Prompt", "Completed", g_variant_new("(bv)", !allowed, result));
  }
}

// One handler serves every registered object. It dispatches by interface and then by method, and
// every call is logged first, including ones that are refused. path tells the collections and
// prompts apart.
void on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string m = method;
  note_call(interface, m);
  const std::string iface = interface;
  if (iface == "org.freedesktop.Secret.Service") {
    if (m == "OpenSession") {
      const gchar* algorithm = nullptr;
      // The input variant is skipped. Any algorithm other than "plain" gets NotSupported, so only
      // unencrypted sessions open.
      g_variant_get(parameters, "(&sv)", &algorithm, nullptr);
      if (std::strcmp(algorithm, "plain") != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                   "Only plain sessions");
        return;
      }
      // Each session gets a new path. The output is an empty string because a plain session
      // exchanges no key.
      const std::string session = std::string(kServicePath) + "/session/" + std::to_string(++service.sessions);
      register_object(session.c_str(), "org.freedesktop.Secret.Session");
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(vo)", g_variant_new_string(""), session.c_str()));
    } else if (m == "SearchItems") {
      GVariant* wanted = g_variant_get_child_value(parameters, 0);
      const bool hit = found(attributes_of(wanted));
      g_variant_unref(wanted);
      // The result sets are exclusive. A locked store gives two empty lists, because found is
      // false. With --confirm-access before an Unlock is allowed, the item appears only in the
      // second, "locked" list.
      const bool locked = hit && item_locked();
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ao@ao)", hit && !locked ? paths({kItemPath}) : paths({}),
                                    locked ? paths({kItemPath}) : paths({})));
    } else if (m == "Unlock") {
      GVariantIter* objects = nullptr;
      g_variant_get(parameters, "(ao)", &objects);
      const gchar* object = nullptr;
      while (g_variant_iter_next(objects, "&o", &object)) note_call("Unlock", std::string("object ") + object);
      g_variant_iter_free(objects);
      // With nothing locked, the requested objects are echoed back as unlocked with no prompt. Any
      // lock at all, including only the vault's, makes every Unlock answer with a prompt instead.
      if (!service.locked && !service.vault_locked && !item_locked()) {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ao@o)", g_variant_get_child_value(parameters, 0),
                                      g_variant_new_object_path(kNoObject)));
        return;
      }
      // The unlocked list is empty. Nothing changes until the prompt is allowed.
      const std::string prompt = new_prompt({Prompt::Kind::Unlock, std::nullopt});
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao@o)", paths({}),
                                                                      g_variant_new_object_path(prompt.c_str())));
    } else if (m == "GetSecrets") {
      // Checked before the arguments are read, so a locked store refuses even a request for no
      // items.
      if (item_locked()) return return_locked(invocation);
      const gchar* session = nullptr;
      GVariantIter* items = nullptr;
      g_variant_get(parameters, "(ao&o)", &items, &session);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{o(oayays)}"));
      const gchar* item = nullptr;
      // Only kItemPath gets an entry. Other paths are skipped, so the reply map may be empty.
      while (g_variant_iter_next(items, "&o", &item))
        if (service.item && std::strcmp(item, kItemPath) == 0)
          g_variant_builder_add(&b, "{o@(oayays)}", item, secret_variant(session));
      g_variant_iter_free(items);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{o(oayays)})", &b));
    } else if (m == "ReadAlias") {
      const gchar* name = nullptr;
      g_variant_get(parameters, "(&s)", &name);
      // Only the name "default", and only while alias is set, maps to "login". Every other name
      // gets "/".
      const bool ours = service.alias && std::strcmp(name, "default") == 0;
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", ours ? kCollectionPath : kNoObject));
    } else if (m == "CreateCollection") {
      // With the alias set, this returns the existing login collection with no prompt, whatever
      // alias or properties were asked for.
      if (service.alias) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", kCollectionPath, kNoObject));
        return;
      }
      // Without the alias, the collection comes back as "/" and the client must run the prompt.
      // The collection path arrives in Completed.
      const std::string prompt = new_prompt({Prompt::Kind::CreateCollection, std::nullopt});
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", kNoObject, prompt.c_str()));
    }
  } else if (iface == "org.freedesktop.Secret.Collection") {
    if (m == "CreateItem") {
      // Writes addressed to the vault are refused in every state. Writes through the alias path go
      // to "login". confirm_access doesn't block writes.
      if (service.locked || std::strcmp(path, kVaultPath) == 0) return return_locked(invocation);
      GVariant* properties = g_variant_get_child_value(parameters, 0);
      GVariant* secret = g_variant_get_child_value(parameters, 1);
      Item item;
      // Attributes and label are optional and stay empty when missing. The replace argument isn't
      // read: storing always replaces the single item.
      if (GVariant* a = g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Attributes",
                                               G_VARIANT_TYPE("a{ss}"))) {
        item.attributes = attributes_of(a);
        g_variant_unref(a);
      }
      const gchar* label = nullptr;
      if (g_variant_lookup(properties, "org.freedesktop.Secret.Item.Label", "&s", &label)) item.label = label;
      take_secret(secret, item);
      g_variant_unref(secret);
      g_variant_unref(properties);
      // The item waits inside the prompt and is neither kept nor saved until the prompt is
      // allowed. A dismissed prompt drops it.
      if (service.confirm_writes) {
        const std::string prompt = new_prompt({Prompt::Kind::CreateItem, std::move(item)});
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", kNoObject, prompt.c_str()));
        return;
      }
      store_item(std::move(item));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", kItemPath, kNoObject));
    } else if (m == "SearchItems") {
      // Unlike the Service search, this has no locked list: a hit is returned even while
      // item_locked holds.
      GVariant* wanted = g_variant_get_child_value(parameters, 0);
      const bool hit = found(attributes_of(wanted));
      g_variant_unref(wanted);
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(@ao)", hit ? paths({kItemPath}) : paths({})));
    }
  } else if (iface == "org.freedesktop.Secret.Item") {
    // Both Item methods are refused while the item is locked, before its existence is checked.
    if (item_locked()) return return_locked(invocation);
    if (!service.item) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Secret.Error.NoSuchObject",
                                                 "No such item");
      return;
    }
    // The secret and content type are replaced while attributes and label are kept. The item is
    // saved, ItemChanged is emitted, and the reply carries no value.
    if (m == "SetSecret") {
      GVariant* secret = g_variant_get_child_value(parameters, 0);
      take_secret(secret, *service.item);
      g_variant_unref(secret);
      save_item();
      emit(kCollectionPath, "org.freedesktop.Secret.Collection", "ItemChanged", g_variant_new("(o)", kItemPath));
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    // GetSecret is the only other Item method.
    const gchar* session = nullptr;
    g_variant_get(parameters, "(&o)", &session);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@(oayays))", secret_variant(session)));
  } else if (iface == "org.freedesktop.Secret.Session") {
    // Close only replies. The session object stays registered.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (iface == "org.freedesktop.Secret.Prompt") {
    // An unknown path here means the prompt has already completed.
    auto it = service.open_prompts.find(path);
    if (it == service.open_prompts.end()) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Secret.Error.NoSuchObject",
                                                 "No such prompt");
      return;
    }
    // The reply is queued before any Completed signal, so a client sees the method return before
    // the prompt completes.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (m == "Prompt") {
      it->second.shown = true;  // and left open until answered
    } else {
      // Dismissed by the client: reported as a service does.
      service.open_prompts.erase(it);
      emit(path, "org.freedesktop.Secret.Prompt", "Completed", g_variant_new("(bv)", TRUE, g_variant_new_string("")));
    }
  }
}

// Serves every readable property. A Service object has only Collections, so any Service property
// returns the collection list.
GVariant* on_get(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface, const gchar* property,
                 GError**, gpointer) {
  const std::string iface = interface;
  const std::string p = property;
  const bool vault = std::strcmp(path, kVaultPath) == 0;
  if (iface == "org.freedesktop.Secret.Service")
    return service.vault ? paths({kCollectionPath, kVaultPath}) : paths({kCollectionPath});
  // Checked before the interface, so collections and the item both read timestamps of 0.
  if (p == "Created" || p == "Modified") return g_variant_new_uint64(0);
  if (iface == "org.freedesktop.Secret.Collection") {
    if (p == "Locked") return g_variant_new_boolean(vault ? service.vault_locked : service.locked);
    // The vault never lists items. "login" lists the item only while unlocked, and confirm_access
    // doesn't hide it here.
    if (p == "Items") return service.item && !service.locked && !vault ? paths({kItemPath}) : paths({});
    return g_variant_new_string(vault ? "Vault" : "Login");
  }
  // With --confirm-access, the item reads Locked true until an Unlock prompt is allowed, even
  // while the store is unlocked.
  if (p == "Locked") return g_variant_new_boolean(item_locked());
  if (p == "Attributes") return attributes_variant(service.item ? service.item->attributes : Attributes{});
  return g_variant_new_string(service.item ? service.item->label.c_str() : "");
}

// The same table serves every object. With no setter, every property is read-only.
const GDBusInterfaceVTable kVTable = {on_call, on_get, nullptr, {}};

// Only the item's registration id is kept, so store_item can tell whether the item object exists
// yet.
void register_object(const char* path, const char* interface) {
  const guint id = g_dbus_connection_register_object(
      service.bus, path, g_dbus_node_info_lookup_interface(service.info, interface), &kVTable, nullptr, nullptr,
      nullptr);
  if (std::strcmp(path, kItemPath) == 0) service.item_registration = id;
}

// SIGUSR1: the user unlocks the store, and allows every prompt shown.
gboolean on_allow(gpointer) {
  // The locks are cleared first, so CollectionChanged goes out before the prompts' Completed
  // signals. G_SOURCE_CONTINUE keeps the handler for later signals.
  unlock_collections();
  answer_prompts(true);
  return G_SOURCE_CONTINUE;
}

// SIGUSR2: the user dismisses every prompt shown.
gboolean on_dismiss(gpointer) {
  // Leaves the locks as they are: only shown prompts complete, as dismissed.
  answer_prompts(false);
  return G_SOURCE_CONTINUE;
}

// Runs on SIGTERM and on the --exit-after timeout. G_SOURCE_REMOVE stops the timer from firing
// again.
gboolean on_end(gpointer) {
  g_main_loop_quit(service.loop);
  return G_SOURCE_REMOVE;
}

// With DO_NOT_QUEUE, this also runs when the name is already owned at startup, so a second copy
// exits with 1.
void on_name_lost(GDBusConnection*, const gchar*, gpointer) {
  service.status = 1;
  g_main_loop_quit(service.loop);
}

// A closed bus ends the loop with status 0.
void on_closed(GDBusConnection*, gboolean, GError*, gpointer) { g_main_loop_quit(service.loop); }

}  // namespace

int main(int argc, char** argv) {
  // Unknown arguments are ignored, as is an option whose value is missing. A non-number after
  // --exit-after gives 0, meaning it runs until stopped.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--folder" && i + 1 < argc) service.folder = argv[++i];
    else if (arg == "--locked") service.locked = true;
    else if (arg == "--no-alias") service.alias = false;
    else if (arg == "--locked-vault") service.vault = service.vault_locked = true;
    else if (arg == "--confirm-access") service.confirm_access = true;
    else if (arg == "--confirm-writes") service.confirm_writes = true;
    else if (arg == "--exit-after" && i + 1 < argc) service.exit_after = std::atoi(argv[++i]);
  }
  // Setup failures exit with 2, distinct from 1 for a lost name.
  if (service.folder.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return 2;
    service.folder = std::filesystem::path(home) / "fake-secrets";
  }
  std::error_code ignored;
  // Errors go into ignored rather than being thrown.
  std::filesystem::create_directories(service.folder, ignored);
  // The item is loaded before objects are registered, so an item left by an earlier run gets its
  // object at startup.
  load_item();

  // A copy started by the bus must serve the bus that started it.
  const char* address = std::getenv("DBUS_STARTER_ADDRESS");
  if (address == nullptr) address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) return 2;
  // MESSAGE_BUS_CONNECTION makes the connection register with the bus before returning, so the
  // name can then be requested.
  service.bus = g_dbus_connection_new_for_address_sync(
      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (service.bus == nullptr) return 2;
  // A closed connection then ends the loop through on_closed instead of exiting the process.
  g_dbus_connection_set_exit_on_close(service.bus, FALSE);
  service.loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(service.bus, "closed", G_CALLBACK(on_closed), nullptr);
  service.info = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
  // Every object is registered before the name is owned, so a client that sees the name owned, as
  // the test's start() waits for, can call them at once.
  register_object(kServicePath, "org.freedesktop.Secret.Service");
  register_object(kCollectionPath, "org.freedesktop.Secret.Collection");
  // The alias path serves the same Collection interface, so calls through it act on "login".
  register_object(kAliasPath, "org.freedesktop.Secret.Collection");
  if (service.vault) register_object(kVaultPath, "org.freedesktop.Secret.Collection");
  if (service.item) register_object(kItemPath, "org.freedesktop.Secret.Item");

  // g_unix_signal_add runs these handlers in the main loop, not in signal context, so they may
  // change service and emit signals.
  g_unix_signal_add(SIGUSR1, on_allow, nullptr);
  g_unix_signal_add(SIGUSR2, on_dismiss, nullptr);
  g_unix_signal_add(SIGTERM, on_end, nullptr);
  g_bus_own_name_on_connection(service.bus, kName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr, on_name_lost,
                               nullptr, nullptr);
  g_main_loop_run(service.loop);
  // Flushes replies and signals queued before the loop quit, so they reach the bus before the
  // process exits.
  g_dbus_connection_flush_sync(service.bus, nullptr, nullptr);
  return service.status;
}
