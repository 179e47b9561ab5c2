// Pictures of the sign-in view and the main view, in the light and the dark
// appearance, kept in the build tree under tests/ui_webview/screenshots/.
// The dark one is asked for the way the desktop asks for it: GTK's
// gtk-application-prefer-dark-theme, which WebKit turns into
// prefers-color-scheme: dark.
#include <filesystem>

#include "ui_page.h"

namespace zi {
namespace {

using nlohmann::json;
using testing::connection;
using testing::empty_status;
using testing::folder_source;

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

// What the style sheet paints, per appearance: the page background and the
// fill of the primary buttons (in the dark one deeper than the brand colour,
// so that their white text reads).
struct Palette {
  Rgb bg;
  Rgb brand;
};
constexpr Palette kLight{{0xf6, 0xf5, 0xfa}, {0x7c, 0x3a, 0xed}};
constexpr Palette kDark{{0x0f, 0x0e, 0x1c}, {0x7c, 0x3a, 0xed}};

json busy_status() {
  json s = empty_status();
  s["connections"] = json::array({connection("wed-1", "Ana & Ben — Wedding"), connection("old-9", "Spring Fair", false)});
  s["notice"] = "Zezevid is busy. Trying again shortly.";
  s["counts"] = {{"queued", 40}, {"uploading", 3}, {"uploaded", 120}, {"failed", 2}, {"skipped", 5}, {"rejected", 1}};
  s["session_uploaded"] = 120;
  s["cards"] = json::array({{{"path", "/media/ana/EOS_R5/DCIM"}, {"name", "EOS_R5"}, {"photos", 1240}}});
  json done = folder_source(2, "/home/ana/Pictures/Portraits", "wed-1", "Ana & Ben — Wedding");
  done["found"] = 36;
  done["uploaded"] = 36;
  done["waiting"] = 0;
  json busy = folder_source(1, "/home/ana/Pictures/Tethered", "wed-1", "Ana & Ben — Wedding");
  busy["found"] = 165;
  busy["uploaded"] = 84;
  busy["waiting"] = 79;
  busy["failed"] = 2;
  s["sources"] = json::array({busy, done});
  json recent = json::array();
  auto file = [](int n, const char* status, const char* error = "") {
    return json{{"id", n}, {"path", "/home/ana/Pictures/Tethered/DSC_0" + std::to_string(n) + ".JPG"},
                {"size", 1}, {"event_code", "wed-1"}, {"status", status}, {"error", error}};
  };
  recent.push_back(file(412, "uploading"));
  recent.push_back(file(411, "uploading"));
  recent.push_back(file(410, "queued", "Zezevid did not answer."));
  recent.push_back(file(409, "failed", "This file is no longer there. Was the card or drive removed?"));
  recent.push_back(file(408, "rejected", "This photo is larger than 25 MB."));
  for (int n = 407; n > 400; --n) recent.push_back(file(n, "uploaded"));
  s["recent"] = recent;
  return s;
}

// Each form control's text (a checkbox's tick) against what is painted behind
// it, as WCAG measures contrast: [{what, ratio}].
constexpr const char* kControlContrast = R"JS((() => {
  const rgba = (c) => { const v = c.match(/[\d.]+/g).map(Number); return v.length === 3 ? [...v, 1] : v; };
  const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
  const behind = (el) => {
    const layers = [];
    for (let e = el; e && (layers.length === 0 || layers.at(-1)[3] < 1); e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c[3] > 0) layers.push(c);
    }
    return layers.reduceRight((under, layer) => over(layer, under), [255, 255, 255, 1]);
  };
  const lum = (c) => {
    const f = (v) => ((v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
  };
  const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  const name = (el) => el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") + (el.className ? "." + el.className : "") +
                       " " + JSON.stringify((el.textContent || el.placeholder || "").trim().slice(0, 30));
  const out = [];
  for (const el of document.querySelectorAll("button, select, option, input:not([type=checkbox]), label")) {
    const bg = behind(el);
    out.push({what: name(el), ratio: ratio(over(rgba(getComputedStyle(el).color), bg), bg)});
  }
  for (const el of document.querySelectorAll("input[type=checkbox]"))
    out.push({what: name(el), ratio: ratio([255, 255, 255, 1], rgba(getComputedStyle(el).accentColor))});
  return out;
})())JS";

class PageScreenshots : public testing::PageTest {
 protected:
  void TearDown() override {
    testing::PageTest::TearDown();
    set_dark(false);
  }
  static void set_dark(bool dark) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  }
};

Rgb pixel(GdkPixbuf* shot, int x, int y) {
  const guchar* p =
      gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
  return {p[0], p[1], p[2]};
}

bool has_colour(GdkPixbuf* shot, Rgb colour) {
  for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x)
      if (pixel(shot, x, y) == colour) return true;
  return false;
}

TEST_F(PageScreenshots, SignInAndMainViewInLightAndDark) {
  struct Case {
    const char* name;
    bool main_view;
    bool dark;
  };
  const Case cases[] = {
      {"signin-light", false, false},
      {"signin-dark", false, true},
      {"main-light", true, false},
      {"main-dark", true, true},
  };
  const std::filesystem::path dir = ZI_SCREENSHOT_DIR;
  std::filesystem::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_ = {};
    backend_.status = c.main_view ? busy_status() : empty_status();
    set_dark(c.dark);
    open();
    const Palette& palette = c.dark ? kDark : kLight;
    ASSERT_EQ(js("matchMedia('(prefers-color-scheme: dark)').matches"), c.dark);
    ASSERT_EQ(c.main_view ? shows_main() : shows_signin(), true);
    if (c.main_view) {
      // Every kind of form control on screen at once: the inline connect form
      // and the event chooser, open on the card, with its select's text showing.
      click("#show-connect");
      ASSERT_TRUE(wait_for("form#connect input[name=link]"));
      click("[data-card]");
      ASSERT_TRUE(wait_for("form#choose select option"));
    }
    for (const auto& control : js(kControlContrast))
      EXPECT_GE(control["ratio"].get<double>(), 4.5) << control["what"].get<std::string>();

    // A fresh view can paint late: poll the pixels until the page's own
    // background and its primary button are on screen.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_->window()));
    GdkPixbuf* shot = nullptr;
    auto last = std::chrono::steady_clock::time_point();
    const bool painted = testing::pump_until([&] {
      // A grab of the whole window now and then leaves the main loop to WebKit.
      const auto now = std::chrono::steady_clock::now();
      if (now - last < std::chrono::milliseconds(50)) return false;
      last = now;
      if (shot != nullptr) g_object_unref(shot);
      shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
      return shot != nullptr && pixel(shot, 4, gdk_pixbuf_get_height(shot) / 2) == palette.bg &&
             has_colour(shot, palette.brand);
    });
    ASSERT_NE(shot, nullptr);
    const auto png = dir / (std::string(c.name) + ".png");
    EXPECT_TRUE(gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr));
    g_object_unref(shot);
    EXPECT_TRUE(painted) << "the page did not paint its colours; the last picture is " << png;
    close();
  }
}

}  // namespace
}  // namespace zi
