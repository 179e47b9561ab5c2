#include "platform/secret/secret_item.h"

#include <libsecret/secret.h>

#include <functional>
#include <utility>

namespace zi::platform {

namespace {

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

}  // namespace

SecretItem::SecretItem(std::string service, std::string account, std::chrono::milliseconds limit)
    : service_(std::move(service)), account_(std::move(account)), limit_(limit) {}

tokens::ReadResult SecretItem::read() {
  const tokens::ReadResult unreachable = unexpected(tokens::Unreachable{});
  GHashTable* attributes = item_attributes(service_, account_);
  // A search rather than a lookup: it tells a locked item from a missing one,
  // and it unlocks nothing, so no prompt opens.
  GAsyncResult* result = run_bounded(limit_, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    secret_service_search(nullptr, nullptr, attributes, SECRET_SEARCH_LOAD_SECRETS, c, cb, d);
  });
  g_hash_table_unref(attributes);
  if (result == nullptr) return unreachable;
  // The error text is dropped unread: nothing about the item is reported.
  GError* error = nullptr;
  GList* items = secret_service_search_finish(nullptr, result, &error);
  g_object_unref(result);
  if (error != nullptr) {
    g_error_free(error);
    return unreachable;
  }
  if (items == nullptr) return std::optional<std::string>();  // the store says: no such item

  // The first is the unlocked one when there is one.
  auto* item = static_cast<::SecretItem*>(items->data);
  SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
  g_list_free_full(items, g_object_unref);
  if (value == nullptr) return unreachable;  // locked, or its secret could not be loaded

  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::optional<std::string> text;
  if (g_utf8_validate_len(bytes, length, nullptr)) text.emplace(bytes, length);
  secret_value_unref(value);
  return text;
}

bool SecretItem::write(const std::string& value) {
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  GHashTable* attributes = item_attributes(service_, account_);
  GAsyncResult* result = run_bounded(limit_, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    secret_service_store(nullptr, nullptr, attributes, SECRET_COLLECTION_DEFAULT, service_.c_str(),
                         secret, c, cb, d);
  });
  g_hash_table_unref(attributes);
  secret_value_unref(secret);
  if (result == nullptr) return false;
  const bool stored = secret_service_store_finish(nullptr, result, nullptr);
  g_object_unref(result);
  return stored;
}

}  // namespace zi::platform
