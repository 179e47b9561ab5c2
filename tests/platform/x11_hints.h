// The size limits a window asks its window manager for (WM_NORMAL_HINTS),
// read from the X server; kept apart because Xlib's macros clash with GoogleTest.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <utility>

namespace zi::testing {

struct SizeHints {
  std::optional<std::pair<int, int>> min;
  std::optional<std::pair<int, int>> max;
};

// Nothing when the window is not realized or has no hints.
std::optional<SizeHints> wm_size_hints(GtkWindow* window);

}  // namespace zi::testing
