// The page opened outside the program: a plain web view without the "ipc"
// message handler, the same files served from a scheme of this test. The
// page answers itself from its sample snapshot.
#include "ui_page.h"

namespace zi {
namespace {

using nlohmann::json;

// Used both to register the handler on the context and to build the URL that the test compares at
// the end.
constexpr const char* kScheme = "uitest";

// Builds its own context, view and window instead of the application's WebWindow, so the view has
// no "ipc" message handler. view() hands this view to PageDriver.
class PagePreview : public ::testing::Test, public testing::PageDriver {
 protected:
  void TearDown() override {
    // The view was added to this window and is destroyed with it. The context is released after
    // that, and the drain lets pending main-context work finish before the next test.
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (context_ != nullptr) g_object_unref(context_);
    testing::drain_main_context();
  }

  void open(const std::string& query) {
    context_ = webkit_web_context_new();
    // Every request on the scheme, including the page's own scripts and styles, goes through
    // serve.
    webkit_web_context_register_uri_scheme(context_, kScheme, &PagePreview::serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Registering the scheme as secure and CORS-enabled on the context must happen before the view
    // loads from it.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    // The view is created with the context as a property so that it uses the registered scheme.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 940, 660);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, (std::string(kScheme) + "://ui/index.html" + query).c_str());
    ASSERT_TRUE(wait("document.getElementById('app').childElementCount > 0"));
  }

  static void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A request with no path looks up an empty key. A missing asset fails the request with
    // G_IO_ERROR_NOT_FOUND.
    auto bytes = assets::fetch(path != nullptr ? path : "");
    if (!bytes) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The bytes are copied into a GBytes for the stream. The unrefs at the end drop only this
    // function's references.
    GBytes* data = g_bytes_new(bytes->data(), bytes->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    // Types unknown to the asset table are served as application/octet-stream.
    std::string type(assets::content_type(path).value_or("application/octet-stream"));
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes->size()), type.c_str());
    g_object_unref(stream);
    g_bytes_unref(data);
  }

  WebKitWebView* view() const override { return view_; }

  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

TEST_F(PagePreview, ShowsTheSampleSnapshotWithoutTheBridge) {
  open("");
  ASSERT_TRUE(wait_for("#app > header"));
  // The handler's absence shows the page is running on its own stub.
  EXPECT_EQ(js("typeof window.webkit?.messageHandlers?.ipc"), "undefined");
  EXPECT_EQ(text(".summary b"), "928");
  EXPECT_EQ(text(".summary .muted"), "photos to upload");
  EXPECT_EQ(js("document.querySelector('.bar i').style.width"), "25%");
  EXPECT_EQ(text(".source.card-found .path"), "Memory card: EOS_DIGITAL");
  EXPECT_EQ(text(".source.card-found .muted.small"), "1,240 photos");
  EXPECT_EQ(js("document.querySelector('[data-card]').dataset.card.startsWith('/Volumes/')"), true);
  EXPECT_EQ(js("document.querySelectorAll('.source:not(.card-found)').length"), 1);
  // The text nodes of the row run together, with no separators.
  EXPECT_EQ(text(".source:not(.card-found) .row.small"), "312 of 1,241 photos uploaded1 failedRemove");
  EXPECT_EQ(js("document.querySelector('[data-remove]').dataset.remove"), "1");
  EXPECT_EQ(js("document.querySelectorAll('[data-disconnect]').length"), 1);
  EXPECT_EQ(js("[...document.querySelectorAll('.files li .small')].map((s) => s.textContent)"),
            json::parse(R"([
      "Uploading…", "Uploading…", "Uploading…",
      "Failed: This file is no longer there. Was the card or drive removed?",
      "Uploaded", "Uploaded", "Uploaded", "Uploaded", "Uploaded", "Uploaded", "Uploaded",
      "Uploaded", "Uploaded", "Uploaded", "Uploaded", "Uploaded", "Uploaded", "Uploaded"])"));
  EXPECT_EQ(text("footer .muted.small"), "48 photos skipped as already uploaded");
  EXPECT_EQ(text("#retry"), "Retry 1 failed");
  EXPECT_EQ(js("document.getElementById('autostart').checked"), false);

  // The stub keeps the paused flag.
  click("#pause");
  ASSERT_TRUE(wait("document.getElementById('pause').textContent === 'Resume'"));
  EXPECT_EQ(text(".summary .muted"), "photos to upload (paused)");
  // Without a chooser the folder is the preview's own.
  click("#add-folder");
  ASSERT_TRUE(wait_for("form#choose"));
  EXPECT_EQ(text("form#choose .path"), "Tethered");
  // Opening the web app opens nothing: the page stays where it is.
  click("#open-web");
  ASSERT_TRUE(wait("document.getElementById('pause').textContent === 'Resume'"));
  // The URI is unchanged and exact, so the click neither navigated nor added a query.
  EXPECT_EQ(webkit_web_view_get_uri(view_), std::string(kScheme) + "://ui/index.html");
}

TEST_F(PagePreview, FirstStartsSignedOut) {
  // "?first" makes the page start signed out, as the sign-in form assertion below checks.
  open("?first");
  ASSERT_TRUE(wait_for("#app > form#connect.signin"));
  EXPECT_FALSE(shows_main());
  // The stub's connect signs the preview in.
  type("input[name=link]", "https://zezevid.com/#/connect/x");
  click("form#connect button[type=submit]");
  ASSERT_TRUE(wait_for("#app > header"));
  EXPECT_EQ(text(".summary b"), "928");
}

}  // namespace
}  // namespace zi
