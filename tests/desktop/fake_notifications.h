// A notification server for tests: owns org.freedesktop.Notifications on the
// given bus through a connection of its own, served on a thread of its own,
// and records every notification it is asked to show. A silent server takes
// the name and never answers, like a server that hangs.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zi::testing {

// One record per Notify call, copied from the call's string arguments by position; desktop_entry
// comes from the optional hints dictionary instead.
struct ShownNotification {
  std::string app_name;
  std::string summary;
  std::string body;
  std::string icon;
  std::string desktop_entry;  // the hint of that name; empty when not given
};

class FakeNotifications {
 public:
  enum class Mode { Answer, Silent };

  // Blocks until serve() has connected and tried to take the name, so owned() already holds its
  // final value when construction ends; the thread copies address, so the caller's string need not
  // outlive the call.
  FakeNotifications(const std::string& address, Mode mode) : mode_(mode) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_; });
  }
  // The quit is queued onto the server's own context so the loop stops on its own thread, and the
  // join comes before the unrefs so serve() never touches a freed loop or context.
  ~FakeNotifications() {
    g_main_context_invoke(context_, quit, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  // Written only on the server thread before started_ is set under the mutex, so reads after the
  // constructor see the final value without locking.
  bool owned() const { return owned_; }

  std::vector<ShownNotification> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // on_call reads Notify's inputs by index from this layout: 0 app name, 2 icon, 3 summary, 4
  // body, 6 the a{sv} hints.
  static constexpr const char* kXml = R"(<node>
  <interface name='org.freedesktop.Notifications'>
    <method name='Notify'>
      <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
      <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
      <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>
    </method>
    <method name='CloseNotification'><arg type='u' direction='in'/></method>
    <method name='GetCapabilities'><arg type='as' direction='out'/></method>
    <method name='GetServerInformation'>
      <arg type='s' direction='out'/><arg type='s' direction='out'/>
      <arg type='s' direction='out'/><arg type='s' direction='out'/>
    </method>
    <signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>
    <signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>
  </interface>
</node>)";

  static gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }

  // Pushing the context as this thread's default makes the connection dispatch its calls and
  // filters through loop_ here, not on the caller's thread.
  void serve(const std::string& address) {
    g_main_context_push_thread_default(context_);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // Stays 0 in silent mode or when the connection failed, so teardown unregisters only what was
    // registered.
    guint registration = 0;
    if (connection != nullptr) {
      // Without this, the bus ending while the server is still up would make GLib end the whole
      // test process.
      g_dbus_connection_set_exit_on_close(connection, FALSE);
      if (mode_ == Mode::Silent) {
        // Filtering drops calls before dispatch, so callers get neither a reply nor an error and
        // wait out their own timeout.
        g_dbus_connection_add_filter(connection, drop_calls, nullptr, nullptr);
      } else {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        // Registered before the name is requested, so a call that reaches the name already finds
        // the object.
        registration = g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                                         node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
      }
      // Flag 4 makes the request fail at once when another connection owns the name instead of
      // queueing behind it, with a 10000 ms limit on the call.
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      if (reply != nullptr) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        g_variant_unref(reply);
        // Any other reply code, or no reply at all, leaves owned_ false, which the tests check
        // before relying on the server.
        owned_ = code == 1;  // primary owner
      }
    }
    {
      // Set even when the connection failed, so the constructor never waits forever.
      std::lock_guard lock(mutex_);
      started_ = true;
    }
    changed_.notify_all();
    g_main_loop_run(loop_);
    if (connection != nullptr) {
      if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context_);
  }

  // A filter owns the message it drops, hence the unref; the incoming RequestName reply is a
  // method return, not a call, so it still passes in silent mode.
  static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  static void on_call(GDBusConnection* connection, const gchar*, const gchar* path, const gchar* interface,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeNotifications*>(data);
    const std::string name = method;
    if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "zi", "1", "1.2"));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "CloseNotification") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Notify") {
      const gchar* app = nullptr;
      const gchar* icon = nullptr;
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      // The &s format borrows pointers into params, which stay valid only for this call; push_back
      // copies them into std::string.
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 2, "&s", &icon);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      GVariant* hints = g_variant_get_child_value(params, 6);
      const gchar* entry = nullptr;
      std::string desktop_entry;
      // The hint is optional; without it desktop_entry stays empty.
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) desktop_entry = entry;
      g_variant_unref(hints);
      guint32 id = 0;
      {
        std::lock_guard lock(self->mutex_);
        self->shown_.push_back({app, summary, body, icon, desktop_entry});
        // The id is the count after the push, so the first notification gets 1 and none gets 0.
        id = static_cast<guint32>(self->shown_.size());
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
      // Closed at once (reason 1, expired), as a server does when it times out.
      g_dbus_connection_emit_signal(connection, nullptr, path, interface, "NotificationClosed",
                                    g_variant_new("(uu)", id, 1u), nullptr);
    } else {
      // Any method outside the four handled ones, such as one added to kXml later, is refused with
      // a D-Bus error rather than left unanswered.
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  const Mode mode_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  // Guards shown_ and started_; mutable so the const shown() can lock it.
  mutable std::mutex mutex_;
  // Woken once, when serve() sets started_.
  std::condition_variable changed_;
  bool started_ = false;
  bool owned_ = false;
  std::vector<ShownNotification> shown_;
};

}  // namespace zi::testing
