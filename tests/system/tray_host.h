// A tray host on the test's session bus, as a desktop panel is one: it owns
// org.kde.StatusNotifierWatcher, takes the items' registrations, reads an
// item's tooltip and chooses its menu items over D-Bus. It serves on a thread
// of its own, so the test's thread only waits.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zi::testing {

class TrayHost {
 public:
  explicit TrayHost(const std::string& address);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  bool owned() const { return owned_; }

  // The bus names that registered, in order.
  std::vector<std::string> registered() const;

  // The item's tooltip title, read now; nothing when it does not answer.
  std::optional<std::string> tooltip(const std::string& item) const;
  // The name of the icon theme's icon the item shows (IconName), read now.
  std::optional<std::string> icon_name(const std::string& item) const;
  // Every tooltip text the host read after a NewToolTip signal of any item, in
  // order; the program sets it once on every pass of its watch task.
  std::vector<std::string> tooltip_history() const;

  // Sends the menu event "clicked" for the item's menu node `node`, as a panel
  // does when the user picks the entry; true when the call was answered.
  bool click(const std::string& item, std::int32_t node) const;

 private:
  void serve(const std::string& address);
  void record_tooltip(const std::string& sender);
  void set_started(bool owned);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool owned_ = false;
  std::vector<std::string> registered_;
  std::vector<std::string> history_;
};

}  // namespace zi::testing
