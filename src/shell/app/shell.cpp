#include "shell/app/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/service.h"
#include "assets/assets.h"
#include "common/utf8.h"
#include "engine/engine.h"
#include "platform/desktop/desktop.h"
#include "platform/dialogs/dialogs.h"
#include "platform/secret/secret_item.h"
#include "platform/secret/service_watch.h"
#include "platform/tray/tray.h"
#include "platform/webview/web_window.h"
#include "runtime/runtime.h"
#include "shell/commands/command_queue.h"
#include "shell/app/main_thread.h"
#include "shell/app/options.h"
#include "shell/app/plugins.h"
#include "shell/app/routing.h"
#include "shell/commands/commands.h"
#include "shell/context/context.h"
#include "shell/tokens/tokens.h"
#include "shell/watch/watch.h"

namespace zi::shell {

namespace {

constexpr const char* kProductName = "Zevizar Ivovadid";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr int kStartFailure = 101;
// How long Quit waits for the last try of a token write that has not landed,
// and then for the notification that a link was not saved.
constexpr std::chrono::seconds kLastTokenWrite{2};
constexpr std::chrono::seconds kLastNotification{3};

// Where removable media are mounted on Linux: one folder per volume.
std::vector<std::filesystem::path> volume_roots() {
  std::string user;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr)
    user = pw->pw_name;
  else if (const char* env = std::getenv("USER"))
    user = env;
  if (user.empty()) return {};
  return {std::filesystem::path("/media") / user, std::filesystem::path("/run/media") / user};
}

// The service API base: DUVODED_IRI_ZIR when it is set and valid UTF-8 (taken
// as it is, even empty), else the built-in one.
std::string api_base() {
  if (const char* env = std::getenv("DUVODED_IRI_ZIR"); env != nullptr && is_valid_utf8(env))
    return env;
  return std::string(api::kDefaultApiBase);
}

// Why the toolkit could not open a display.
std::string display_failure() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY"))
    return "there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  return "the display cannot be opened";
}

int start_failure(const std::string& reason) {
  std::fprintf(stderr, "%s could not start: %s\n", kProductName, reason.c_str());
  return kStartFailure;
}

// True when the launch asks the running copy to quit (the desktop entry's
// Quit action).
bool asks_to_quit(GApplicationCommandLine* cmdline) {
  gchar** argv = g_application_command_line_get_arguments(cmdline, nullptr);
  bool quit = false;
  for (gchar** a = argv != nullptr && *argv != nullptr ? argv + 1 : argv; a != nullptr && *a != nullptr; ++a)
    quit = quit || std::strcmp(*a, "--quit") == 0;
  g_strfreev(argv);
  return quit;
}

// The tray and the notifications as the watch task sees them. The tooltip is
// changed on the main thread, and the task waits for it.
class DesktopWatchOutput final : public WatchOutput {
 public:
  explicit DesktopWatchOutput(platform::NotificationSender sender) : sender_(std::move(sender)) {}

  void set_tooltip(const std::string& text) override {
    call_on_main([&] {
      if (platform::TrayItem* tray = platform::find_tray("main")) tray->set_tooltip(text);
    });
  }
  void notify(const std::string& title, const std::string& body) override {
    (void)platform::notify(sender_, title, body);
  }

 private:
  const platform::NotificationSender sender_;
};

platform::WindowSpec window_spec(const WindowConfig& w) {
  platform::WindowSpec def;
  def.label = w.label;
  def.title = w.title;
  def.url = w.url;
  def.width = static_cast<int>(w.width);
  def.height = static_cast<int>(w.height);
  def.min_width = static_cast<int>(w.min_width.value_or(0));
  def.min_height = static_cast<int>(w.min_height.value_or(0));
  def.resizable = w.resizable;
  def.decorations = w.decorations;
  def.center = w.center;
  def.visible = w.visible;
  def.focus = w.focus;
  return def;
}

class Shell {
 public:
  explicit Shell(AppContext context) : context_(std::move(context)) {}

  int run(int argc, char** argv);

 private:
  static int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer self);
  static void on_quit(GSimpleAction*, GVariant*, gpointer self);
  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer);
  static gboolean on_quit_signal(gpointer self);

  bool take_instance_lock() const;
  void start_first_instance();
  Expected<void, std::string> setup();
  void show();
  void quit();
  void on_tray_menu_event(const std::string& id);
  void on_second_instance(std::vector<std::string> args, std::string cwd);
  void on_command(const platform::CallContext& ctx, std::string cmd, nlohmann::json args,
                  platform::Reply reply);
  // The desktop entry and the icon are both named after the application id.
  platform::NotificationSender notification_sender() const {
    const std::string& id = context_.config.identifier;
    return {context_.config.product_name, id, id};
  }
  std::shared_ptr<App> app_state() const {
    std::lock_guard lock(app_mutex_);
    return app_;
  }

  AppContext context_;
  GtkApplication* gtk_app_ = nullptr;
  std::unique_ptr<runtime::Runtime> rt_;
  std::unique_ptr<CommandQueue> commands_;
  std::unique_ptr<platform::WebWindow> window_;
  std::unique_ptr<Plugins> plugins_;
  mutable std::mutex app_mutex_;
  std::shared_ptr<App> app_;
  bool started_ = false;
  bool quitting_ = false;
};

int Shell::run(int argc, char** argv) {
  mark_main_thread();
  // The window's WM_CLASS, whatever name the program was started under: the
  // program's name, and the application id as its class, which the desktop
  // entry's StartupWMClass names so that docks group the window under it.
  g_set_prgname(context_.package.package_name.c_str());
  // Registering the application opens the display, and the toolkit ends the
  // process there with its own warning and status 1 when it cannot.
  if (!gtk_init_check(nullptr, nullptr)) return start_failure(display_failure());
  gdk_set_program_class(context_.config.identifier.c_str());
  rt_ = std::make_unique<runtime::Runtime>();
  commands_ = std::make_unique<CommandQueue>(*rt_, [this] { return app_state(); });

  // The bundle identifier names the single-instance guard: a later launch finds
  // the running copy over the session bus, hands over its arguments and working
  // directory and ends with status 0. Without a bus, registration quietly makes
  // every launch the first one; the lock file then keeps it to one copy.
  gtk_app_ = gtk_application_new(context_.config.identifier.c_str(),
                                 G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(gtk_app_, "command-line", G_CALLBACK(on_command_line), this);
  plugins_ = std::make_unique<Plugins>(context_, [this] { return window_ ? window_->window() : nullptr; });

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(gtk_app_), nullptr, &error)) {
    const std::string reason = error != nullptr ? error->message : "the application could not be registered";
    g_clear_error(&error);
    return start_failure(reason);
  }
  const int status = g_application_run(G_APPLICATION(gtk_app_), argc, argv);
  main_loop_ended();
  return status;
}

int Shell::on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  const bool quit = asks_to_quit(cmdline);
  if (!g_application_command_line_get_is_remote(cmdline) && !self->started_) {
    // Without a hold the application ends once this returns: a launch that
    // only asks to quit finds no copy to quit, and one that finds the lock
    // taken leaves the running copy alone.
    if (!quit && self->take_instance_lock()) self->start_first_instance();
    return 0;
  }
  if (quit) {
    // Not started: this copy is itself on its way out (the lock was taken).
    if (self->started_) g_action_group_activate_action(G_ACTION_GROUP(self->gtk_app_), "quit", nullptr);
    return 0;
  }
  gchar** argv = g_application_command_line_get_arguments(cmdline, nullptr);
  std::vector<std::string> args;
  for (gchar** a = argv; a != nullptr && *a != nullptr; ++a) args.emplace_back(*a);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cmdline);
  std::string dir = cwd != nullptr ? cwd : "";
  self->rt_->spawn([](Shell* shell, std::vector<std::string> a, std::string d) -> asio::awaitable<void> {
    shell->on_second_instance(std::move(a), std::move(d));
    co_return;
  }(self, std::move(args), std::move(dir)));
  return 0;  // the later launch ends with this status
}

// The copy that runs holds the lock file in the data folder for its whole
// life, taken before set-up opens the catalogue. On the session bus a later
// launch has handed over before it gets here; one that still finds the lock
// taken meets a copy that runs without the bus, and ends.
bool Shell::take_instance_lock() const {
  auto folder = platform::data_folder(context_.config.identifier);
  if (!folder) return true;  // set-up reports it
  auto taken = platform::lock_for_life(*folder / "uploader.lock");
  // A folder where no lock can be made: set-up reports what is wrong with it,
  // or, where only locking fails, the program runs unguarded.
  return !taken || *taken;
}

void Shell::on_quit(GSimpleAction*, GVariant*, gpointer self) { static_cast<Shell*>(self)->quit(); }

// The session ends the program with SIGTERM at logout; that, SIGINT and
// SIGHUP quit as Quit does. A signal while quitting changes nothing: the
// quit under way is bounded.
gboolean Shell::on_quit_signal(gpointer self) {
  static_cast<Shell*>(self)->quit();
  return G_SOURCE_CONTINUE;
}

// A token write that has not landed gets one more, short try: after that the
// event would be turned off at the next start. The window goes at once. A
// link the try could not keep is told before the program ends, as nothing
// else would tell it.
void Shell::quit() {
  if (std::exchange(quitting_, true)) return;
  std::shared_ptr<App> app = app_state();
  if (app == nullptr || app->tokens == nullptr || !app->tokens->write_pending()) {
    g_application_quit(G_APPLICATION(gtk_app_));
    return;
  }
  if (window_) gtk_widget_hide(GTK_WIDGET(window_->window()));
  app->tokens->last_try(kLastTokenWrite, [this](std::vector<std::string> unsaved) {
    if (!unsaved.empty())
      (void)platform::notify(notification_sender(), std::string(tokens::kLinkNotSavedTitle),
                             tokens::link_not_saved_body(unsaved), kLastNotification);
    post_to_main([this] { g_application_quit(G_APPLICATION(gtk_app_)); });
  });
}

void Shell::start_first_instance() {
  started_ = true;
  // Hidden windows keep the application alive; so does this hold once the
  // window exists.
  g_application_hold(G_APPLICATION(gtk_app_));
  // Quit, as the tray's entry does, also from Ctrl+Q in the window and from a
  // later launch with --quit (the desktop entry's Quit action), for desktops
  // that show no tray.
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit), this);
  g_action_map_add_action(G_ACTION_MAP(gtk_app_), G_ACTION(quit));
  g_object_unref(quit);
  static const gchar* const kQuitKeys[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(gtk_app_, "app.quit", kQuitKeys);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_quit_signal, this);
  for (const auto& w : context_.config.app.windows) {
    if (!w.create || w.label != "main") continue;
    platform::AssetSource source;
    source.fetch = [](std::string_view key) { return assets::fetch(key); };
    source.content_type = [](std::string_view key) {
      return std::string(assets::content_type(key).value_or("application/octet-stream"));
    };
    window_ = std::make_unique<platform::WebWindow>(
        gtk_app_, window_spec(w), std::move(source),
        [this](const platform::CallContext& ctx, std::string cmd, nlohmann::json args,
               platform::Reply reply) { on_command(ctx, std::move(cmd), std::move(args), std::move(reply)); });
    g_signal_connect(window_->window(), "delete-event", G_CALLBACK(on_delete), nullptr);
    if (context_.default_window_icon) {
      // The pixels are constant data of the program, so the picture can borrow them.
      const auto& icon = *context_.default_window_icon;
      GdkPixbuf* picture = gdk_pixbuf_new_from_data(
          icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
          static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
      gtk_window_set_icon(window_->window(), picture);
      g_object_unref(picture);
    }
  }
  if (auto ok = setup(); !ok) {
    std::fprintf(stderr, "%s could not be set up: %s\n", kProductName, ok.error().c_str());
    std::fflush(stderr);
    std::_Exit(kStartFailure);
  }
}

Expected<void, std::string> Shell::setup() {
  auto data = platform::data_folder(context_.config.identifier);
  if (!data) return unexpected(data.error());

  EngineOptions options;
  options.volume_roots = volume_roots();
  auto engine = Engine::create(*data, api_base(), *rt_, std::move(options));
  if (!engine) return unexpected(engine.error());
  std::shared_ptr<Engine> shared = std::move(engine).value();

  // The tokens are read in the background: the keyring may not answer yet.
  auto token_store = std::make_shared<platform::SecretItem>(std::string(tokens::kService),
                                                            std::string(tokens::kAccount));
  auto keeper = tokens::TokenKeeper::start(shared, token_store, *rt_);
  // For the process's life: a keyring that comes, or is unlocked, is asked at once.
  new platform::SecretServiceWatch([keeper] { keeper->retry_now(); });
  shared->start();
  rt_->spawn(watch(shared, std::make_shared<DesktopWatchOutput>(notification_sender())));
  {
    std::lock_guard lock(app_mutex_);
    app_ = std::make_shared<App>(App{shared, keeper});
  }

  // Start at login runs this copy: an entry left by another one (a build
  // folder since removed, say) would start nothing. A failure leaves it as it was.
  const std::string& id = context_.config.identifier;
  const platform::Autostart autostart(id, context_.config.product_name, platform::program_path());
  static_cast<void>(autostart.follow_program());

  platform::TraySpec tray;
  tray.id = "main";
  tray.app_id = context_.config.identifier;
  tray.icon_name = id;  // the installed icon, which a HiDPI panel draws at its own size
  tray.title = context_.config.product_name;
  tray.tooltip = kProductName;
  tray.menu = {{"open", "Open Zevizar Ivovadid"}, {"quit", "Quit"}};
  if (context_.default_window_icon) {
    const auto& i = *context_.default_window_icon;
    tray.icon = platform::TrayIcon{i.width, i.height, i.rgba};
  }
  tray.on_menu = [this](const std::string& id) { on_tray_menu_event(id); };
  auto created = platform::create_tray(std::move(tray));
  if (!created) return unexpected(created.error());
  return {};
}

gboolean Shell::on_delete(GtkWidget* window, GdkEvent*, gpointer) {
  // Closing only hides: the uploads and the tray item go on.
  gtk_widget_hide(window);
  return TRUE;
}

void Shell::show() {
  auto present = [this] {
    if (!window_) return;
    GtkWindow* w = window_->window();
    gtk_widget_show(GTK_WIDGET(w));
    gtk_window_deiconify(w);
    gtk_window_present(w);
  };
  if (on_main_thread())
    present();
  else
    post_to_main(present);
}

void Shell::on_tray_menu_event(const std::string& id) {
  if (id == "open")
    show();
  else if (id == "quit")
    g_action_group_activate_action(G_ACTION_GROUP(gtk_app_), "quit", nullptr);
}

void Shell::on_second_instance(std::vector<std::string>, std::string) { show(); }

void Shell::on_command(const platform::CallContext& ctx, std::string cmd, nlohmann::json args,
                       platform::Reply reply) {
  switch (route_call(context_, ctx, cmd)) {
    case Route::Refused:
      reply.reject(refusal_text(cmd));
      return;
    case Route::Facility:
      plugins_->run(cmd, args, std::move(reply));
      return;
    case Route::Program:
      break;
  }
  commands_->submit(std::move(cmd), std::move(args), [reply](commands::Answer a) {
    if (a)
      reply.resolve(nlohmann::ordered_json::parse(*a, nullptr, false));
    else
      reply.reject(std::move(a.error()));
  });
}

// Builds the context on a thread of its own with an 8 MiB stack.
struct ContextBuild {
  Expected<AppContext, std::string> result = unexpected(std::string("not built"));
};

void* build_context_thread(void* data) {
  static_cast<ContextBuild*>(data)->result = build_context();
  return nullptr;
}

}  // namespace

int run(int argc, char** argv) {
  ContextBuild build;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context_thread, &build);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return kStartFailure;
  }
  pthread_join(thread, nullptr);
  if (!build.result) {
    std::fprintf(stderr, "error while building the application context: %s\n",
                 build.result.error().c_str());
    return kStartFailure;
  }
  const AppContext& context = *build.result;
  switch (info_option({argv, static_cast<std::size_t>(argc)})) {
    case InfoOption::Help:
      std::fputs(help_text(context).c_str(), stdout);
      return 0;
    case InfoOption::Version:
      std::fputs(version_text(context).c_str(), stdout);
      return 0;
    case InfoOption::None:
      break;
  }
  // The shell lives until the process ends: once its loop has ended the
  // process exits at once, without waiting for a scan pass or an upload to
  // finish (the catalogue is always current, and the next start repairs what
  // was cut off) and without tearing down what worker threads still use.
  auto* shell = new Shell(std::move(build.result).value());
  const int status = shell->run(argc, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace zi::shell
