// The program's window as the X server and the window manager see it. Xlib's
// headers stay in the .cpp: their macros clash with GoogleTest.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zi::testing {

using XWindowId = unsigned long;

// The process that owns a window, and how that was learnt.
struct WindowOwner {
  enum class From {
    Hint,  // the window's _NET_WM_PID
    XRes,  // the X server's word (X Resource extension): the window has no _NET_WM_PID
  };
  int pid = 0;
  From from = From::Hint;
};

// Looks at the windows of one application as a desktop does: by the class
// that the application's windows carry (WM_CLASS's class, or
// _GTK_APPLICATION_ID), not by a process id hint, which GTK leaves out when
// it believes it runs sandboxed (a /.flatpak-info file).
class XClient {
 public:
  // Opens $DISPLAY; check ok().
  explicit XClient(std::string app_class);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool ok() const;

  // Every top-level window of the application whose name is exactly `title`,
  // of any process.
  std::vector<XWindowId> windows_named(const std::string& title);
  // The process that owns a window: its _NET_WM_PID, else what the X server
  // knows of the client that made it. Nothing when neither answers.
  std::optional<WindowOwner> owner(XWindowId window);
  // The one of windows_named(title) that belongs to process `pid`, if any.
  std::optional<XWindowId> window_of(const std::string& title, int pid);
  // What window_of() looks for and each way it tried, with every window of
  // that title it saw: for a failure message.
  std::string describe_search(const std::string& title, int pid);

  // Removes a property from a window, as a client that never set it.
  void delete_property(XWindowId window, const char* name);

  // The size of the window's content area.
  std::optional<std::pair<int, int>> size(XWindowId window);
  // The smallest and largest size the window asks the window manager for.
  std::optional<std::pair<int, int>> min_size(XWindowId window);
  std::optional<std::pair<int, int>> max_size(XWindowId window);

  // WM_CLASS: the instance name and the class name.
  std::optional<std::pair<std::string, std::string>> wm_class(XWindowId window);

  // Mapped and all its ancestors mapped: on screen.
  bool viewable(XWindowId window);
  // WM_STATE: 1 normal, 3 iconic, 0 withdrawn; nothing when it has none.
  std::optional<long> wm_state(XWindowId window);
  // The window the window manager says has the focus (_NET_ACTIVE_WINDOW).
  std::optional<XWindowId> active_window();
  // A window manager has announced itself (_NET_SUPPORTING_WM_CHECK).
  bool window_manager_running();

  // How many different colours the window's pixels have now (0 when it
  // cannot be read, e.g. while it is not on screen).
  std::size_t colour_count(XWindowId window);
  // How many of the window's pixels have `colour` (0xRRGGBB), each channel
  // within `tolerance`.
  std::size_t pixels_of(XWindowId window, std::uint32_t colour, int tolerance);
  // The colour (0xRRGGBB) of one pixel of the window's content.
  std::optional<std::uint32_t> pixel(XWindowId window, int x, int y);

  // Sends _NET_WM_PING, as a window manager does, and waits at most `deadline`
  // for the program's answer, which only its event loop gives.
  bool ping(XWindowId window, std::chrono::milliseconds deadline);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zi::testing
