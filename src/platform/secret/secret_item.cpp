#include "platform/secret/secret_item.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

namespace zi::platform {

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kNoObject = "/";  // the Secret Service's "no such object" path

// The item's attributes. No schema is given, as secret-tool gives none: a
// schema would add an "xdg:schema" attribute, and an item seeded by hand would
// then sit beside ours instead of being replaced by it.
GHashTable* item_attributes(const std::string& service, const std::string& account) {
  // Own copies: libsecret may keep the table beyond the call.
  GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attributes, g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(attributes, g_strdup("account"), g_strdup(account.c_str()));
  return attributes;
}

// State shared by the waiting caller and the completion callback. Both hold a
// reference; a call abandoned at its deadline keeps the callback's reference,
// so a late completion can never touch freed memory.
struct Pending {
  int refs = 2;
  GAsyncResult* result = nullptr;

  void release() {
    if (--refs > 0) return;
    if (result != nullptr) g_object_unref(result);
    delete this;
  }
};

void on_finished(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  pending->result = G_ASYNC_RESULT(g_object_ref(result));
  pending->release();
}

gboolean on_deadline(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// Iterates `context` until `pending` has its result or `ms` milliseconds pass.
void iterate_until(GMainContext* context, const Pending& pending, guint ms) {
  bool expired = false;
  GSource* timer = g_timeout_source_new(ms);
  g_source_set_callback(timer, on_deadline, &expired, nullptr);
  g_source_attach(timer, context);
  while (pending.result == nullptr && !expired) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
}

using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

// Runs one asynchronous libsecret call on a private main context of this
// thread and gives its result (a new reference), or null when it did not finish
// within `limit`. Past the limit the call is cancelled; one that still does not
// report back shortly after is left behind on its context, which nobody
// iterates again.
GAsyncResult* run_bounded(std::chrono::milliseconds limit, const Start& start) {
  constexpr guint kGraceMs = 500;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  auto* pending = new Pending;

  start(cancellable, on_finished, pending);
  iterate_until(context, *pending, static_cast<guint>(limit.count()));
  if (pending->result == nullptr) {
    g_cancellable_cancel(cancellable);
    iterate_until(context, *pending, kGraceMs);
  }

  GAsyncResult* result =
      pending->result != nullptr ? G_ASYNC_RESULT(g_object_ref(pending->result)) : nullptr;
  pending->release();
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return result;
}

// The time left until `deadline`, at least a millisecond.
std::chrono::milliseconds left(std::chrono::steady_clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(ms, std::chrono::milliseconds(1));
}

// The session bus (a new reference), or null when it cannot be reached in time.
GDBusConnection* session_bus(std::chrono::steady_clock::time_point deadline) {
  GAsyncResult* got = run_bounded(left(deadline), [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    g_bus_get(G_BUS_TYPE_SESSION, c, cb, d);
  });
  if (got == nullptr) return nullptr;
  GDBusConnection* bus = g_bus_get_finish(got, nullptr);
  g_object_unref(got);
  return bus;
}

// One method call on `bus`; its reply, or null on any failure and at the
// deadline. Takes `parameters` (null: none) when floating.
GVariant* call_bounded(GDBusConnection* bus, std::chrono::steady_clock::time_point deadline, const char* destination,
                       const char* path, const char* interface, const char* method, GVariant* parameters,
                       const GVariantType* reply_type) {
  if (parameters == nullptr) parameters = g_variant_new("()");
  g_variant_ref_sink(parameters);
  GVariant* reply = nullptr;
  const int timeout = static_cast<int>(left(deadline).count());
  if (GAsyncResult* done = run_bounded(left(deadline), [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_dbus_connection_call(bus, destination, path, interface, method, parameters, reply_type,
                               G_DBUS_CALL_FLAGS_NONE, timeout, c, cb, d);
      })) {
    reply = g_dbus_connection_call_finish(bus, done, nullptr);
    g_object_unref(done);
  }
  g_variant_unref(parameters);
  return reply;
}

// One method call to the Secret Service by its bus name, so that a service
// that has gone and come back, or is started by the bus, is reached; its
// reply, or null on any failure and at the deadline.
GVariant* call_service(std::chrono::steady_clock::time_point deadline, const char* path,
                       const char* interface, const char* method, GVariant* parameters,
                       const GVariantType* reply_type) {
  GDBusConnection* bus = session_bus(deadline);
  if (bus == nullptr) {
    g_variant_unref(g_variant_ref_sink(parameters));
    return nullptr;
  }
  GVariant* reply = call_bounded(bus, deadline, kBusName, path, interface, method, parameters, reply_type);
  g_object_unref(bus);
  return reply;
}

// Whether no Secret Service can answer at all: the session bus cannot be
// reached, or nothing owns the service's name and the bus cannot start
// anything under it. False also when that could not be learnt.
bool no_secret_service(std::chrono::steady_clock::time_point deadline) {
  GDBusConnection* bus = session_bus(deadline);
  if (bus == nullptr) return true;
  auto ask = [&](const char* method, GVariant* parameters, const GVariantType* reply_type) {
    return call_bounded(bus, deadline, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        method, parameters, reply_type);
  };
  bool none = false;
  if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(b)"))) {
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
    if (!has_owner) {
      if (GVariant* names = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
        const gchar** list = nullptr;
        g_variant_get(names, "(^a&s)", &list);
        none = list == nullptr || !g_strv_contains(list, kBusName);
        g_free(list);
        g_variant_unref(names);
      }
    }
  }
  g_object_unref(bus);
  return none;
}

// Whether the collection at `path` is locked; nothing when that could not be
// learnt.
std::optional<bool> collection_locked(std::chrono::steady_clock::time_point deadline, const std::string& path) {
  GVariant* reply = call_service(deadline, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                                 G_VARIANT_TYPE("(v)"));
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<bool> locked;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) locked = g_variant_get_boolean(value) != FALSE;
  g_variant_unref(value);
  g_variant_unref(reply);
  return locked;
}

// The service's collections; nothing when it could not be asked.
std::optional<std::vector<std::string>> collections(std::chrono::steady_clock::time_point deadline) {
  GVariant* reply = call_service(deadline, kServicePath, "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", kServiceInterface, "Collections"), G_VARIANT_TYPE("(v)"));
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::vector<std::string>> paths;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) {
    paths.emplace();
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const gchar* path = nullptr;
    while (g_variant_iter_next(&iter, "&o", &path)) paths->emplace_back(path);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return paths;
}

}  // namespace

SecretItem::SecretItem(std::string service, std::string account, std::chrono::milliseconds limit, bool prompts)
    : service_(std::move(service)), account_(std::move(account)), limit_(limit), prompts_(prompts) {}

bool SecretItem::graphical_session() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

void SecretItem::begin_call() {
  if (failed_) secret_service_disconnect();
  failed_ = true;  // until the call says otherwise
}

template <class Result>
Result SecretItem::end_call(Result result) {
  failed_ = !result.has_value();
  // Told apart only after a failure: a look at the bus costs two calls.
  constexpr std::chrono::milliseconds kLookLimit{1000};
  if (!result && result.error() == StoreFailure::Unreachable &&
      no_secret_service(std::chrono::steady_clock::now() + std::min(limit_, kLookLimit)))
    return Result(unexpected(StoreFailure::NoService));
  return result;
}

SecretItem::Collection SecretItem::default_collection(Deadline deadline, std::string* path) {
  GVariant* alias = call_service(deadline, kServicePath, kServiceInterface, "ReadAlias",
                                 g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"));
  if (alias == nullptr) return Collection::Unknown;
  const gchar* object = nullptr;
  g_variant_get(alias, "(&o)", &object);
  const std::string collection = object;
  g_variant_unref(alias);
  if (collection == kNoObject) return without_default(deadline, path);
  if (path != nullptr) *path = collection;
  const std::optional<bool> locked = collection_locked(deadline, collection);
  if (!locked) return Collection::Unknown;
  return *locked ? Collection::Locked : Collection::Unlocked;
}

// A fresh keyring has no default collection, and its others (a session one)
// are unlocked: the first write makes the default. A password manager whose
// database is locked may show no collection at all, or only locked ones,
// while the item sits behind them: that one is asked again later.
SecretItem::Collection SecretItem::without_default(Deadline deadline, std::string* path) {
  const auto all = collections(deadline);
  if (!all || all->empty()) return Collection::Unknown;
  for (const std::string& collection : *all) {
    const std::optional<bool> locked = collection_locked(deadline, collection);
    if (!locked) return Collection::Unknown;
    if (*locked) {
      if (path != nullptr) *path = collection;  // the one to unlock
      return Collection::Locked;
    }
  }
  return Collection::None;
}

ReadResult SecretItem::read() {
  begin_call();
  const Deadline deadline = std::chrono::steady_clock::now() + limit_;
  const ReadResult unreachable = unexpected(StoreFailure::Unreachable);
  GHashTable* attributes = item_attributes(service_, account_);
  // A search rather than a lookup: it tells a locked item from a missing one,
  // and it unlocks nothing, so no prompt opens.
  GAsyncResult* result = run_bounded(left(deadline), [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    secret_service_search(nullptr, nullptr, attributes, SECRET_SEARCH_LOAD_SECRETS, c, cb, d);
  });
  g_hash_table_unref(attributes);
  if (result == nullptr) return end_call(unreachable);
  // The error text is dropped unread: nothing about the item is reported.
  GError* error = nullptr;
  GList* items = secret_service_search_finish(nullptr, result, &error);
  g_object_unref(result);
  if (error != nullptr) {
    g_error_free(error);
    return end_call(unreachable);
  }
  if (items == nullptr) {
    // Some services list nothing at all while locked. Only an unlocked
    // collection without the item, or no default beside unlocked ones, has
    // no item.
    switch (default_collection(deadline)) {
      case Collection::None:
      case Collection::Unlocked:
        return end_call(ReadResult(std::optional<std::string>()));
      case Collection::Locked:
        return end_call(ReadResult(unexpected(StoreFailure::Locked)));
      case Collection::Unknown:
        return end_call(unreachable);
    }
  }

  // The first is the unlocked one when there is one.
  auto* item = static_cast<::SecretItem*>(items->data);
  const bool locked = secret_item_get_locked(item);
  SecretValue* value = locked ? nullptr : secret_item_get_secret(item);
  g_list_free_full(items, g_object_unref);
  if (locked) return end_call(ReadResult(unexpected(StoreFailure::Locked)));
  if (value == nullptr) return end_call(unreachable);  // its secret could not be loaded

  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::optional<std::string> text;
  if (g_utf8_validate_len(bytes, length, nullptr)) text.emplace(bytes, length);
  secret_value_unref(value);
  return end_call(ReadResult(std::move(text)));
}

WriteResult SecretItem::write(const std::string& value) {
  begin_call();
  const Deadline deadline = std::chrono::steady_clock::now() + limit_;
  // Into a locked collection the service would prompt, and the call wait for
  // the prompt; a missing default collection is made by the service.
  switch (default_collection(deadline)) {
    case Collection::Locked:
      return end_call(WriteResult(unexpected(StoreFailure::Locked)));
    case Collection::Unknown:
      return end_call(WriteResult(unexpected(StoreFailure::Unreachable)));
    case Collection::None:
    case Collection::Unlocked:
      break;
  }
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  GHashTable* attributes = item_attributes(service_, account_);
  GAsyncResult* result = run_bounded(left(deadline), [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    secret_service_store(nullptr, nullptr, attributes, SECRET_COLLECTION_DEFAULT, service_.c_str(),
                         secret, c, cb, d);
  });
  g_hash_table_unref(attributes);
  secret_value_unref(secret);
  if (result == nullptr) return end_call(WriteResult(unexpected(StoreFailure::Unreachable)));
  GError* error = nullptr;
  const bool stored = secret_service_store_finish(nullptr, result, &error);
  g_object_unref(result);
  // Locked since the look above.
  const bool locked = g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
  g_clear_error(&error);
  if (stored) return end_call(WriteResult());
  return end_call(WriteResult(unexpected(locked ? StoreFailure::Locked : StoreFailure::Unreachable)));
}

void SecretItem::ask_to_unlock() {
  if (!prompts_) return;
  begin_call();
  const Deadline deadline = std::chrono::steady_clock::now() + limit_;
  std::string collection;
  switch (default_collection(deadline, &collection)) {
    case Collection::Unknown:
      return;
    case Collection::None:
    case Collection::Unlocked:
      failed_ = false;
      return;
    case Collection::Locked:
      break;
  }
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&objects, "o", collection.c_str());
  GVariant* unlocked = call_service(deadline, kServicePath, kServiceInterface, "Unlock",
                                    g_variant_new("(ao)", &objects), G_VARIANT_TYPE("(aoo)"));
  if (unlocked == nullptr) return;
  const gchar* prompt = nullptr;
  g_variant_get(unlocked, "(@ao&o)", nullptr, &prompt);
  // The prompt's answer comes as a signal, which nobody waits for here: the
  // service watch hears of the collection once it is unlocked.
  bool shown = true;
  if (std::string_view(prompt) != kNoObject) {
    GVariant* reply = call_service(deadline, prompt, "org.freedesktop.Secret.Prompt", "Prompt",
                                   g_variant_new("(s)", ""), G_VARIANT_TYPE("()"));
    shown = reply != nullptr;
    if (reply != nullptr) g_variant_unref(reply);
  }
  g_variant_unref(unlocked);
  failed_ = !shown;
}

}  // namespace zi::platform
