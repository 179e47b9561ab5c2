#include "platform/webview/web_window.h"

#include <exception>
#include <memory>
#include <utility>

#include "common/json_limit.h"
#include "platform/dialogs/dialogs.h"

namespace zi::platform {
namespace {

constexpr const char* kHandlerName = "ipc";
constexpr const char* kBadMessageText = "The message is not a command call.";
constexpr const char* kBadAnswerText = "The answer could not be passed to the page.";

std::string app_origin() { return std::string(kAppScheme) + "://" + std::string(kAppHost); }

// The reply handle that WebKit gave for one message, with the JavaScript
// context that answer values are made in. Released on the main thread, where
// the answer is delivered.
struct PageReply {
  PageReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PageReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  void answer(Reply::Answer a) {
    if (!a) {
      webkit_script_message_reply_return_error_message(reply, a.error().c_str());
      return;
    }
    // WebKit crashes on a NULL value, so null gets a real JavaScript null and
    // a value that cannot be made becomes an error.
    JSCValue* value = nullptr;
    if (a->is_null()) {
      value = jsc_value_new_null(context);
    } else {
      std::string json = a->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      value = jsc_value_new_from_json(context, json.c_str());
    }
    if (value == nullptr) {
      webkit_script_message_reply_return_error_message(reply, kBadAnswerText);
      return;
    }
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }

  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// {cmd: text, args: object (optional)}; anything else is not a command call.
// An argument nested too deep arrives as a value of no JSON type.
bool parse_message(JSCValue* value, std::string& cmd, nlohmann::json& args) {
  char* text = jsc_value_to_json(value, 0);
  if (text == nullptr) return false;
  nlohmann::json msg = parse_json_capped(text);
  g_free(text);
  if (!msg.is_object()) return false;
  auto c = msg.find("cmd");
  if (c == msg.end() || !c->is_string()) return false;
  auto a = msg.find("args");
  if (a != msg.end() && !a->is_object()) return false;
  cmd = c->get<std::string>();
  args = a != msg.end() ? std::move(*a) : nlohmann::json::object();
  return true;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<const AssetSource*>(data);
  std::optional<std::vector<std::uint8_t>> bytes;
  std::string key;
  if (is_app_uri(webkit_uri_scheme_request_get_uri(request))) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    key = path != nullptr && *path != '\0' ? path : "/";
    if (assets.fetch) bytes = assets.fetch(key);
  }
  GInputStream* stream = nullptr;
  gint64 length = 0;
  if (bytes) {
    length = static_cast<gint64>(bytes->size());
    auto* owned = new std::vector<std::uint8_t>(std::move(*bytes));
    GBytes* gbytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
        owned);
    stream = g_memory_input_stream_new_from_bytes(gbytes);
    g_bytes_unref(gbytes);
  } else {
    stream = g_memory_input_stream_new();
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  if (bytes) {
    std::string type = assets.content_type ? assets.content_type(key) : content_type_of(key);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
  } else {
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// WebKit's own dialogs would stop the page's script until answered; the page's
// alert and confirm are replaced by the dialog script, so what still reaches
// here is answered at once: nothing shown, a question is No, a prompt gets no text.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      break;
    default:
      break;
  }
  return TRUE;
}

// The page is an application, not a document to browse: the right-click menu
// keeps only the editing items (pasting a link with the mouse, copying a
// path), never Back, Reload, Inspect and the like.
bool is_edit_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return true;
    default:
      return false;
  }
}

// Leaves only the editing items, with a separator where the menu had one
// between two of them.
void keep_edit_items(WebKitContextMenu* menu) {
  auto at = [menu](guint i) { return webkit_context_menu_get_item_at_position(menu, i); };
  for (guint i = 0; i < webkit_context_menu_get_n_items(menu);) {
    WebKitContextMenuItem* item = at(i);
    if (webkit_context_menu_item_is_separator(item) ||
        is_edit_action(webkit_context_menu_item_get_stock_action(item)))
      ++i;
    else
      webkit_context_menu_remove(menu, item);
  }
  // Separators only between two items.
  for (guint i = 0; i < webkit_context_menu_get_n_items(menu);) {
    if (webkit_context_menu_item_is_separator(at(i)) && (i == 0 || webkit_context_menu_item_is_separator(at(i - 1))))
      webkit_context_menu_remove(menu, at(i));
    else
      ++i;
  }
  for (guint n = webkit_context_menu_get_n_items(menu); n > 0 && webkit_context_menu_item_is_separator(at(n - 1)); --n)
    webkit_context_menu_remove(menu, at(n - 1));
}

// Never claims the menu: WebKit shows nothing for an empty one, while a
// handled one leaves the page believing a menu is open, and it then ignores
// every later click.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  keep_edit_items(menu);
  return FALSE;
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  bool ok = scheme != nullptr && std::string_view(scheme) == kAppScheme && host != nullptr &&
            g_ascii_strcasecmp(host, std::string(kAppHost).c_str()) == 0 &&
            g_uri_get_port(parsed) == -1 && g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return ok;
}

std::string content_type_of(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
  };
  for (const auto& [ext, type] : kTypes)
    if (key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext) return std::string(type);
  return "application/octet-stream";
}

WebWindow::WebWindow(GtkApplication* app, const WindowSpec& def, AssetSource assets,
                     CommandHandler handler)
    : label_(def.label), handler_(std::move(handler)) {
  // Ephemeral: the page keeps nothing, so the web view leaves no caches,
  // cookies or storage of its own in the user's data and cache folders.
  context_ = webkit_web_context_new_ephemeral();
  // The web process runs inside bubblewrap (this works as root in a container
  // too); where user namespaces are unavailable the user can still turn it off
  // with WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1.
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(
      context_, scheme.c_str(), serve_asset, new AssetSource(std::move(assets)),
      [](gpointer p) { delete static_cast<AssetSource*>(p); });
  // Secure and CORS-enabled: module scripts and fetch work on the app origin.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  content_ = webkit_user_content_manager_new();
  g_signal_connect(content_, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName, nullptr);
  WebKitUserScript* script = webkit_user_script_new(
      std::string(dialogs::page_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);

  view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                         "user-content-manager", content_, nullptr)));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);

  window_ = GTK_WINDOW(g_object_ref(gtk_application_window_new(app)));
  gtk_window_set_title(window_, def.title.c_str());
  gtk_window_set_default_size(window_, def.width, def.height);
  if (def.min_width > 0 || def.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = def.min_width;
    hints.min_height = def.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window_, def.resizable);
  gtk_window_set_decorated(window_, def.decorations);
  gtk_window_set_position(window_, def.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_focus_on_map(window_, def.focus);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  load_uri(app_origin() + "/" + def.url);
  if (def.visible) {
    if (def.focus)
      gtk_window_present(window_);
    else
      gtk_widget_show(GTK_WIDGET(window_));
  }
}

WebWindow::~WebWindow() {
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
  g_object_unref(view_);
  g_object_unref(content_);
  g_object_unref(context_);
}

void WebWindow::load_uri(const std::string& uri) {
  host_load_ = uri;
  webkit_web_view_load_uri(view_, uri.c_str());
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  const char* page = webkit_web_view_get_uri(self->view_);
  CallContext ctx{self->label_, page != nullptr && is_app_uri(page)};
  auto target = std::make_shared<PageReply>(reply, jsc_value_get_context(value));
  Reply answer([target](Reply::Answer a) { target->answer(std::move(a)); });

  std::string cmd;
  nlohmann::json args;
  if (!parse_message(value, cmd, args) || !self->handler_) {
    answer.reject(kBadMessageText);
    return TRUE;
  }
  // Nothing may unwind through WebKit's C frames.
  try {
    self->handler_(ctx, std::move(cmd), std::move(args), answer);
  } catch (const std::exception& e) {
    answer.reject(e.what());
  } catch (...) {
    answer.reject(Reply::kUnansweredText);
  }
  return TRUE;
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      bool host_load = !self->host_load_.empty() && uri == self->host_load_;
      if (host_load) self->host_load_.clear();
      // Frames made by the page itself (about:blank, srcdoc) share its origin.
      if (host_load || is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc")
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // What the view cannot show would become a download: refused.
      if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace zi::platform
