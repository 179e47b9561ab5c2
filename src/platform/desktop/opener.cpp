/*
 * Asks GIO to launch the default application for a URL and reports only whether it started.
 */
#include <gio/gio.h>

#include "platform/desktop/desktop.h"

namespace zi::platform {

bool open_url(const std::string& url) {
  GError* error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  g_clear_error(&error);
  return opened;
}

}  // namespace zi::platform
