#include "platform/dialogs/dialogs.h"

#include <utility>

namespace zi::dialogs {
namespace {

// What a message dialog carries until it is gone. The callback runs on
// "destroy" rather than on "response", so that it also runs when the dialog is
// destroyed with its parent and the page's promise is never left pending.
struct Pending {
  std::function<void(bool)> done;
  bool yes = false;
};

void on_response(GtkDialog* dialog, int response, gpointer data) {
  static_cast<Pending*>(data)->yes = response == GTK_RESPONSE_YES;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  if (auto done = std::exchange(pending->done, nullptr)) done(pending->yes);
}

void open_message(GtkWindow* parent, const std::string& text, GtkMessageType type,
                  GtkButtonsType buttons, std::function<void(bool)> done) {
  // The text goes in as an argument, never as the format.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      buttons, "%s", text.c_str());
  auto* pending = new Pending{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_destroy), pending,
                        [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
                        GConnectFlags{});
  gtk_widget_show(dialog);
}

struct FolderChoice {
  std::function<void(std::optional<std::string>)> done;
};

void on_folder_response(GtkNativeDialog* native, int response, gpointer data) {
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native))) {
      if (char* p = g_file_get_path(file)) {
        path = p;
        g_free(p);
      }
      g_object_unref(file);
    }
  }
  auto* choice = static_cast<FolderChoice*>(data);
  if (auto done = std::exchange(choice->done, nullptr)) done(std::move(path));
  g_object_unref(native);
}

}  // namespace

std::string start_folder() {
  const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
  if (pictures != nullptr && g_file_test(pictures, G_FILE_TEST_IS_DIR)) return pictures;
  return g_get_home_dir();
}

void show_message(GtkWindow* parent, const std::string& text, std::function<void()> on_closed) {
  open_message(parent, text, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
               [on_closed = std::move(on_closed)](bool) {
                 if (on_closed) on_closed();
               });
}

void ask_yes_no(GtkWindow* parent, const std::string& text, std::function<void(bool yes)> on_answer) {
  open_message(parent, text, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO,
               [on_answer = std::move(on_answer)](bool yes) {
                 if (on_answer) on_answer(yes);
               });
}

void choose_folder(GtkWindow* parent, const std::string& title,
                   std::function<void(std::optional<std::string> path)> on_chosen) {
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  // Left alone, the chooser opens on "Recent", which lists no folders, so
  // nothing can be chosen before the user goes somewhere else.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(native), start_folder().c_str());
  g_signal_connect_data(native, "response", G_CALLBACK(on_folder_response),
                        new FolderChoice{std::move(on_chosen)},
                        [](gpointer data, GClosure*) { delete static_cast<FolderChoice*>(data); },
                        GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

std::string_view page_script() {
  // Runs before the page's own script, in the top frame only. The call is
  // posted at once, so dialogs keep the order in which the page asked; the
  // bridge is looked up at call time, and a page without it or a refused or
  // failed question gets No, never an exception.
  return R"JS((() => {
  const ask = (args) => window.webkit.messageHandlers.ipc.postMessage({cmd: "plugin:dialog|message", args});
  const text = (args) => (args.length === 0 ? "" : String(args[0]));
  const alert = function alert() {
    const message = text(arguments);
    try {
      ask({message}).catch(() => {});
    } catch (e) {}
  };
  const confirm = function confirm() {
    const message = text(arguments);
    try {
      return ask({message, buttons: "YesNo"}).then((answer) => answer === true, () => false);
    } catch (e) {
      return Promise.resolve(false);
    }
  };
  Object.defineProperty(window, "alert", {value: alert, writable: true, configurable: true});
  Object.defineProperty(window, "confirm", {value: confirm, writable: true, configurable: true});
})();
)JS";
}

}  // namespace zi::dialogs
