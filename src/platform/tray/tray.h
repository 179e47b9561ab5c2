// The tray item: a freedesktop StatusNotifierItem with a com.canonical.dbusmenu
// menu, served by this process over GDBus (libayatana-appindicator cannot
// carry a tooltip).
//
// Items are created on the main thread and live, registered under their id,
// until the process ends, so that later code finds one again with find_tray.
// Every call here, and every D-Bus request and menu callback, runs on the main
// thread's GLib context (g_main_context_default); callers on other threads
// carry their calls there themselves.
//
// Without a session bus, or without a tray host, the item still exists in the
// process (its tooltip is kept) and nothing is reported: the program must run
// on a machine that has neither. When a tray host's StatusNotifierWatcher
// appears later, the item registers with it then.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace zi::platform {

struct TrayMenuItem {
  std::string id;    // handed to the menu callback when the item is chosen
  std::string text;  // shown as it is (no mnemonics)
};

// Straight 8-bit RGBA, rows from top to bottom, width * height * 4 bytes.
struct TrayIcon {
  unsigned width = 0;
  unsigned height = 0;
  std::span<const std::uint8_t> rgba;
};

struct TraySpec {
  std::string id;       // the item's id in this process
  std::string app_id;   // the StatusNotifierItem Id (the application's identifier)
  std::string title;    // the application's name
  std::string tooltip;  // the first tooltip text
  std::vector<TrayMenuItem> menu;  // in the order shown
  std::optional<TrayIcon> icon;    // none: an item without an icon
  std::string icon_name;           // the installed icon theme's name for it, if any
  // Called on the main thread with the chosen menu item's id.
  std::function<void(const std::string& item_id)> on_menu;
};

class TrayItem {
 public:
  TrayItem(const TrayItem&) = delete;
  TrayItem& operator=(const TrayItem&) = delete;

  const std::string& id() const;
  const std::string& tooltip() const;
  // Replaces the tooltip text and tells the tray host. False, and nothing
  // changes, when the text is not UTF-8.
  bool set_tooltip(const std::string& text);
  // The well-known name the item holds on the session bus
  // ("org.kde.StatusNotifierItem-<pid>-<n>"); empty until it holds it, and
  // for good without a bus.
  const std::string& bus_name() const;

  struct State;

 private:
  friend Expected<TrayItem*, std::string> create_tray(TraySpec def);
  explicit TrayItem(std::unique_ptr<State> state);
  ~TrayItem();
  std::unique_ptr<State> state_;
};

// Creates the item, registers it under def.id and starts serving it on the
// session bus. An error text when the id is taken or empty, a text is not
// UTF-8, or the icon's bytes do not match its size.
Expected<TrayItem*, std::string> create_tray(TraySpec def);

// The item created under `id`, or null.
TrayItem* find_tray(std::string_view id);

}  // namespace zi::platform
