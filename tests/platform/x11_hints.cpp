/*
 * Reads the window manager size hints of a GTK window's X11 window. It reports only the minimum
 * and maximum sizes whose flags are set. A window without a GDK window, on another backend, or
 * with unreadable hints gives nothing.
 */
#include "x11_hints.h"

#include <gdk/gdkx.h>
#include <X11/Xutil.h>

namespace zi::testing {

std::optional<SizeHints> wm_size_hints(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &hints, &supplied)) return std::nullopt;
  SizeHints out;
  // Each limit is filled only when its flag is set, so an unset limit stays empty rather than
  // reading as zero.
  if (hints.flags & PMinSize) out.min = std::pair{hints.min_width, hints.min_height};
  if (hints.flags & PMaxSize) out.max = std::pair{hints.max_width, hints.max_height};
  return out;
}

}  // namespace zi::testing
