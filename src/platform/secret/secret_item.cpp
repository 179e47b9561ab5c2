// The calls are made here over GDBus rather than through libsecret's own
// item calls: those wait for any prompt the service shows, and dismiss it
// when they give up, which the service may take as the user's answer.
// libsecret still serves the session, so that secrets cross the bus
// encrypted wherever the service can.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include "platform/secret/secret_item.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

namespace zi::platform {

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kIsLocked = "org.freedesktop.Secret.Error.IsLocked";
constexpr const char* kNoObject = "/";  // the Secret Service's "no such object" path
// The name of a keyring that the service is asked to make as the default.
constexpr const char* kNewCollectionLabel = "Login";

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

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

// Runs one asynchronous call on a private main context of this thread and
// gives its result (a new reference), or null when it did not finish within
// `limit`. Past the limit the call is cancelled; one that still does not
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

// A method call's reply; without one, the D-Bus error name when the service
// refused (empty when it did not answer).
struct Reply {
  Variant value;
  std::string error;

  explicit operator bool() const { return value != nullptr; }
  bool locked() const { return error == kIsLocked; }
};

std::vector<std::string> paths_in(GVariant* array) {
  std::vector<std::string> paths;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "&o", &path)) paths.emplace_back(path);
  return paths;
}

GVariant* path_array(const std::vector<std::string>& paths) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("ao"));
  for (const auto& path : paths) g_variant_builder_add(&builder, "o", path.c_str());
  return g_variant_builder_end(&builder);
}

// The item's attributes. No schema is given, as secret-tool gives none: a
// schema would add an "xdg:schema" attribute, and an item seeded by hand would
// then not be found.
GVariant* attributes(const std::string& service, const std::string& account) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&builder, "{ss}", "service", service.c_str());
  g_variant_builder_add(&builder, "{ss}", "account", account.c_str());
  return g_variant_builder_end(&builder);
}

// The unique name of the Secret Service's process; empty when there is none
// or the bus did not answer.
std::string name_owner(std::chrono::steady_clock::time_point deadline) {
  std::string owner;
  if (GAsyncResult* got = run_bounded(left(deadline), [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_bus_get(G_BUS_TYPE_SESSION, c, cb, d);
      })) {
    if (GDBusConnection* bus = g_bus_get_finish(got, nullptr)) {
      if (GAsyncResult* done = run_bounded(left(deadline), [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetNameOwner", g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(s)"),
                                   G_DBUS_CALL_FLAGS_NONE, static_cast<int>(left(deadline).count()), c, cb, d);
          })) {
        if (GVariant* reply = g_dbus_connection_call_finish(bus, done, nullptr)) {
          const gchar* name = nullptr;
          g_variant_get(reply, "(&s)", &name);
          owner = name;
          g_variant_unref(reply);
        }
        g_object_unref(done);
      }
      g_object_unref(bus);
    }
    g_object_unref(got);
  }
  return owner;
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

}  // namespace

// The service with an open session, for the calls of one operation.
struct SecretItem::Service {
  SecretService* service = nullptr;
  GDBusConnection* bus = nullptr;  // the service's, on which its session lives
  std::string session;

  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() {
    if (service != nullptr) g_object_unref(service);
  }

  // One method call to the Secret Service by its bus name, so that a service
  // that has gone and come back, or is started by the bus, is reached.
  Reply call(Deadline deadline, const std::string& path, const char* interface, const char* method,
             GVariant* parameters, const GVariantType* reply_type) const {
    g_variant_ref_sink(parameters);
    Reply reply;
    const int timeout = static_cast<int>(left(deadline).count());
    if (GAsyncResult* done = run_bounded(left(deadline), [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          g_dbus_connection_call(bus, kBusName, path.c_str(), interface, method, parameters, reply_type,
                                 G_DBUS_CALL_FLAGS_NONE, timeout, c, cb, d);
        })) {
      GError* error = nullptr;
      reply.value.reset(g_dbus_connection_call_finish(bus, done, &error));
      if (error != nullptr) {
        // The message may hold anything the service chose to say: only the name is kept.
        if (gchar* name = g_dbus_error_get_remote_error(error)) {
          reply.error = name;
          g_free(name);
        }
        g_error_free(error);
      }
      g_object_unref(done);
    }
    g_variant_unref(parameters);
    return reply;
  }

  std::optional<bool> locked(Deadline deadline, const std::string& path) const {
    Reply reply = call(deadline, path, kProperties, "Get", g_variant_new("(ss)", kCollectionInterface, "Locked"),
                       G_VARIANT_TYPE("(v)"));
    if (!reply) return std::nullopt;
    Variant value(g_variant_get_child_value(reply.value.get(), 0));
    Variant inner(g_variant_get_variant(value.get()));
    if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
    return g_variant_get_boolean(inner.get()) != FALSE;
  }

  // The service's collections, and which of them are locked; nothing when
  // that could not be learnt.
  std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> collections(Deadline deadline) const {
    Reply reply = call(deadline, kServicePath, kProperties, "Get",
                       g_variant_new("(ss)", kServiceInterface, "Collections"), G_VARIANT_TYPE("(v)"));
    if (!reply) return std::nullopt;
    Variant value(g_variant_get_child_value(reply.value.get(), 0));
    Variant inner(g_variant_get_variant(value.get()));
    if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) return std::nullopt;
    std::vector<std::string> all = paths_in(inner.get());
    std::vector<std::string> locked_ones;
    for (const auto& collection : all) {
      const std::optional<bool> is_locked = locked(deadline, collection);
      if (!is_locked) return std::nullopt;
      if (*is_locked) locked_ones.push_back(collection);
    }
    return std::make_pair(std::move(all), std::move(locked_ones));
  }

  void dismiss(Deadline deadline, const std::string& prompt) const {
    call(deadline, prompt, kPromptInterface, "Dismiss", g_variant_new("()"), nullptr);
  }
};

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
  failed_ = !result.has_value() && result.error() == StoreFailure::Unreachable;
  // Told apart only after a failure: a look at the bus costs two calls.
  constexpr std::chrono::milliseconds kLookLimit{1000};
  if (failed_ && no_secret_service(std::chrono::steady_clock::now() + std::min(limit_, kLookLimit)))
    return Result(unexpected(StoreFailure::NoService));
  return result;
}

// The session belongs to the service that opened it: one that has gone and
// come back (restarted, or started again by the bus) knows nothing of it, so
// libsecret's handle is dropped when another process owns the name now.
std::unique_ptr<SecretItem::Service> SecretItem::open_service(Deadline deadline) {
  const std::string before = name_owner(deadline);
  if (before != session_owner_) secret_service_disconnect();
  GAsyncResult* got = run_bounded(left(deadline), [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, c, cb, d);
  });
  if (got == nullptr) return nullptr;
  SecretService* service = secret_service_get_finish(got, nullptr);
  g_object_unref(got);
  if (service == nullptr) return nullptr;
  auto s = std::make_unique<SecretItem::Service>();
  s->service = service;
  s->bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
  const gchar* session = secret_service_get_session_dbus_path(service);
  if (s->bus == nullptr || session == nullptr) return nullptr;
  s->session = session;
  session_owner_ = name_owner(deadline);
  return s;
}

std::optional<SecretItem::Found> SecretItem::look(const Service& s, Deadline deadline) const {
  auto collections = s.collections(deadline);
  // A service that shows no collection at all (a password manager whose
  // databases are all closed) may hold the item anywhere.
  if (!collections || collections->first.empty()) return std::nullopt;
  Found found;
  found.locked_collections = std::move(collections->second);
  // Nothing can be found in locked collections, and some services hold a
  // search until the user has unlocked one.
  if (found.locked_collections.size() == collections->first.size()) return found;
  // A search unlocks nothing, so no prompt opens; and it tells a locked item
  // from a missing one.
  Reply reply = s.call(deadline, kServicePath, kServiceInterface, "SearchItems",
                       g_variant_new("(@a{ss})", attributes(service_, account_)), G_VARIANT_TYPE("(aoao)"));
  if (!reply) return std::nullopt;
  Variant unlocked(g_variant_get_child_value(reply.value.get(), 0));
  Variant locked(g_variant_get_child_value(reply.value.get(), 1));
  found.unlocked = paths_in(unlocked.get());
  found.locked = paths_in(locked.get());
  return found;
}

ReadResult SecretItem::read() {
  begin_call();
  const Deadline deadline = std::chrono::steady_clock::now() + limit_;
  const ReadResult unreachable = unexpected(StoreFailure::Unreachable);
  const ReadResult locked = unexpected(StoreFailure::Locked);
  auto s = open_service(deadline);
  if (s == nullptr) return end_call(unreachable);
  const auto found = look(*s, deadline);
  if (!found) return end_call(unreachable);

  if (found->unlocked.empty()) {
    // Some services list nothing from a locked collection: only one with
    // nothing locked has no item.
    if (found->anything_locked()) return end_call(locked);
    return end_call(ReadResult(std::optional<std::string>()));
  }

  // The first unlocked item, as the service lists them.
  Reply secrets = s->call(deadline, kServicePath, kServiceInterface, "GetSecrets",
                          g_variant_new("(@ao@o)", path_array({found->unlocked.front()}),
                                        g_variant_new_object_path(s->session.c_str())),
                          G_VARIANT_TYPE("(a{o(oayays)})"));
  if (!secrets) return end_call(secrets.locked() ? locked : unreachable);
  Variant map(g_variant_get_child_value(secrets.value.get(), 0));
  Variant secret(g_variant_lookup_value(map.get(), found->unlocked.front().c_str(), G_VARIANT_TYPE("(oayays)")));
  // The error text is dropped unread: nothing about the item is reported.
  SecretValue* value = secret != nullptr ? secret_service_decode_dbus_secret(s->service, secret.get()) : nullptr;
  if (value == nullptr) return end_call(unreachable);  // its secret could not be had

  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::optional<std::string> text;
  if (g_utf8_validate_len(bytes, length, nullptr)) text.emplace(bytes, length);
  secret_value_unref(value);
  return end_call(ReadResult(std::move(text)));
}

WriteResult SecretItem::write(const std::string& value, PromptScope* prompts) {
  begin_call();
  const Deadline deadline = std::chrono::steady_clock::now() + limit_;
  const WriteResult unreachable = unexpected(StoreFailure::Unreachable);
  const WriteResult locked = unexpected(StoreFailure::Locked);
  auto s = open_service(deadline);
  if (s == nullptr) return end_call(unreachable);
  const auto found = look(*s, deadline);
  if (!found) return end_call(unreachable);

  SecretValue* plain = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  Variant secret(g_variant_take_ref(secret_service_encode_dbus_secret(s->service, plain)));
  secret_value_unref(plain);
  if (secret == nullptr) return end_call(unreachable);

  // Replaced where it is, so that no second item is made beside it.
  if (!found->unlocked.empty()) {
    for (const auto& item : found->unlocked) {
      Reply set = s->call(deadline, item, kItemInterface, "SetSecret", g_variant_new("(@(oayays))", secret.get()),
                          nullptr);
      if (!set) return end_call(set.locked() ? locked : unreachable);
    }
    return end_call(WriteResult());
  }
  // Not beside a locked item, or a locked collection that may hold it: its
  // tokens would be lost.
  if (found->anything_locked()) return end_call(locked);

  auto collection = default_collection(*s, prompts, deadline);
  if (!collection) return end_call(WriteResult(unexpected(collection.error())));

  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                        g_variant_new_string(service_.c_str()));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                        attributes(service_, account_));
  Reply created = s->call(deadline, *collection, kCollectionInterface, "CreateItem",
                          g_variant_new("(a{sv}@(oayays)b)", &properties, secret.get(), TRUE),
                          G_VARIANT_TYPE("(oo)"));
  if (!created) return end_call(created.locked() ? locked : unreachable);
  const gchar* item = nullptr;
  const gchar* prompt = nullptr;
  g_variant_get(created.value.get(), "(&o&o)", &item, &prompt);
  if (std::string_view(prompt) == kNoObject) return end_call(WriteResult());
  // The service asks the user first (to allow the write, say).
  switch (show(*s, prompt, {"create-item " + *collection}, PromptAnswer::Written, prompts, deadline)) {
    case Shown::Yes:
      return end_call(WriteResult(unexpected(StoreFailure::Prompted)));
    case Shown::NotAllowed:
      return end_call(locked);
    case Shown::Failed:
      break;
  }
  return end_call(unreachable);
}

Expected<std::string, StoreFailure> SecretItem::default_collection(const Service& s, PromptScope* prompts,
                                                                   Deadline deadline) {
  Reply alias = s.call(deadline, kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"),
                       G_VARIANT_TYPE("(o)"));
  if (!alias) return unexpected(StoreFailure::Unreachable);
  const gchar* path = nullptr;
  g_variant_get(alias.value.get(), "(&o)", &path);
  if (std::string_view(path) != kNoObject) return std::string(path);

  // A keyring without one (no login keyring) makes it with the user, who
  // chooses its password: asked once, and never without a prompt.
  const std::string question = "create-collection default";
  if (prompts == nullptr || !prompts_ || prompts->asked.contains(question)) return unexpected(StoreFailure::Locked);
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                        g_variant_new_string(kNewCollectionLabel));
  Reply created = s.call(deadline, kServicePath, kServiceInterface, "CreateCollection",
                         g_variant_new("(a{sv}s)", &properties, "default"), G_VARIANT_TYPE("(oo)"));
  if (!created) return unexpected(created.locked() ? StoreFailure::Locked : StoreFailure::Unreachable);
  const gchar* collection = nullptr;
  const gchar* prompt = nullptr;
  g_variant_get(created.value.get(), "(&o&o)", &collection, &prompt);
  if (std::string_view(collection) != kNoObject) return std::string(collection);
  if (std::string_view(prompt) == kNoObject) return unexpected(StoreFailure::Unreachable);
  switch (show(s, prompt, {question}, PromptAnswer::Ready, prompts, deadline)) {
    case Shown::Yes:
      return unexpected(StoreFailure::Prompted);
    case Shown::NotAllowed:
      return unexpected(StoreFailure::Locked);
    case Shown::Failed:
      break;
  }
  return unexpected(StoreFailure::Unreachable);
}

UnlockAsk SecretItem::ask_to_unlock(PromptScope& prompts) {
  if (!prompts_) return UnlockAsk::NotAsked;
  begin_call();
  const Deadline deadline = std::chrono::steady_clock::now() + limit_;
  auto s = open_service(deadline);
  if (s == nullptr) return UnlockAsk::NotAsked;
  const auto found = look(*s, deadline);
  if (!found) return UnlockAsk::NotAsked;
  failed_ = false;  // reached; a failure below says so again

  // The items that the user must allow, and every locked collection, which
  // may hold the item: what was asked before in the scope is not asked again.
  std::vector<std::string> objects = found->locked;
  objects.insert(objects.end(), found->locked_collections.begin(), found->locked_collections.end());
  std::vector<std::string> questions;
  std::vector<std::string> unasked;
  for (const auto& object : objects) {
    std::string question = "unlock " + object;
    if (prompts.asked.contains(question)) continue;
    unasked.push_back(object);
    questions.push_back(std::move(question));
  }
  if (unasked.empty()) return UnlockAsk::NotAsked;

  Reply unlocked = s->call(deadline, kServicePath, kServiceInterface, "Unlock", g_variant_new("(@ao)", path_array(unasked)),
                           G_VARIANT_TYPE("(aoo)"));
  if (!unlocked) {
    failed_ = true;
    return UnlockAsk::NotAsked;
  }
  const gchar* prompt = nullptr;
  Variant done(g_variant_get_child_value(unlocked.value.get(), 0));
  g_variant_get_child(unlocked.value.get(), 1, "&o", &prompt);
  if (std::string_view(prompt) == kNoObject) {
    // Asked all the same: a service that keeps answering so must not be
    // asked again and again.
    prompts.asked.insert(questions.begin(), questions.end());
    return g_variant_n_children(done.get()) > 0 ? UnlockAsk::Unlocked : UnlockAsk::NotAsked;
  }
  switch (show(*s, prompt, questions, PromptAnswer::Ready, &prompts, deadline)) {
    case Shown::Yes:
      return UnlockAsk::Prompted;
    case Shown::NotAllowed:
      return UnlockAsk::NotAsked;
    case Shown::Failed:
      break;
  }
  failed_ = true;
  return UnlockAsk::NotAsked;
}

SecretItem::Shown SecretItem::show(const Service& s, const std::string& path, const std::vector<std::string>& questions,
                                   PromptAnswer completed, PromptScope* prompts, Deadline deadline) {
  const bool asked = prompts != nullptr && std::all_of(questions.begin(), questions.end(), [&](const std::string& q) {
                       return prompts->asked.contains(q);
                     });
  if (prompts == nullptr || !prompts_ || asked) {
    // Dismissed here, and never a reason to try again: nobody listens for it.
    s.dismiss(deadline, path);
    return Shown::NotAllowed;
  }
  // A write's prompt that completes without an item wrote nothing; the write
  // can be tried again.
  auto answered = [report = prompts->answered, completed](bool dismissed, GVariant* result) {
    if (!report) return;
    if (dismissed) return report(PromptAnswer::Dismissed);
    const bool no_item = result != nullptr && g_variant_is_of_type(result, G_VARIANT_TYPE_OBJECT_PATH) &&
                         std::string_view(g_variant_get_string(result, nullptr)) == kNoObject;
    report(completed == PromptAnswer::Written && no_item ? PromptAnswer::Ready : completed);
  };
  if (!answers_.listen(s.bus, path, std::move(answered), deadline)) return Shown::Failed;
  // Shown once, and left open: the answer comes through the listener.
  Reply shown = s.call(deadline, path, kPromptInterface, "Prompt", g_variant_new("(s)", ""), nullptr);
  if (!shown) {
    answers_.forget(path);
    return Shown::Failed;
  }
  prompts->asked.insert(questions.begin(), questions.end());
  return Shown::Yes;
}

}  // namespace zi::platform
