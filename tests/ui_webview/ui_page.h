// What the page tests share: a scripted command backend that records every
// call, the real page in a web view, and reading and driving the page's DOM
// with JavaScript while the GLib main context runs.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets/assets.h"
#include "platform/gui.h"
#include "platform/webview/web_window.h"

namespace zi::testing {

using nlohmann::json;

// Stands in for the program and the shell's facilities behind the bridge.
// Every call is recorded; the answers are whatever the test put here.
class ScriptedBackend {
 public:
  struct Call {
    std::string cmd;
    json args;
  };

  json status;                       // the answer to "status"
  bool autostart = false;            // what "plugin:autostart|is_enabled" answers
  json chosen_folder;                // the folder chooser's answer: a path, or null (cancelled)
  bool confirm_yes = false;          // the answer to the yes/no question
  std::map<std::string, std::string> failing;  // command -> the error text it is rejected with
  std::map<std::string, json> status_after;    // command -> the status answer once it has succeeded
  std::vector<Call> calls;

  platform::CommandHandler handler() {
    return [this](const platform::CallContext&, std::string cmd, json args, platform::Reply reply) {
      calls.push_back({cmd, args});
      if (auto it = failing.find(cmd); it != failing.end()) return reply.reject(it->second);
      if (auto it = status_after.find(cmd); it != status_after.end()) status = it->second;
      reply.resolve(answer(cmd, args));
    };
  }

  std::vector<Call> calls_of(const std::string& cmd, std::size_t from = 0) const {
    std::vector<Call> found;
    for (std::size_t i = from; i < calls.size(); ++i)
      if (calls[i].cmd == cmd) found.push_back(calls[i]);
    return found;
  }
  std::size_t count(const std::string& cmd, std::size_t from = 0) const { return calls_of(cmd, from).size(); }

  // Runs the main context until `n` more "status" calls have come in.
  bool wait_status_calls(std::size_t n) {
    const std::size_t start = count("status");
    return pump_until([&] { return count("status") >= start + n; });
  }
  bool wait_call(const std::string& cmd, std::size_t from = 0) {
    return pump_until([&] { return count(cmd, from) > 0; });
  }

 private:
  nlohmann::ordered_json answer(const std::string& cmd, const json& args) {
    if (cmd == "status") return nlohmann::ordered_json::parse(status.dump());
    if (cmd == "plugin:autostart|is_enabled") return autostart;
    if (cmd == "plugin:autostart|enable") autostart = true;
    if (cmd == "plugin:autostart|disable") autostart = false;
    if (cmd == "plugin:dialog|open") return nlohmann::ordered_json::parse(chosen_folder.dump());
    if (cmd == "plugin:dialog|message" && args.value("buttons", "") == "YesNo") return confirm_yes;
    return nullptr;
  }
};

// One connected event as the status answer lists it.
inline json connection(const std::string& code, const std::string& name, bool active = true) {
  return {{"event_code", code}, {"event_name", name}, {"studio", "North Light Studio"},
          {"link_name", "Desktop"}, {"active", active}};
}

// A status answer with nothing in it; tests fill in what they need.
inline json empty_status() {
  return {{"connections", json::array()},
          {"paused", false},
          {"notice", ""},
          {"counts", {{"queued", 0}, {"uploading", 0}, {"uploaded", 0}, {"failed", 0}, {"skipped", 0}, {"rejected", 0}}},
          {"session_uploaded", 0},
          {"sources", json::array()},
          {"cards", json::array()},
          {"recent", json::array()}};
}

inline json folder_source(int id, const std::string& path, const std::string& code, const std::string& name) {
  return {{"id", id}, {"path", path}, {"event_code", code}, {"event_name", name}, {"kind", "folder"},
          {"found", 10}, {"uploaded", 4}, {"waiting", 6}, {"failed", 0}};
}

// Evaluates the expression `expr` in the page's main world and gives its value
// as JSON (null for undefined). A script error fails the test.
inline json eval_js(WebKitWebView* view, const std::string& expr,
                    std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  struct Result {
    bool done = false;
    std::string text;
    std::string error;
  };
  // Shared with the callback, which may come after a deadline was missed.
  auto result = std::make_shared<Result>();
  const std::string script = "JSON.stringify({v: (" + expr + ")})";
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Result>> owner(static_cast<std::shared_ptr<Result>*>(data));
        Result& r = **owner;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value == nullptr) {
          r.error = error != nullptr ? error->message : "no value";
          g_clear_error(&error);
        } else {
          char* s = jsc_value_to_string(value);
          r.text = s != nullptr ? s : "";
          g_free(s);
          g_object_unref(value);
        }
        r.done = true;
      },
      new std::shared_ptr<Result>(result));
  if (!pump_until([&] { return result->done; }, deadline)) {
    ADD_FAILURE() << "no answer from the page\n  to: " << expr;
    return nullptr;
  }
  if (!result->error.empty()) {
    ADD_FAILURE() << "script failed: " << result->error << "\n  in: " << expr;
    return nullptr;
  }
  json parsed = json::parse(result->text, nullptr, false);
  return parsed.is_object() ? parsed.value("v", json()) : json();
}

// Runs the main context until the expression is truthy in the page.
inline bool wait_js(WebKitWebView* view, const std::string& expr,
                    std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    // Until the page is there the expression may throw; that counts as false.
    if (eval_js(view, "(() => { try { return !!(" + expr + "); } catch (e) { return false; } })()") == true)
      return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    // Lets the page get on with its work before asking again.
    bool ticked = false;
    guint id = g_timeout_add(
        20, [](gpointer p) -> gboolean { *static_cast<bool*>(p) = true; return G_SOURCE_REMOVE; }, &ticked);
    pump_until([&] { return ticked; });
    if (!ticked) g_source_remove(id);
  }
}

// A JavaScript string literal of `text`.
inline std::string js_string(const std::string& text) { return json(text).dump(); }

// Reads and drives the DOM of the page in `view()` by CSS selector, as the
// photographer would act on it.
class PageDriver {
 public:
  virtual ~PageDriver() = default;
  virtual WebKitWebView* view() const = 0;

  json js(const std::string& expr) { return eval_js(view(), expr); }
  bool wait(const std::string& expr) { return wait_js(view(), expr); }

  json text(const std::string& selector) {
    return js("document.querySelector(" + js_string(selector) + ")?.textContent ?? null");
  }
  bool has(const std::string& selector) {
    return js("!!document.querySelector(" + js_string(selector) + ")") == true;
  }
  bool wait_for(const std::string& selector) {
    return wait("document.querySelector(" + js_string(selector) + ")");
  }
  // Marks the view as written now: a later write of the whole view drops the mark.
  void mark() { js("document.getElementById('app').firstElementChild.dataset.mark = 'kept'"); }
  bool rewritten() { return !has("#app [data-mark]"); }

  bool shows_signin() { return has("#app > form#connect.signin"); }
  bool shows_main() { return has("#app > header") && has("#app > main"); }

  void click(const std::string& selector) {
    EXPECT_EQ(js("(() => { const e = document.querySelector(" + js_string(selector) +
                 "); if (!e) return false; e.click(); return true; })()"),
              true)
        << "nothing to click: " << selector;
  }
  void focus(const std::string& selector) {
    EXPECT_EQ(js("(() => { const e = document.querySelector(" + js_string(selector) +
                 "); e.focus(); return document.activeElement === e; })()"),
              true)
        << "cannot focus: " << selector;
  }
  void blur() { js("document.activeElement.blur()"); }
  void type(const std::string& selector, const std::string& value) {
    EXPECT_EQ(js("(() => { const e = document.querySelector(" + js_string(selector) + "); e.value = " +
                 js_string(value) + "; e.dispatchEvent(new Event('input', {bubbles: true})); " +
                 "e.dispatchEvent(new Event('change', {bubbles: true})); return e.value; })()"),
              value)
        << "cannot type into: " << selector;
  }
};

// The real page, from the program's own asset table, in the application's
// window with the scripted backend behind its bridge.
class PageTest : public ::testing::Test, public PageDriver {
 protected:
  void SetUp() override { backend_.status = empty_status(); }
  void TearDown() override { close(); }

  void close() {
    window_.reset();
    if (app_ != nullptr) g_object_unref(app_);
    app_ = nullptr;
    drain_main_context();
  }

  // Opens the window and waits until the page has written its first view.
  void open() {
    app_ = gtk_application_new("org.zevizar.uiwebviewtest", G_APPLICATION_NON_UNIQUE);
    ASSERT_TRUE(g_application_register(G_APPLICATION(app_), nullptr, nullptr));
    platform::AssetSource source;
    source.fetch = [](std::string_view key) { return assets::fetch(key); };
    source.content_type = [](std::string_view key) {
      return std::string(assets::content_type(key).value_or("application/octet-stream"));
    };
    platform::WindowSpec def;
    def.title = "Zevizar Ivovadid";
    def.width = 940;
    def.height = 660;
    window_ = std::make_unique<platform::WebWindow>(app_, def, std::move(source), backend_.handler());
    ASSERT_TRUE(wait("document.getElementById('app').childElementCount > 0"));
    // The window's activation moves focus (an autofocus waits for it), so
    // nothing is done on the page before it.
    ASSERT_TRUE(wait("document.hasFocus()"));
  }

  WebKitWebView* view() const override { return window_->view(); }

  ScriptedBackend backend_;
  GtkApplication* app_ = nullptr;
  std::unique_ptr<platform::WebWindow> window_;
};

}  // namespace zi::testing
