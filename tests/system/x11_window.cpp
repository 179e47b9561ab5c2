#include "system/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <vector>

namespace zi::testing {

namespace {

// Windows come and go while the tests look at them: a request about a window
// that has just gone is an answer of "nothing", not the end of the process.
std::atomic<int> g_x_errors{0};
int count_error(Display*, XErrorEvent*) {
  ++g_x_errors;
  return 0;
}

}  // namespace

struct XClient::State {
  Display* display = nullptr;
  Window root = 0;
  long next_ping = 1000;

  Atom atom(const char* name) { return XInternAtom(display, name, False); }

  // One property as 32-bit items (longs in Xlib), or nothing.
  std::optional<std::vector<unsigned long>> cardinals(Window window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, atom(name), 0, 64, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success ||
        data == nullptr) {
      return std::nullopt;
    }
    std::optional<std::vector<unsigned long>> out;
    if (format == 32) {
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      out.emplace(items, items + count);
    }
    XFree(data);
    return out;
  }

  std::optional<std::string> name(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    for (const char* property : {"_NET_WM_NAME", "WM_NAME"}) {
      if (XGetWindowProperty(display, window, atom(property), 0, 1024, False, AnyPropertyType, &type, &format,
                             &count, &after, &data) == Success &&
          data != nullptr) {
        std::string text(reinterpret_cast<const char*>(data), count);
        XFree(data);
        if (format == 8) return text;
      }
    }
    return std::nullopt;
  }

  void walk(Window window, std::vector<Window>& out) {
    out.push_back(window);
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root_return, &parent, &children, &count)) return;
    std::vector<Window> list(children, children + count);
    if (children != nullptr) XFree(children);
    for (Window child : list) walk(child, out);
  }

  // The minimum (PMinSize) or maximum (PMaxSize) size of WM_NORMAL_HINTS.
  std::optional<std::pair<int, int>> size_hint(Window window, long which) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(display, window, &hints, &supplied) || !(hints.flags & which)) return std::nullopt;
    if (which == PMinSize) return std::make_pair(hints.min_width, hints.min_height);
    return std::make_pair(hints.max_width, hints.max_height);
  }

  XImage* image(Window window, int& width, int& height) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return nullptr;
    width = attributes.width;
    height = attributes.height;
    return XGetImage(display, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes,
                     ZPixmap);
  }
};

XClient::XClient() : state_(std::make_unique<State>()) {
  XSetErrorHandler(count_error);
  state_->display = XOpenDisplay(nullptr);
  if (state_->display == nullptr) return;
  state_->root = DefaultRootWindow(state_->display);
  // The answers to our pings are sent to the root window for its
  // substructure listeners.
  XSelectInput(state_->display, state_->root, SubstructureNotifyMask);
  XSync(state_->display, False);
}

XClient::~XClient() {
  if (state_->display != nullptr) XCloseDisplay(state_->display);
}

bool XClient::ok() const { return state_->display != nullptr; }

std::vector<XWindowId> XClient::windows_named(const std::string& title) {
  std::vector<Window> all;
  state_->walk(state_->root, all);
  std::vector<XWindowId> out;
  for (Window w : all) {
    // The program's own windows carry its pid; a window manager's frames do not.
    if (state_->name(w) == title && state_->cardinals(w, "_NET_WM_PID")) out.push_back(w);
  }
  return out;
}

std::optional<XWindowId> XClient::window_of(const std::string& title, int pid) {
  for (XWindowId w : windows_named(title)) {
    auto owner = state_->cardinals(w, "_NET_WM_PID");
    if (owner && !owner->empty() && static_cast<int>(owner->front()) == pid) return w;
  }
  return std::nullopt;
}

std::optional<std::pair<int, int>> XClient::size(XWindowId window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(state_->display, window, &attributes)) return std::nullopt;
  return std::make_pair(attributes.width, attributes.height);
}

std::optional<std::pair<int, int>> XClient::min_size(XWindowId window) { return state_->size_hint(window, PMinSize); }

std::optional<std::pair<int, int>> XClient::max_size(XWindowId window) { return state_->size_hint(window, PMaxSize); }

bool XClient::viewable(XWindowId window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(state_->display, window, &attributes) && attributes.map_state == IsViewable;
}

std::optional<std::pair<std::string, std::string>> XClient::wm_class(XWindowId window) {
  XClassHint hint{};
  if (XGetClassHint(state_->display, window, &hint) == 0) return std::nullopt;
  std::pair<std::string, std::string> names{hint.res_name != nullptr ? hint.res_name : "",
                                            hint.res_class != nullptr ? hint.res_class : ""};
  XFree(hint.res_name);
  XFree(hint.res_class);
  return names;
}

std::optional<long> XClient::wm_state(XWindowId window) {
  auto state = state_->cardinals(window, "WM_STATE");
  if (!state || state->empty()) return std::nullopt;
  return static_cast<long>(state->front());
}

std::optional<XWindowId> XClient::active_window() {
  auto active = state_->cardinals(state_->root, "_NET_ACTIVE_WINDOW");
  if (!active || active->empty() || active->front() == 0) return std::nullopt;
  return active->front();
}

bool XClient::window_manager_running() {
  auto check = state_->cardinals(state_->root, "_NET_SUPPORTING_WM_CHECK");
  return check && !check->empty() && check->front() != 0;
}

std::size_t XClient::colour_count(XWindowId window) {
  int width = 0, height = 0;
  XImage* image = state_->image(window, width, height);
  if (image == nullptr) return 0;
  std::vector<bool> seen(1u << 24);
  std::size_t count = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long colour = XGetPixel(image, x, y) & 0xffffff;
      if (!seen[colour]) {
        seen[colour] = true;
        ++count;
      }
    }
  }
  XDestroyImage(image);
  return count;
}

std::size_t XClient::pixels_of(XWindowId window, std::uint32_t colour, int tolerance) {
  int width = 0, height = 0;
  XImage* image = state_->image(window, width, height);
  if (image == nullptr) return 0;
  auto near = [&](unsigned long pixel, int shift) {
    return std::abs(static_cast<int>((pixel >> shift) & 0xff) - static_cast<int>((colour >> shift) & 0xff)) <=
           tolerance;
  };
  std::size_t count = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      count += near(pixel, 16) && near(pixel, 8) && near(pixel, 0);
    }
  }
  XDestroyImage(image);
  return count;
}

std::optional<std::uint32_t> XClient::pixel(XWindowId window, int x, int y) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(state_->display, window, &attributes) || attributes.map_state != IsViewable ||
      x < 0 || y < 0 || x >= attributes.width || y >= attributes.height) {
    return std::nullopt;
  }
  XImage* image = XGetImage(state_->display, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  const auto colour = static_cast<std::uint32_t>(XGetPixel(image, 0, 0) & 0xffffff);
  XDestroyImage(image);
  return colour;
}

bool XClient::ping(XWindowId window, std::chrono::milliseconds deadline) {
  Display* d = state_->display;
  const long stamp = ++state_->next_ping;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = state_->atom("WM_PROTOCOLS");
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(state_->atom("_NET_WM_PING"));
  event.xclient.data.l[1] = stamp;
  event.xclient.data.l[2] = static_cast<long>(window);
  XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);

  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    while (XPending(d) > 0) {
      XEvent got;
      XNextEvent(d, &got);
      if (got.type == ClientMessage && got.xclient.window == state_->root &&
          static_cast<Atom>(got.xclient.data.l[0]) == state_->atom("_NET_WM_PING") &&
          got.xclient.data.l[1] == stamp) {
        return true;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

}  // namespace zi::testing
