#include "system/tray_host.h"

#include <chrono>

namespace zi::testing {

namespace {

// RegisterStatusNotifierItem is the only method the watcher object declares, so it is the only
// call its vtable is given.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface></node>)xml";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// Every call, blocking or asynchronous, gives up after 10 s, and the answer is then treated as
// absent.
constexpr int kCallLimitMs = 10000;

// Run through the host's own context, so the loop is quit from its own thread; G_SOURCE_REMOVE
// makes it run just once.
gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// The title of a StatusNotifierItem ToolTip value, (sa(iiay)ss) in a variant
// in the reply's tuple.
std::optional<std::string> tooltip_title(GVariant* reply) {
  // A failed or timed-out call gives a null reply, which means no title.
  if (reply == nullptr) return std::nullopt;
  GVariant* boxed = g_variant_get_child_value(reply, 0);
  GVariant* value = g_variant_get_variant(boxed);
  std::optional<std::string> title;
  // In (sa(iiay)ss) child 2 is the title string; "&s" only borrows it, so it is copied into the
  // std::string before the variants are released.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    const gchar* text = nullptr;
    g_variant_get_child(value, 2, "&s", &text);
    title = text;
  }
  g_variant_unref(value);
  g_variant_unref(boxed);
  return title;
}

// The variant is floating, and the call that takes it sinks it, so each call needs a fresh one.
GVariant* tooltip_request() { return g_variant_new("(ss)", kItemInterface, "ToolTip"); }

}  // namespace

// The context and loop exist before the thread starts because serve uses both; the wait ends once
// set_started runs, or after 20 s.
TrayHost::TrayHost(const std::string& address) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this, address] { serve(address); });
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(20), [&] { return started_; });
}

// The quit is queued on the host's context; the join comes before the unrefs so that no loop is
// still running on them.
TrayHost::~TrayHost() {
  g_main_context_invoke(context_, quit_loop, loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::vector<std::string> TrayHost::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

std::vector<std::string> TrayHost::tooltip_history() const {
  std::lock_guard lock(mutex_);
  return history_;
}

// A blocking Properties.Get to the item's bus name; the reply is null on any error or timeout.
std::optional<std::string> TrayHost::tooltip(const std::string& item) const {
  if (connection_ == nullptr) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(connection_, item.c_str(), kItemPath, "org.freedesktop.DBus.Properties",
                                                "Get", tooltip_request(), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr);
  auto title = tooltip_title(reply);
  if (reply != nullptr) g_variant_unref(reply);
  return title;
}

std::optional<std::string> TrayHost::icon_name(const std::string& item) const {
  if (connection_ == nullptr) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(connection_, item.c_str(), kItemPath, "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", kItemInterface, "IconName"),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr,
                                                nullptr);
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> name;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) name = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return name;
}

// A dbusmenu Event for the given node id with "clicked", int32 0 data and timestamp 0. true only
// says the item answered without an error, which matters for ids the menu lacks.
bool TrayHost::click(const std::string& item, std::int32_t node) const {
  if (connection_ == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, item.c_str(), kMenuPath, "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", node, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
      kCallLimitMs, nullptr, nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

void TrayHost::record_tooltip(const std::string& sender) {
  // Asked in the order the signals came; the item answers in that order too.
  g_dbus_connection_call(
      connection_, sender.c_str(), kItemPath, "org.freedesktop.DBus.Properties", "Get", tooltip_request(),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Errors are dropped: a tooltip that cannot be read adds nothing to the history.
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        auto title = tooltip_title(reply);
        if (reply != nullptr) g_variant_unref(reply);
        if (!title) return;
        auto* self = static_cast<TrayHost*>(data);
        std::lock_guard lock(self->mutex_);
        self->history_.push_back(*title);
      },
      this);
}

// Only the first report counts, so a later lost-name callback cannot change owned_.
void TrayHost::set_started(bool owned) {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;  // a name lost later changes nothing here
    started_ = true;
    owned_ = owned;
  }
  changed_.notify_all();
}

// Pushing the context as the thread default makes the connection's signal and method callbacks
// dispatch on this loop.
void TrayHost::serve(const std::string& address) {
  g_main_context_push_thread_default(context_);
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  guint object = 0;
  guint signal = 0;
  guint owner = 0;
  if (connection_ != nullptr) {
    // With exit-on-close off, a bus that goes away does not end the test process.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // Only method_call is set, and it serves just the one method: the registered service name is
    // copied into registered_ and an empty reply is sent.
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          const char* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          auto* self = static_cast<TrayHost*>(data);
          {
            std::lock_guard lock(self->mutex_);
            self->registered_.emplace_back(service);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    object = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                               this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // Null sender and arg0 filters mean any item that emits NewToolTip on the item path is
    // followed.
    signal = g_dbus_connection_signal_subscribe(
        connection_, nullptr, kItemInterface, "NewToolTip", kItemPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer data) { static_cast<TrayHost*>(data)->record_tooltip(sender); },
        this, nullptr);
    // Ready once the name is ours, or known not to be.
    owner = g_bus_own_name_on_connection(
        connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<TrayHost*>(data)->set_started(true); },
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<TrayHost*>(data)->set_started(false); }, this,
        nullptr);
  } else {
    // Without a connection the constructor is released at once, with owned_ false.
    set_started(false);
  }
  // This runs until the destructor's quit_loop.
  g_main_loop_run(loop_);
  // Teardown happens on this thread while the context is still pushed, in the reverse order of
  // set-up.
  if (connection_ != nullptr) {
    g_bus_unown_name(owner);
    g_dbus_connection_signal_unsubscribe(connection_, signal);
    g_dbus_connection_unregister_object(connection_, object);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  g_main_context_pop_thread_default(context_);
}

}  // namespace zi::testing
