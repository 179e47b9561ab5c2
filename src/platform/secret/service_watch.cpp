#include "platform/secret/service_watch.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <utility>

namespace zi::platform {

struct SecretServiceWatchAccess {
  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    // libsecret keeps its handle of the service for the process; one made
    // before this owner came may still point at a former owner.
    secret_service_disconnect();
    static_cast<SecretServiceWatch*>(self)->appeared_();
  }
};

SecretServiceWatch::SecretServiceWatch(std::function<void()> appeared) : appeared_(std::move(appeared)) {
  id_ = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.freedesktop.secrets", G_BUS_NAME_WATCHER_FLAGS_NONE,
                         &SecretServiceWatchAccess::on_appeared, nullptr, this, nullptr);
}

SecretServiceWatch::~SecretServiceWatch() { g_bus_unwatch_name(id_); }

}  // namespace zi::platform
