/*
 * Answers questions about one application's windows on the X server the tests run against. State
 * holds the connection, the root window, the application class, a ping counter and whether the
 * server has X Resource 1.2, and every XClient method runs through its helpers. Windows are found
 * by walking the whole tree from the root and keeping those whose name and class both match; an
 * owner's pid comes from _NET_WM_PID, else from the X server. Call ok() before the rest, since the
 * other methods use the display without checking it. ping() depends on the root-window selection
 * that the constructor makes.
 */
#include "system/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace zi::testing {

namespace {

// Windows come and go while the tests look at them: a request about a window
// that has just gone is an answer of "nothing", not the end of the process.
std::atomic<int> g_x_errors{0};
// Xlib's default error handler ends the process. Returning from this one leaves the failed request
// to give its own failure result instead, such as a zero status or a null pointer, which the
// helpers below turn into "nothing".
int count_error(Display*, XErrorEvent*) {
  ++g_x_errors;
  return 0;
}

}  // namespace

// Shared by every XClient method; display is null when XOpenDisplay failed.
struct XClient::State {
  Display* display = nullptr;
  Window root = 0;
  // Pre-incremented by each ping, so the first stamp sent is 1001 and no two pings of one client
  // share a stamp.
  long next_ping = 1000;
  std::string app_class;
  // The server answers XResQueryClientIds (X Resource extension 1.2).
  bool client_ids = false;

  // With only_if_exists False the atom is created when the server does not know it yet, so every
  // lookup gets an atom back.
  Atom atom(const char* name) { return XInternAtom(display, name, False); }

  // One property as 32-bit items (longs in Xlib), or nothing.
  std::optional<std::vector<unsigned long>> cardinals(Window window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units, so at most 64 items are read. Xlib hands format-32
    // data back as an array of long even where long is 64 bits, which is why the cast below is to
    // unsigned long.
    if (XGetWindowProperty(display, window, atom(name), 0, 64, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success ||
        data == nullptr) {
      return std::nullopt;
    }
    std::optional<std::vector<unsigned long>> out;
    if (format == 32) {
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      // A property of another format still has its data freed, and the result is nothing.
      out.emplace(items, items + count);
    }
    XFree(data);
    return out;
  }

  // One property as 8-bit text, or nothing.
  std::optional<std::string> text(Window window, const char* property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Up to 1024 32-bit units, that is 4096 bytes. The format is checked only after the copy, so
    // the buffer is freed on both paths.
    if (XGetWindowProperty(display, window, atom(property), 0, 1024, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success ||
        data == nullptr) {
      return std::nullopt;
    }
    std::string out(reinterpret_cast<const char*>(data), count);
    XFree(data);
    if (format != 8) return std::nullopt;
    return out;
  }

  std::optional<std::string> name(Window window) {
    // The first property that exists wins, even when it is empty: an empty _NET_WM_NAME does not
    // fall back to WM_NAME.
    for (const char* property : {"_NET_WM_NAME", "WM_NAME"})
      if (auto got = text(window, property)) return got;
    return std::nullopt;
  }

  std::optional<std::pair<std::string, std::string>> wm_class(Window window) {
    XClassHint hint{};
    // Both strings are allocated by Xlib and belong to the caller, hence the two XFree calls
    // below.
    if (XGetClassHint(display, window, &hint) == 0) return std::nullopt;
    std::pair<std::string, std::string> names{hint.res_name != nullptr ? hint.res_name : "",
                                              hint.res_class != nullptr ? hint.res_class : ""};
    XFree(hint.res_name);
    XFree(hint.res_class);
    return names;
  }

  // A window of the application: its class, or the application id GTK sets
  // beside it. A window manager's frames carry neither.
  bool of_app(Window window) {
    auto names = wm_class(window);
    // A missing property compares unequal to app_class, so a window without WM_CLASS matches only
    // through _GTK_APPLICATION_ID.
    return (names && names->second == app_class) || text(window, "_GTK_APPLICATION_ID") == app_class;
  }

  // The process of the client that made the window, as the X server knows it.
  std::optional<int> client_pid(Window window) {
    // Without extension 1.2 (see the constructor) the request is never sent.
    if (!client_ids) return std::nullopt;
    XResClientIdSpec asked{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(display, 1, &asked, &count, &ids) != Success) return std::nullopt;
    std::optional<int> pid;
    // The reply may carry several ids. The last PID value above zero is kept.
    for (long i = 0; i < count; ++i) {
      if (XResGetClientIdType(&ids[i]) != XRES_CLIENT_ID_PID) continue;
      const pid_t got = XResGetClientPid(&ids[i]);
      if (got > 0) pid = static_cast<int>(got);
    }
    XResClientIdsDestroy(count, ids);
    return pid;
  }

  // Depth-first, parents before children, and the root itself is included. A window that has gone
  // fails XQueryTree: it is still listed, but without children. The children are copied before
  // XFree so that the recursion holds no Xlib memory.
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
    // The hint counts only when its flag bit is set. A window that sets only PMaxSize therefore
    // has no minimum here.
    if (!XGetWMNormalHints(display, window, &hints, &supplied) || !(hints.flags & which)) return std::nullopt;
    if (which == PMinSize) return std::make_pair(hints.min_width, hints.min_height);
    return std::make_pair(hints.max_width, hints.max_height);
  }

  XImage* image(Window window, int& width, int& height) {
    XWindowAttributes attributes;
    // XGetImage on a window that is not viewable fails with BadMatch, so such a window gives null.
    // The caller owns the image and must pass it to XDestroyImage.
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return nullptr;
    width = attributes.width;
    height = attributes.height;
    return XGetImage(display, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes,
                     ZPixmap);
  }
};

XClient::XClient(std::string app_class) : state_(std::make_unique<State>()) {
  state_->app_class = std::move(app_class);
  // Set before the display is opened, so errors during setup are caught too.
  XSetErrorHandler(count_error);
  state_->display = XOpenDisplay(nullptr);
  if (state_->display == nullptr) return;
  state_->root = DefaultRootWindow(state_->display);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // The version must be at least 1.2: 1.1 gives false, 1.2 and 2.0 give true.
  state_->client_ids = XResQueryExtension(state_->display, &event_base, &error_base) &&
                       XResQueryVersion(state_->display, &major, &minor) &&
                       (major > 1 || (major == 1 && minor >= 2));
  // The answers to our pings are sent to the root window for its
  // substructure listeners.
  XSelectInput(state_->display, state_->root, SubstructureNotifyMask);
  // The selection must reach the server before any ping is sent, or the first answer could go
  // unseen.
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
  for (Window w : all)
    if (state_->name(w) == title && state_->of_app(w)) out.push_back(w);
  return out;
}

// The hint is preferred. The X server is asked only when the window has no _NET_WM_PID.
std::optional<WindowOwner> XClient::owner(XWindowId window) {
  if (auto hint = state_->cardinals(window, "_NET_WM_PID"); hint && !hint->empty())
    return WindowOwner{static_cast<int>(hint->front()), WindowOwner::From::Hint};
  if (auto pid = state_->client_pid(window)) return WindowOwner{*pid, WindowOwner::From::XRes};
  return std::nullopt;
}

std::optional<XWindowId> XClient::window_of(const std::string& title, int pid) {
  for (XWindowId w : windows_named(title)) {
    if (auto found = owner(w); found && found->pid == pid) return w;
  }
  return std::nullopt;
}

// Unlike windows_named, every window of that title is listed whatever its class, so that a class
// mismatch shows up in the message.
std::string XClient::describe_search(const std::string& title, int pid) {
  std::string out = "looked for a window titled \"" + title + "\" of class \"" + state_->app_class +
                    "\" (WM_CLASS or _GTK_APPLICATION_ID), of process " + std::to_string(pid) +
                    " by its _NET_WM_PID, else ";
  out += state_->client_ids ? "by the X Resource extension's client pid"
                            : "not at all: this X server answers no X Resource extension 1.2";
  std::vector<Window> all;
  state_->walk(state_->root, all);
  std::string seen;
  for (Window w : all) {
    if (state_->name(w) != title) continue;
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", w);
    seen += std::string("\n  window ") + id;
    auto names = state_->wm_class(w);
    seen += names ? " WM_CLASS \"" + names->first + "\", \"" + names->second + "\"" : " no WM_CLASS";
    auto app = state_->text(w, "_GTK_APPLICATION_ID");
    seen += app ? ", _GTK_APPLICATION_ID \"" + *app + "\"" : ", no _GTK_APPLICATION_ID";
    seen += state_->of_app(w) ? " (the class matches)" : " (another class)";
    auto found = owner(w);
    if (!found)
      seen += ", process unknown (no _NET_WM_PID, and the X Resource extension did not say)";
    else
      seen += ", process " + std::to_string(found->pid) +
              (found->from == WindowOwner::From::Hint ? " by _NET_WM_PID" : " by the X Resource extension");
    seen += viewable(w) ? ", on screen" : ", not on screen";
  }
  out += "; windows of that title:" + (seen.empty() ? std::string(" none") : seen);
  return out;
}

void XClient::delete_property(XWindowId window, const char* name) {
  XDeleteProperty(state_->display, window, state_->atom(name));
  // Syncing makes the deletion take effect before the caller reads the window again.
  XSync(state_->display, False);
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
  return state_->wm_class(window);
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

// Keeps a bitmap of all 2^24 colours, which is 16,777,216 entries. Only the low 24 bits of each
// pixel are used, so a fourth byte is ignored: 0xff336699 counts as 0x336699. A window that cannot
// be read gives 0.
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

// Each channel is compared on its own. With colour 0x336699 and tolerance 2, the pixel 0x346599
// differs by 1, 1 and 0 and is counted. The bool that the test yields adds 0 or 1.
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

// Out-of-range coordinates are refused here rather than left to fail inside XGetImage. The 1x1
// image that is read has its one pixel at (0, 0).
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
  // A fresh stamp for each call lets an answer to an earlier ping that timed out be told apart and
  // dropped.
  const long stamp = ++state_->next_ping;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = state_->atom("WM_PROTOCOLS");
  event.xclient.format = 32;
  // The layout of a WM_PROTOCOLS ping: the protocol atom, the stamp, then the window pinged.
  event.xclient.data.l[0] = static_cast<long>(state_->atom("_NET_WM_PING"));
  event.xclient.data.l[1] = stamp;
  event.xclient.data.l[2] = static_cast<long>(window);
  XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);

  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Every queued event is consumed. Those that are not this ping's answer, which the client
    // sends to the root window, are thrown away.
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
    // Sleeps on the connection's socket until input or the time left runs out. Any input wakes it,
    // and the loop then checks the queue and the deadline again.
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

}  // namespace zi::testing
