#include "platform/secret/service_watch.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <iterator>
#include <utility>

namespace zi::platform {

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";

}  // namespace

struct SecretServiceWatchAccess {
  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    // libsecret keeps its handle of the service for the process; one made
    // before this owner came may still point at a former owner.
    secret_service_disconnect();
    static_cast<SecretServiceWatch*>(self)->changed_();
  }
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        gpointer self) {
    static_cast<SecretServiceWatch*>(self)->changed_();
  }
};

SecretServiceWatch::SecretServiceWatch(std::function<void()> changed) : changed_(std::move(changed)) {
  id_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                         &SecretServiceWatchAccess::on_appeared, nullptr, this, nullptr);
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_ == nullptr) return;
  struct Match {
    const char* interface;
    const char* member;
    const char* arg0;
  };
  // A collection or an item that someone made, changed or unlocked; the
  // services announce an unlock by one or the other. Prompts are not among
  // them: an answer to one of this program's own comes to the call that
  // showed it, and a prompt dismissed by a client is no news.
  const Match matches[] = {
      {"org.freedesktop.Secret.Service", "CollectionCreated", nullptr},
      {"org.freedesktop.Secret.Service", "CollectionChanged", nullptr},
      {"org.freedesktop.Secret.Collection", "ItemCreated", nullptr},
      {"org.freedesktop.Secret.Collection", "ItemChanged", nullptr},
      {"org.freedesktop.DBus.Properties", "PropertiesChanged", "org.freedesktop.Secret.Collection"},
  };
  static_assert(std::size(matches) == std::size(decltype(signals_){}));
  for (std::size_t i = 0; i < std::size(matches); ++i)
    signals_[i] = g_dbus_connection_signal_subscribe(bus_, kBusName, matches[i].interface, matches[i].member,
                                                     nullptr, matches[i].arg0, G_DBUS_SIGNAL_FLAGS_NONE,
                                                     &SecretServiceWatchAccess::on_signal, this, nullptr);
}

SecretServiceWatch::~SecretServiceWatch() {
  g_bus_unwatch_name(id_);
  if (bus_ == nullptr) return;
  for (unsigned id : signals_) g_dbus_connection_signal_unsubscribe(bus_, id);
  g_object_unref(bus_);
}

}  // namespace zi::platform
