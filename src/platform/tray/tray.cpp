/*
 * Publishes tray items on the session bus as StatusNotifierItem objects, each with a fixed
 * com.canonical.dbusmenu menu. create_tray checks the spec, turns the icon into ARGB, picks a
 * well-known name unique to the process and item, files the item in a process-wide registry and
 * starts a private connection without blocking. When it connects, on_connected exports both
 * objects with the item's State as user data, asks for the name and watches the
 * StatusNotifierWatcher. register_with_watcher registers once both the name and a watcher owner
 * are known, and again after a watcher vanishes and another appears. Menu requests are answered
 * from State, and clicks reach the spec's on_menu after the reply is sent.
 */
#include "platform/tray/tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <map>
#include <utility>

namespace zi::platform {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// The item registers its bus name with whatever process owns this name.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

// The menu never changes, so its layout has one revision.
constexpr guint32 kMenuRevision = 1;

// Introspection of the item object; item_property answers every property listed here.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

// Introspection of the menu object; menu_method dispatches on the method names listed here and
// menu_property answers its three properties.
constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
  </interface>
</node>)xml";

// Parsed once; kept for the life of the process like the items that use it.
GDBusInterfaceInfo* interface_info(const char* xml) {
  // The node info is never unreffed, so the interface it owns stays valid; only the first
  // interface of each document is used.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  return node->interfaces[0];
}

GDBusInterfaceInfo* item_info() {
  // A function-local static: parsed on the first call and shared by every item after that.
  static GDBusInterfaceInfo* info = interface_info(kItemXml);
  return info;
}

GDBusInterfaceInfo* menu_info() {
  static GDBusInterfaceInfo* info = interface_info(kMenuXml);
  return info;
}

bool is_utf8(const std::string& text) {
  // With an explicit length, g_utf8_validate also rejects embedded NUL bytes, which would
  // otherwise cut the text short when it is later passed on through c_str().
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// dbusmenu reads "_" as the mark of an access key and "__" as one underscore.
std::string menu_label(const std::string& text) {
  std::string label;
  for (char c : text) {
    // Each underscore is doubled, so "a_b" becomes "a__b" and shows as "a_b" with no access key.
    if (c == '_') label += '_';
    label += c;
  }
  return label;
}

// Tray hosts take icons as ARGB32 in network byte order.
std::vector<std::uint8_t> argb_of(std::span<const std::uint8_t> rgba) {
  std::vector<std::uint8_t> argb(rgba.size());
  // Each RGBA pixel is rotated to put alpha first: bytes 10,20,30,255 become 255,10,20,30. Bytes
  // past the last whole pixel stay zero, though create_tray only passes exactly width times height
  // times 4.
  for (std::size_t at = 0; at + 3 < rgba.size(); at += 4) {
    argb[at] = rgba[at + 3];
    argb[at + 1] = rgba[at];
    argb[at + 2] = rgba[at + 1];
    argb[at + 3] = rgba[at + 2];
  }
  return argb;
}

}  // namespace

// Shared with every D-Bus handler as user data; it lives as long as its TrayItem, which is never
// freed.
struct TrayItem::State {
  TraySpec def;  // def.icon is dropped: its pixels live in argb
  unsigned icon_width = 0;
  unsigned icon_height = 0;
  std::vector<std::uint8_t> argb;
  std::string tooltip;
  std::string wanted_name;  // the well-known name asked for
  std::string bus_name;     // the well-known name while held

  GDBusConnection* connection = nullptr;  // ours alone, so a closed bus never ends the process
  // True only after both objects were registered; set_tooltip emits its signal only then.
  bool exported = false;
  std::string watcher_owner;    // unique name of the watcher now on the bus
  // Compared with watcher_owner so the item registers only once with each watcher.
  std::string registered_with;  // the watcher this item last registered with

  // The menu's nodes: 0 is the root, item i of the menu is node i + 1.
  bool is_node(gint32 node) const { return node >= 0 && node <= static_cast<gint32>(def.menu.size()); }
  const TrayMenuItem* item_of(gint32 node) const {
    // Null for the root, which has no TrayMenuItem.
    return node >= 1 && is_node(node) ? &def.menu[static_cast<std::size_t>(node - 1)] : nullptr;
  }

  // A property of a node, or null when the node has no such property.
  GVariant* node_property(gint32 node, std::string_view name) const {
    if (const TrayMenuItem* item = item_of(node)) {
      // The label is escaped on each request, from the item's raw text.
      if (name == "label") return g_variant_new_string(menu_label(item->text).c_str());
      if (name == "enabled" || name == "visible") return g_variant_new_boolean(TRUE);
      return nullptr;
    }
    // The root has only children-display, marking it as a node whose children form a submenu.
    if (node == 0 && name == "children-display") return g_variant_new_string("submenu");
    return nullptr;
  }

  // The node's properties as a{sv}, all of them or only those named.
  GVariant* node_properties(gint32 node, GVariant* names) const {
    // The sets returned when the caller names no properties.
    static constexpr const char* kItemProps[] = {"label", "enabled", "visible"};
    static constexpr const char* kRootProps[] = {"children-display"};
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    auto add = [&](const char* name) {
      if (GVariant* value = node_property(node, name)) g_variant_builder_add(&props, "{sv}", name, value);
    };
    // Named properties the node lacks are left out, since node_property returns null for them.
    if (names && g_variant_n_children(names) > 0) {
      GVariantIter iter;
      g_variant_iter_init(&iter, names);
      const char* name = nullptr;
      while (g_variant_iter_next(&iter, "&s", &name)) add(name);
    } else if (node == 0) {
      for (const char* name : kRootProps) add(name);
    } else {
      for (const char* name : kItemProps) add(name);
    }
    return g_variant_builder_end(&props);
  }

  // (ia{sv}av): the node with its children down to `depth` levels (-1: all).
  GVariant* layout(gint32 node, gint32 depth, GVariant* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Only the root has children. Depth 0 returns the root alone; a positive depth shrinks by one
    // per level, and -1 stays -1 so every level is returned.
    if (node == 0 && depth != 0) {
      for (gint32 child = 1; child <= static_cast<gint32>(def.menu.size()); ++child)
        g_variant_builder_add(&children, "v", layout(child, depth > 0 ? depth - 1 : depth, names));
    }
    // The floating values from node_properties and from the builder are consumed by g_variant_new.
    return g_variant_new("(i@a{sv}av)", node, node_properties(node, names), &children);
  }

  GVariant* tooltip_value() const {
    // Empty icon name, no pixmaps, the tooltip text as title, and an empty description.
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         tooltip.c_str(), "");
  }

  GVariant* icon_value() const {
    GVariantBuilder icons;
    g_variant_builder_init(&icons, G_VARIANT_TYPE("a(iiay)"));
    // Without pixels the property is an empty array.
    if (!argb.empty()) {
      g_variant_builder_add(&icons, "(ii@ay)", static_cast<gint32>(icon_width), static_cast<gint32>(icon_height),
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    }
    return g_variant_builder_end(&icons);
  }

  // A menu event: "clicked" on an item chooses it; every other event is only seen.
  void handle_event(gint32 node, std::string_view event) const {
    // Events such as "hovered" or "opened" are ignored, and so is a click on the root.
    if (event != "clicked") return;
    if (const TrayMenuItem* item = item_of(node); item && def.on_menu) def.on_menu(item->id);
  }

  void register_with_watcher() {
    // Needs a connection, a held name and a present watcher, and skips a watcher already
    // registered with.
    if (!connection || bus_name.empty() || watcher_owner.empty() || registered_with == watcher_owner) return;
    // Recorded before the call, which has no reply handler: a failed registration is not retried
    // until another watcher appears.
    registered_with = watcher_owner;
    g_dbus_connection_call(connection, watcher_owner.c_str(), kWatcherPath, kWatcherInterface,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  void start_bus();
};

namespace {

using State = TrayItem::State;

// The reply for any node id outside is_node, or a property the node lacks.
void unknown_node(GDBusMethodInvocation* invocation) {
  g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                "No such menu item");
}

GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                        gpointer data) {
  // The State passed to g_dbus_connection_register_object in on_connected.
  const auto* state = static_cast<const State*>(data);
  const std::string_view prop(name);
  // Category, Status and WindowId are fixed; the other properties come from the spec and state.
  if (prop == "Category") return g_variant_new_string("ApplicationStatus");
  if (prop == "Id") return g_variant_new_string(state->def.app_id.c_str());
  if (prop == "Title") return g_variant_new_string(state->def.title.c_str());
  if (prop == "Status") return g_variant_new_string("Active");
  if (prop == "WindowId") return g_variant_new_int32(0);
  if (prop == "IconName") return g_variant_new_string(state->def.icon_name.c_str());
  if (prop == "IconPixmap") return state->icon_value();
  if (prop == "ToolTip") return state->tooltip_value();
  // The menu is the only way in, as with a menu-bar item: hosts show it on any click.
  if (prop == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (prop == "Menu") return g_variant_new_object_path(kMenuPath);
  // Any name not listed above is an error, not an empty value.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
  return nullptr;
}

// Activate, SecondaryActivate, ContextMenu and Scroll: the item does nothing
// of its own beyond its menu.
void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer) {
  // Every item method gets an empty reply.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The menu's own properties are fixed and need no state.
GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                        gpointer) {
  const std::string_view prop(name);
  if (prop == "Version") return g_variant_new_uint32(3);
  if (prop == "TextDirection") return g_variant_new_string("ltr");
  if (prop == "Status") return g_variant_new_string("normal");
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
  return nullptr;
}

void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* params,
                 GDBusMethodInvocation* invocation, gpointer data) {
  const auto* state = static_cast<const State*>(data);
  const std::string_view method(name);

  if (method == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = 0;
    GVariant* names = nullptr;
    // The @as form takes a reference to the names, released after the reply.
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    // A parent outside the menu is an error rather than an empty layout.
    if (state->is_node(parent)) {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u@(ia{sv}av))", kMenuRevision,
                                                          state->layout(parent, depth, names)));
    } else {
      unknown_node(invocation);
    }
    g_variant_unref(names);
  } else if (method == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    // Both arrays are taken as references and released after the reply.
    g_variant_get(params, "(@ai@as)", &ids, &names);
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a(ia{sv})"));
    GVariantIter iter;
    g_variant_iter_init(&iter, ids);
    gint32 node = 0;
    while (g_variant_iter_next(&iter, "i", &node)) {
      // Unknown ids are skipped silently; the reply lists only the nodes that exist.
      if (state->is_node(node))
        g_variant_builder_add(&props, "(i@a{sv})", node, state->node_properties(node, names));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &props));
    g_variant_unref(ids);
    g_variant_unref(names);
  } else if (method == "GetProperty") {
    gint32 node = 0;
    const char* prop = nullptr;
    // The &s form borrows the name from params, which outlives this call.
    g_variant_get(params, "(i&s)", &node, &prop);
    // A missing property, such as "label" asked of the root, gets the same error as an unknown
    // node.
    if (GVariant* value = state->is_node(node) ? state->node_property(node, prop) : nullptr)
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    else
      unknown_node(invocation);
  } else if (method == "Event") {
    gint32 node = 0;
    const char* event = nullptr;
    // Passing nullptr skips the event's data and timestamp.
    g_variant_get(params, "(i&svu)", &node, &event, nullptr, nullptr);
    if (!state->is_node(node)) return unknown_node(invocation);
    const std::string kind(event);  // params go with the reply
    // The reply goes out before on_menu runs, so the caller's request is complete whatever the
    // callback does.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    state->handle_event(node, kind);
  } else if (method == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    std::vector<std::pair<gint32, std::string>> seen;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // With two menu items, events for nodes 9 and 1 give a reply listing 9 as an error, and node
    // 1's event is handled; when every id is unknown, the whole call fails.
    std::size_t unknown = 0;
    gint32 node = 0;
    const char* event = nullptr;
    while (g_variant_iter_next(events, "(i&svu)", &node, &event, nullptr, nullptr)) {
      if (state->is_node(node)) {
        // Copied into a std::string because event points into params.
        seen.emplace_back(node, event);
      } else {
        g_variant_builder_add(&errors, "i", node);
        ++unknown;
      }
    }
    g_variant_iter_free(events);
    if (seen.empty() && unknown > 0) {
      // The builder was never ended, so it is cleared to free what it holds.
      g_variant_builder_clear(&errors);
      return unknown_node(invocation);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    // Handled after the reply, in the order of the request.
    for (const auto& [at, kind] : seen) state->handle_event(at, kind);
  } else if (method == "AboutToShow") {
    gint32 node = 0;
    g_variant_get(params, "(i)", &node);
    // False for a known node: the menu never needs reloading.
    if (state->is_node(node))
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    else
      unknown_node(invocation);
  } else if (method == "AboutToShowGroup") {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai)", &ids);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 node = 0;
    while (g_variant_iter_next(ids, "i", &node)) {
      // Unknown ids go into idErrors; the call itself still succeeds.
      if (!state->is_node(node)) g_variant_builder_add(&errors, "i", node);
    }
    g_variant_iter_free(ids);
    // Nothing ever needs an update: the menu never changes.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
  } else {
    // Any other method name gets UNKNOWN_METHOD.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method %s",
                                          name);
  }
}

// No set_property handler is given, so every property is read-only.
const GDBusInterfaceVTable kItemVTable{item_method, item_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable{menu_method, menu_property, nullptr, {}};

// May come before the watcher appears; registration waits until both are known.
void on_name_acquired(GDBusConnection*, const gchar* name, gpointer data) {
  auto* state = static_cast<State*>(data);
  state->bus_name = name;
  state->register_with_watcher();
}

// Also called when the bus goes away: the item stays, off the bus.
void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
  // With bus_name empty, register_with_watcher does nothing.
  static_cast<State*>(data)->bus_name.clear();
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  auto* state = static_cast<State*>(data);
  // The watcher's unique name, used as the destination of the registration call.
  state->watcher_owner = owner;
  state->register_with_watcher();
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* state = static_cast<State*>(data);
  // Clearing registered_with lets the item register with the next watcher that appears.
  state->watcher_owner.clear();
  state->registered_with.clear();
}

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<State*>(data);
  // The error is dropped; without a connection the item is never exported.
  GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, nullptr);
  if (!connection) return;  // no bus: the item lives in the process only
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  // No free function is given, since State is never freed.
  const guint item = g_dbus_connection_register_object(connection, kItemPath, item_info(), &kItemVTable, state,
                                                       nullptr, nullptr);
  const guint menu = g_dbus_connection_register_object(connection, kMenuPath, menu_info(), &kMenuVTable, state,
                                                       nullptr, nullptr);
  // When either object fails to register, the connection is dropped and the item stays off the
  // bus.
  if (item == 0 || menu == 0) {
    g_object_unref(connection);
    return;
  }
  state->connection = connection;
  state->exported = true;
  // DO_NOT_QUEUE: if the name is taken, on_name_lost runs instead of waiting in the queue for it.
  g_bus_own_name_on_connection(connection, state->wanted_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                               on_name_acquired, on_name_lost, state, nullptr);
  // on_watcher_appeared also runs when a watcher already owns the name.
  g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                 on_watcher_vanished, state, nullptr);
}

// Items are never destroyed: D-Bus handlers hold on to them until the process ends.
std::map<std::string, TrayItem*, std::less<>>& registry() {
  // Allocated on the heap and never deleted, so it survives static destruction; std::less<> lets
  // find take a string_view without building a string.
  static auto* items = new std::map<std::string, TrayItem*, std::less<>>;
  return *items;
}

}  // namespace

// A connection of the item's own, made without blocking the main loop.
void TrayItem::State::start_bus() {
  // Only the address is looked up synchronously; without one, the item is never exported.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return;
  // on_connected gets this State when the connection is made or fails.
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, on_connected, this);
  g_free(address);
}

// The item takes ownership of its State.
TrayItem::TrayItem(std::unique_ptr<State> state) : state_(std::move(state)) {}
TrayItem::~TrayItem() = default;

const std::string& TrayItem::id() const { return state_->def.id; }
const std::string& TrayItem::tooltip() const { return state_->tooltip; }
const std::string& TrayItem::bus_name() const { return state_->bus_name; }

bool TrayItem::set_tooltip(const std::string& text) {
  // Invalid text leaves the tooltip as it was and returns false.
  if (!is_utf8(text)) return false;
  state_->tooltip = text;
  // NewToolTip carries no data; a host then reads ToolTip through item_property.
  if (state_->exported)
    g_dbus_connection_emit_signal(state_->connection, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr,
                                  nullptr);
  return true;
}

Expected<TrayItem*, std::string> create_tray(TraySpec def) {
  // Checked in order: an id, a unique id, UTF-8 texts, then a consistent icon.
  if (def.id.empty()) return unexpected(std::string("A tray item needs an id."));
  if (find_tray(def.id)) return unexpected("A tray item with the id \"" + def.id + "\" already exists.");
  // Every text is checked because each one ends up in a D-Bus string.
  bool texts_ok = is_utf8(def.id) && is_utf8(def.app_id) && is_utf8(def.title) && is_utf8(def.tooltip) &&
                  is_utf8(def.icon_name);
  for (const auto& item : def.menu) texts_ok = texts_ok && is_utf8(item.id) && is_utf8(item.text);
  if (!texts_ok) return unexpected(std::string("The texts of a tray item must be UTF-8."));

  auto state = std::make_unique<State>();
  if (def.icon) {
    // icon_value casts each side to gint32, so no side may exceed G_MAXINT32.
    constexpr unsigned kMaxSide = G_MAXINT32;
    const TrayIcon& icon = *def.icon;
    // Computed in std::size_t: a 16 by 16 icon needs exactly 1024 bytes.
    const std::size_t pixels = std::size_t{icon.width} * icon.height;
    // A zero width or height makes pixels zero and is rejected.
    if (pixels == 0 || icon.width > kMaxSide || icon.height > kMaxSide || icon.rgba.size() != pixels * 4)
      return unexpected(std::string("The tray icon's pixels do not match its size."));
    state->icon_width = icon.width;
    state->icon_height = icon.height;
    state->argb = argb_of(icon.rgba);
    // The RGBA pixels are dropped once converted; only argb keeps the image.
    def.icon.reset();
  }
  static unsigned serial = 0;
  // One serial for every item of the process: the second item of process 4242 asks for
  // org.kde.StatusNotifierItem-4242-2.
  state->wanted_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  // Copied before def is moved into the state.
  state->tooltip = def.tooltip;
  state->def = std::move(def);

  // Kept before state is moved into the item, so the bus can be started on it.
  State* raw = state.get();
  auto* item = new TrayItem(std::move(state));
  // The id is known to be free, since find_tray returned null above.
  registry().emplace(item->id(), item);
  // Started last, so the handlers only ever see a fully built state.
  raw->start_bus();
  return item;
}

TrayItem* find_tray(std::string_view id) {
  auto& items = registry();
  auto it = items.find(id);
  // Null when no item has that id.
  return it == items.end() ? nullptr : it->second;
}

}  // namespace zi::platform
