// The tray item as a tray host sees it: a private session bus, a connection of
// the test's own that reads the item's properties and menu and clicks its
// items, and a fake StatusNotifierWatcher that the item registers with.
// The item answers on the main context, so every wait here runs that context.
#include "platform/tray/tray.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/dbus_session.h"
#include "common/temp_dir.h"
#include "common/wait.h"

namespace zi {
namespace {

using namespace std::chrono_literals;
using platform::create_tray;
using platform::find_tray;
using platform::TrayIcon;
using platform::TrayItem;
using platform::TraySpec;
using testing::DbusSession;
using testing::ScopedEnv;
using testing::TempDir;

// Object paths and interfaces a tray host uses: the item's properties under the StatusNotifierItem
// interface, its menu under the dbusmenu interface.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// Runs the main context until `pred` holds or the deadline passes.
template <typename Pred>
bool pump_until(Pred&& pred, std::chrono::milliseconds deadline = 10s) {
  // Each poll first dispatches every event already pending on the default main context without
  // blocking, then tests `pred`; wait_until repeats this until it holds or `deadline` passes.
  return testing::wait_until(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return pred();
      },
      deadline);
}

using Variant = std::shared_ptr<GVariant>;

// g_variant_take_ref sinks a floating reference or adopts a full one, so the shared_ptr owns
// exactly one reference. A null input, such as a failed call's result, stays null.
Variant own(GVariant* value) {
  return value ? Variant(g_variant_take_ref(value), g_variant_unref) : nullptr;
}

// Returns a floating "ai" value, meant to be consumed by the g_variant_new call it is passed to.
GVariant* ints(const std::vector<gint32>& values) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, values.data(), values.size(), sizeof(gint32));
}

// The explicit length means `names` needs no terminating null pointer.
GVariant* strv(const std::vector<const char*>& names) {
  return g_variant_new_strv(names.data(), static_cast<gssize>(names.size()));
}

// Type annotations are on, which is why the expected strings contain forms such as "uint32 3",
// "objectpath '/MenuBar'" and "@a(iiay) []".
std::string print(const Variant& value) {
  if (!value) return "(none)";
  gchar* text = g_variant_print(value.get(), TRUE);
  std::string out(text);
  g_free(text);
  return out;
}

struct Reply {
  Variant value;      // null on an error
  std::string error;  // the D-Bus error name
};

// A connection of the test's own to the session bus, as a tray host has.
class Peer {
 public:
  // Opens a new connection to the session bus address instead of the process's shared one, so the
  // test talks to the item as a separate client with its own unique name. Any error is kept for
  // failure(), and ready() stays false.
  Peer() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (error) {
      failure_ = error->message;
      g_error_free(error);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // Closes before the last unref so the bus drops this client, and its names, before the object
  // goes.
  ~Peer() {
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }

  bool ready() const { return connection_ != nullptr; }
  const std::string& failure() const { return failure_; }
  GDBusConnection* connection() const { return connection_; }

  // Calls a method and waits for the answer while running the main context.
  Reply call(const std::string& dest, const char* path, const char* interface, const char* method,
             GVariant* params = nullptr) {
    // Lives on this stack frame; the callback runs from inside pump_until, before call returns.
    struct Pending {
      bool done = false;
      Reply reply;
    } pending;
    // The 5000 ms timeout guarantees the callback runs; a floating `params` is consumed by the
    // call.
    g_dbus_connection_call(
        connection_, dest.c_str(), path, interface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GError* error = nullptr;
          p->reply.value = own(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
          if (error) {
            // The remote D-Bus error name, such as org.freedesktop.DBus.Error.InvalidArgs, is kept
            // when there is one, so tests can compare names. Local failures keep the message
            // instead.
            gchar* name = g_dbus_error_get_remote_error(error);
            p->reply.error = name ? name : error->message;
            g_free(name);
            g_error_free(error);
          }
          p->done = true;
        },
        &pending);
    // The call itself gives up after 5 s, so this ends.
    pump_until([&] { return pending.done; }, 30s);
    return pending.reply;
  }

  Variant property(const std::string& dest, const char* path, const char* interface, const char* name) {
    // Properties.Get answers "(v)": child 0 is the boxed variant, and unboxing it gives the
    // property value. Any error yields null.
    Reply reply = call(dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name));
    if (!reply.value) return nullptr;
    Variant boxed = own(g_variant_get_child_value(reply.value.get(), 0));
    return own(g_variant_get_variant(boxed.get()));
  }

 private:
  GDBusConnection* connection_ = nullptr;
  std::string failure_;
};

// A tray host's StatusNotifierWatcher that records every registration.
class FakeWatcher {
 public:
  // Registers the watcher object first and only then asks for the well-known name, so a
  // registration that arrives as soon as the name appears already finds the object. Blocks until
  // the name is owned (up to 10 s).
  explicit FakeWatcher(GDBusConnection* connection) : connection_(connection) {
    // Parsed once and shared by every watcher; both it and the vtable must outlive every
    // registration.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(R"xml(<node>
      <interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      </interface></node>)xml",
                                                               nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          const char* service = nullptr;
          // "&s" borrows the string from `params`, so it is copied into `registered` before the
          // reply.
          g_variant_get(params, "(&s)", &service);
          static_cast<FakeWatcher*>(data)->registered.emplace_back(service);
          // An empty reply, matching a method with no out arguments.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                this, nullptr, nullptr);
    // With no flags the name is neither replaceable nor taken over, so the previous watcher must
    // be gone before a new one asks for it. No lost-name callback is set, so a refused name just
    // leaves `owned` false.
    owner_ = g_bus_own_name_on_connection(
        connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<FakeWatcher*>(data)->owned = true; },
        nullptr, this, nullptr);
    pump_until([&] { return owned; });
  }
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;
  ~FakeWatcher() {
    // Releasing the name makes the watcher vanish from the bus, which is what later watchers in
    // the registration test depend on.
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(connection_, object_);
  }

  bool has(const std::string& service) const {
    return std::find(registered.begin(), registered.end(), service) != registered.end();
  }

  // Set by the name-acquired callback.
  bool owned = false;
  // Service names in arrival order, duplicates kept, so a test can count repeated registrations.
  std::vector<std::string> registered;

 private:
  GDBusConnection* connection_;
  guint object_ = 0;
  guint owner_ = 0;
};

// A 32 x 32 icon, transparent black but for two known pixels.
struct TestIcon {
  static constexpr unsigned kSide = 32;
  // RGBA bytes, row-major, four per pixel, all zero to start.
  std::vector<std::uint8_t> rgba = std::vector<std::uint8_t>(kSide * kSide * 4, 0);
  TestIcon() {
    set(0, 0, {0xff, 0x00, 0x00, 0x80});
    set(3, 2, {0x11, 0x22, 0x33, 0x44});
  }
  void set(unsigned x, unsigned y, std::array<std::uint8_t, 4> pixel) {
    // Byte offset is (y * 32 + x) * 4; for (3, 2) that is 67 * 4 = 268.
    std::copy(pixel.begin(), pixel.end(), rgba.begin() + (y * kSide + x) * 4);
  }
  TrayIcon icon() const { return {kSide, kSide, rgba}; }
};

// `chosen` may be null; then menu choices are dropped. Menu items are listed as (key, label)
// pairs, and the key is what on_menu receives.
TraySpec spec_of(std::string id, std::vector<std::string>* chosen) {
  TraySpec def;
  def.id = std::move(id);
  def.app_id = "com.dunmarch.zezevid.uploader";
  def.title = "Zevizar Ivovadid";
  def.tooltip = "Zevizar Ivovadid";
  def.menu = {{"open", "Open Zevizar Ivovadid"}, {"quit", "Quit"}};
  def.on_menu = [chosen](const std::string& item) {
    if (chosen) chosen->push_back(item);
  };
  return def;
}

class TrayBusTest : public ::testing::Test {
 protected:
  // The peer is created only once the session bus is up, so its address lookup finds that bus.
  // Declared after `session_`, it is also destroyed first.
  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << session_.failure();
    peer_.emplace();
    ASSERT_TRUE(peer_->ready()) << peer_->failure();
  }

  // Creates the item and waits until it holds its name on the bus.
  TrayItem* make(TraySpec def) {
    // Creation returns either the item or an error message.
    auto made = create_tray(std::move(def));
    EXPECT_TRUE(made) << made.error();
    if (!made) return nullptr;
    TrayItem* item = *made;
    // bus_name() stays empty until the item owns its name, so property reads before this would
    // have no destination.
    EXPECT_TRUE(pump_until([&] { return !item->bus_name().empty(); })) << "the item never took its bus name";
    return item;
  }

  Variant item_property(TrayItem* item, const char* name) {
    return peer_->property(item->bus_name(), kItemPath, kItemInterface, name);
  }
  Reply menu_call(TrayItem* item, const char* method, GVariant* params) {
    return peer_->call(item->bus_name(), kMenuPath, kMenuInterface, method, params);
  }

  DbusSession session_;
  std::optional<Peer> peer_;
  std::vector<std::string> chosen_;
};

TEST_F(TrayBusTest, ItemIsServedWithItsProperties) {
  TrayItem* item = make(spec_of("props", &chosen_));
  ASSERT_TRUE(item);

  // The name is the item interface name, this process's id and a number, for example "…-1234-1".
  const std::regex name_form("org\\.kde\\.StatusNotifierItem-" + std::to_string(::getpid()) + "-[0-9]+");
  EXPECT_TRUE(std::regex_match(item->bus_name(), name_form)) << item->bus_name();

  // ToolTip is (icon name, pixmaps, title, text): the tooltip string sits in the title field with
  // the others empty. No icon name was given, so IconName is empty.
  const std::pair<const char*, const char*> item_props[] = {
      {"Category", "'ApplicationStatus'"},
      {"Id", "'com.dunmarch.zezevid.uploader'"},
      {"Title", "'Zevizar Ivovadid'"},
      {"Status", "'Active'"},
      {"WindowId", "0"},
      {"IconName", "''"},
      {"ItemIsMenu", "true"},
      {"Menu", "objectpath '/MenuBar'"},
      {"ToolTip", "('', @a(iiay) [], 'Zevizar Ivovadid', '')"},
  };
  for (const auto& [name, expected] : item_props) EXPECT_EQ(print(item_property(item, name)), expected) << name;

  // The menu object reports protocol version 3, left-to-right text and normal status.
  const std::pair<const char*, const char*> menu_props[] = {
      {"Version", "uint32 3"}, {"TextDirection", "'ltr'"}, {"Status", "'normal'"}};
  for (const auto& [name, expected] : menu_props)
    EXPECT_EQ(print(peer_->property(item->bus_name(), kMenuPath, kMenuInterface, name)), expected) << name;
}

// The icon comes twice: by the installed icon's name, which a host draws at
// its own size, and as pixels, for a host that cannot find that name.
TEST_F(TrayBusTest, IconIsNamedAndArgbInNetworkOrder) {
  // Pixel (0,0) is ff 00 00 80 and pixel (3,2) is 11 22 33 44 in RGBA; every other pixel is zero.
  TestIcon icon;
  TraySpec with_icon = spec_of("icon", &chosen_);
  with_icon.icon = icon.icon();
  with_icon.icon_name = "com.dunmarch.zezevid.uploader";
  TrayItem* item = make(std::move(with_icon));
  ASSERT_TRUE(item);
  EXPECT_EQ(print(item_property(item, "IconName")), "'com.dunmarch.zezevid.uploader'");

  // IconPixmap is a list of (width, height, bytes); one size is expected.
  Variant pixmaps = item_property(item, "IconPixmap");
  ASSERT_TRUE(pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1u);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, &bytes);
  Variant data = own(bytes);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  gsize size = 0;
  // Element size 1 reads the "ay" as raw bytes; the length must be 32 * 32 * 4 = 4096.
  const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(data.get(), &size, 1));
  ASSERT_EQ(size, 32u * 32u * 4u);
  const std::size_t at = (2 * 32 + 3) * 4;  // x 3, y 2
  // RGBA 11 22 33 44 comes back as 44 11 22 33: alpha moved to the front, colour bytes unchanged,
  // so colours are not premultiplied by alpha.
  EXPECT_EQ(std::vector<std::uint8_t>(argb + at, argb + at + 4), (std::vector<std::uint8_t>{0x44, 0x11, 0x22, 0x33}));
  EXPECT_EQ(std::vector<std::uint8_t>(argb, argb + 4), (std::vector<std::uint8_t>{0x80, 0xff, 0x00, 0x00}));

  // A second item in the same process; with no icon, its pixmap list is empty and IconName is an
  // empty string.
  TrayItem* plain = make(spec_of("no-icon", &chosen_));
  ASSERT_TRUE(plain);
  EXPECT_EQ(print(item_property(plain, "IconPixmap")), "@a(iiay) []");
  EXPECT_EQ(print(item_property(plain, "IconName")), "''");
}

TEST_F(TrayBusTest, TooltipChangeIsReadAndSignalled) {
  TrayItem* item = make(spec_of("tooltip", &chosen_));
  ASSERT_TRUE(item);
  int signals = 0;
  // Subscribes on the peer's own connection, the way a host listens for NewToolTip.
  const guint subscription = g_dbus_connection_signal_subscribe(
      peer_->connection(), item->bus_name().c_str(), kItemInterface, "NewToolTip", kItemPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
        ++*static_cast<int*>(data);
      },
      &signals, nullptr);
  // The subscription reaches the bus before the change, as a host's does.
  ASSERT_TRUE(peer_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping").value);

  // A successful change emits exactly one NewToolTip, and the property and tooltip() both show the
  // new text.
  EXPECT_TRUE(item->set_tooltip("Zevizar Ivovadid: 12 to upload"));
  EXPECT_TRUE(pump_until([&] { return signals == 1; }));
  EXPECT_EQ(print(item_property(item, "ToolTip")), "('', @a(iiay) [], 'Zevizar Ivovadid: 12 to upload', '')");
  EXPECT_EQ(item->tooltip(), "Zevizar Ivovadid: 12 to upload");

  // Text that is not UTF-8 cannot go on the bus: refused, the old text stays.
  EXPECT_FALSE(item->set_tooltip("Zevizar \xff"));
  EXPECT_EQ(item->tooltip(), "Zevizar Ivovadid: 12 to upload");
  EXPECT_EQ(print(item_property(item, "ToolTip")), "('', @a(iiay) [], 'Zevizar Ivovadid: 12 to upload', '')");
  // The refused change emitted no signal.
  EXPECT_EQ(signals, 1);
  g_dbus_connection_signal_unsubscribe(peer_->connection(), subscription);
}

TEST_F(TrayBusTest, MenuLayoutHoldsTheItemsInOrder) {
  TrayItem* item = make(spec_of("layout", &chosen_));
  ASSERT_TRUE(item);
  // Items get ids 1 and 2 in menu order; each has label, enabled and visible properties, and no
  // children.
  const char* const open = "(1, {'label': <'Open Zevizar Ivovadid'>, 'enabled': <true>, 'visible': <true>}, @av [])";
  const char* const quit = "(2, {'label': <'Quit'>, 'enabled': <true>, 'visible': <true>}, @av [])";
  // The root is id 0; its only property is children-display.
  const std::string root = "(0, {'children-display': <'submenu'>}, ";

  struct Case {
    gint32 parent;
    gint32 depth;
    std::vector<const char*> names;
    std::string expected;
  };
  // Depth -1 gives all levels, 1 the children, 0 the root with an empty child list. Parent 2 gives
  // only that item. A property-name list of "label" filters every node, leaving the root with no
  // properties. Layout revision is 1 in every case.
  const Case cases[] = {
      {0, -1, {}, "(uint32 1, " + root + "[<" + open + ">, <" + quit + ">]))"},
      {0, 1, {}, "(uint32 1, " + root + "[<" + open + ">, <" + quit + ">]))"},
      {0, 0, {}, "(uint32 1, " + root + "@av []))"},
      {2, -1, {}, std::string("(uint32 1, ") + quit + ")"},
      {0, -1, {"label"}, "(uint32 1, (0, @a{sv} {}, [<(1, {'label': <'Open Zevizar Ivovadid'>}, @av [])>, "
                         "<(2, {'label': <'Quit'>}, @av [])>]))"},
  };
  for (const Case& c : cases) {
    Reply reply = menu_call(item, "GetLayout", g_variant_new("(ii@as)", c.parent, c.depth, strv(c.names)));
    EXPECT_EQ(print(reply.value), c.expected) << c.parent << " " << c.depth << " " << reply.error;
  }
  // An id with no item is refused with InvalidArgs.
  EXPECT_EQ(menu_call(item, "GetLayout", g_variant_new("(ii@as)", 3, -1, strv({}))).error,
            "org.freedesktop.DBus.Error.InvalidArgs");

  EXPECT_EQ(print(menu_call(item, "GetProperty", g_variant_new("(is)", 2, "label")).value), "(<'Quit'>,)");
  // A property the item lacks gives an error reply, hence no value.
  EXPECT_FALSE(menu_call(item, "GetProperty", g_variant_new("(is)", 2, "icon-name")).value);
  // Unknown id 9 is left out, and the others come back in request order: 2, then 1.
  EXPECT_EQ(print(menu_call(item, "GetGroupProperties", g_variant_new("(@ai@as)", ints({2, 9, 1}), strv({"label"})))
                      .value),
            "([(2, {'label': <'Quit'>}), (1, {'label': <'Open Zevizar Ivovadid'>})],)");
  // False: the menu never needs updating before it is shown.
  EXPECT_EQ(print(menu_call(item, "AboutToShow", g_variant_new("(i)", 0)).value), "(false,)");
  // Answers (ids needing update, ids with errors): ids 0 and 1 exist, only 7 is reported.
  EXPECT_EQ(print(menu_call(item, "AboutToShowGroup", g_variant_new("(@ai)", ints({0, 1, 7}))).value),
            "(@ai [], [7])");
}

// dbusmenu reads one "_" as an access-key mark; texts are shown as they are.
TEST_F(TrayBusTest, UnderscoresInTextsAreShown) {
  TraySpec def = spec_of("underscore", &chosen_);
  def.menu = {{"x", "a_b__c"}};
  TrayItem* item = make(std::move(def));
  ASSERT_TRUE(item);
  // Each "_" is doubled so it shows literally: the 1 and 2 underscores of "a_b__c" become 2 and 4.
  EXPECT_EQ(print(menu_call(item, "GetProperty", g_variant_new("(is)", 1, "label")).value), "(<'a__b____c'>,)");
}

TEST_F(TrayBusTest, ClickedItemsReachTheCallbackOnTheMainThread) {
  std::vector<std::thread::id> threads;
  TraySpec def = spec_of("events", &chosen_);
  def.on_menu = [&](const std::string& item) {
    chosen_.push_back(item);
    threads.push_back(std::this_thread::get_id());
  };
  TrayItem* item = make(std::move(def));
  ASSERT_TRUE(item);
  // Event takes (item id, event type, data, timestamp); data and timestamp are zero here.
  auto event = [&](gint32 id, const char* kind) {
    return menu_call(item, "Event", g_variant_new("(isvu)", id, kind, g_variant_new_int32(0), 0u));
  };

  EXPECT_TRUE(event(1, "clicked").value);
  EXPECT_TRUE(event(2, "clicked").value);
  // Clicking ids 1 and 2 hands on_menu the keys of the first and second menu entries.
  EXPECT_EQ(chosen_, (std::vector<std::string>{"open", "quit"}));

  // Other events, and the root, choose nothing; an unknown item is an error.
  EXPECT_TRUE(event(1, "hovered").value);
  EXPECT_TRUE(event(2, "opened").value);
  EXPECT_TRUE(event(0, "clicked").value);
  EXPECT_EQ(event(5, "clicked").error, "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(chosen_.size(), 2u);

  // EventGroup reports ids it does not know (9) and still handles the rest: the click on 2 chooses
  // quit, and the hover on 1 does nothing.
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&events, "(isvu)", 9, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&events, "(isvu)", 2, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&events, "(isvu)", 1, "hovered", g_variant_new_int32(0), 0u);
  EXPECT_EQ(print(menu_call(item, "EventGroup", g_variant_new("(a(isvu))", &events)).value), "([9],)");
  EXPECT_EQ(chosen_, (std::vector<std::string>{"open", "quit", "quit"}));
  // The builder was consumed by g_variant_new, so it is set up again. A group made up only of
  // unknown ids is refused outright.
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&events, "(isvu)", 9, "clicked", g_variant_new_int32(0), 0u);
  EXPECT_EQ(menu_call(item, "EventGroup", g_variant_new("(a(isvu))", &events)).error,
            "org.freedesktop.DBus.Error.InvalidArgs");

  // Every callback ran on this thread, the one that runs the main context while calls wait.
  for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

// A tray host's watcher learns of the item whether it comes before or after
// the item, and again when the host restarts.
TEST_F(TrayBusTest, ItemRegistersWithEveryWatcher) {
  {
    // The watcher owns its name before the item exists, so the item must register when it starts.
    SCOPED_TRACE("watcher first");
    FakeWatcher watcher(peer_->connection());
    ASSERT_TRUE(watcher.owned);
    TrayItem* item = make(spec_of("watched-early", &chosen_));
    ASSERT_TRUE(item);
    EXPECT_TRUE(pump_until([&] { return watcher.has(item->bus_name()); }));
  }
  // The first watcher left with its scope, so the item made next starts with no watcher.
  SCOPED_TRACE("watcher later, then restarted");
  TrayItem* item = make(spec_of("watched-late", &chosen_));
  ASSERT_TRUE(item);
  Peer host;
  ASSERT_TRUE(host.ready()) << host.failure();
  // The same host taking the name again, then another host.
  for (GDBusConnection* connection : {host.connection(), host.connection(), peer_->connection()}) {
    FakeWatcher watcher(connection);
    ASSERT_TRUE(watcher.owned);
    EXPECT_TRUE(pump_until([&] { return watcher.has(item->bus_name()); }));
    EXPECT_EQ(std::count(watcher.registered.begin(), watcher.registered.end(), item->bus_name()), 1);
  }
}

// No session bus at all, or an address where no bus answers: the item exists
// in the process and keeps its tooltip.
TEST(TrayNoBusTest, ItemWorksWithoutABus) {
  // No address at all, and an address where no bus listens.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"no-bus-address", std::nullopt},
      {"dead-bus-address", "unix:path=/nonexistent/zi-tray-test-bus"},
  };
  for (const auto& [id, address] : cases) {
    SCOPED_TRACE(id);
    // An empty runtime directory, so no bus socket left there by the user's session can be found.
    TempDir runtime;
    ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", runtime.path().string());
    env.set("DBUS_SESSION_BUS_ADDRESS", address.value_or(""));
    // Setting through `env` first means the old value is restored afterwards; the variable is then
    // removed outright.
    if (!address) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Without an address GLib would try to autolaunch a bus for the display.
    env.set("DISPLAY", "");
    ::unsetenv("DISPLAY");

    std::vector<std::string> chosen;
    // Creation still succeeds without a bus, and the tooltip can be read and changed in the
    // process.
    auto made = create_tray(spec_of(id, &chosen));
    ASSERT_TRUE(made) << made.error();
    TrayItem* item = *made;
    EXPECT_EQ(item->tooltip(), "Zevizar Ivovadid");
    EXPECT_TRUE(item->set_tooltip("Zevizar Ivovadid: up to date"));
    EXPECT_EQ(item->tooltip(), "Zevizar Ivovadid: up to date");
    // Let the failed connection finish; the item stays off the bus.
    EXPECT_FALSE(pump_until([&] { return !item->bus_name().empty(); }, 300ms));
    // The item is still in the registry under its id.
    EXPECT_EQ(find_tray(id), item);
  }
}

TEST(TrayRegistryTest, ItemsAreFoundByIdAndIdsAreUnique) {
  TempDir runtime;
  ScopedEnv env;
  // A dead bus address keeps these items off any bus.
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zi-tray-test-bus");

  auto made = create_tray(spec_of("main", nullptr));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(find_tray("main"), *made);
  EXPECT_EQ(find_tray("main")->id(), "main");
  EXPECT_EQ(find_tray("elsewhere"), nullptr);

  // A second item with the same id is refused, and the registry still returns the first one.
  auto again = create_tray(spec_of("main", nullptr));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "A tray item with the id \"main\" already exists.");
  EXPECT_EQ(find_tray("main"), *made);
}

TEST(TrayRegistryTest, BadSpecsAreRefused) {
  TestIcon good;
  // One byte short of 32 * 32 * 4.
  const std::vector<std::uint8_t> short_rgba(32 * 32 * 4 - 1, 0);
  struct Case {
    const char* name;
    TraySpec def;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"no id", spec_of("", nullptr), "A tray item needs an id."});
  cases.push_back({"short icon", spec_of("bad-icon", nullptr), "The tray icon's pixels do not match its size."});
  cases.back().def.icon = TrayIcon{32, 32, short_rgba};
  cases.push_back({"empty icon", spec_of("empty-icon", nullptr), "The tray icon's pixels do not match its size."});
  // A 0 x 0 icon with no pixels is refused with the same error as a mismatched one.
  cases.back().def.icon = TrayIcon{0, 0, {}};
  cases.push_back({"tooltip", spec_of("bad-tooltip", nullptr), "The texts of a tray item must be UTF-8."});
  // A lone UTF-8 lead byte with no continuation.
  cases.back().def.tooltip = "\xc3";
  cases.push_back({"icon name", spec_of("bad-icon-name", nullptr), "The texts of a tray item must be UTF-8."});
  cases.back().def.icon_name = "zi\xff";
  cases.push_back({"menu text", spec_of("bad-menu", nullptr), "The texts of a tray item must be UTF-8."});
  cases.back().def.menu.push_back({"x", "Quit\xff"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id is copied before `def` is moved into create_tray, so the registry can be checked
    // afterwards.
    const std::string id = c.def.id;
    auto made = create_tray(std::move(c.def));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.error);
    // A refused spec leaves nothing registered under its id.
    EXPECT_EQ(find_tray(id), nullptr);
  }
}

}  // namespace
}  // namespace zi
