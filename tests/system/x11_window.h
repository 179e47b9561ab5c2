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

class XClient {
 public:
  // Opens $DISPLAY; check ok().
  XClient();
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool ok() const;

  // Every top-level client window whose name is exactly `title`, of any process.
  std::vector<XWindowId> windows_named(const std::string& title);
  // The one of those that belongs to process `pid`, if any.
  std::optional<XWindowId> window_of(const std::string& title, int pid);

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
