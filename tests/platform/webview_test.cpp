// The web view under a private X server: the page served from a fake asset
// table, the command bridge both ways, the origin guard, the dialogs that
// replace alert and confirm, the folder chooser, the window's size limits and
// a screenshot.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "fake_backend.h"
#include "gui.h"
#include "x11_hints.h"

namespace zi {
namespace {

using nlohmann::json;
using platform::Reply;
using platform::WebWindow;
using platform::WindowSpec;
using testing::pump_until;

// Registering at static initialisation makes gtest run GuiEnvironment::SetUp (private home, Xvfb,
// GTK) before any test of this binary; gtest owns the environment, and the pointer is kept only so
// that the call happens.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new testing::GuiEnvironment);

// The page: a style sheet, a module script, and a text outside ASCII that
// shows whether the page was read as UTF-8.
constexpr const char* kIndex = R"(<!doctype html>
<html><head><title>t</title>
<link rel="stylesheet" href="/assets/style.css">
<script type="module" src="/assets/test.js"></script>
</head><body><h1 id="t">Zevizar – Ivovadid</h1></body></html>)";
// This colour is checked twice: as the computed body background in the bridge test and as raw
// pixels (32, 96, 160) in the screenshot test, so all three must change together.
constexpr const char* kStyle = "body { background: rgb(32, 96, 160); color: white; margin: 0; }";
// Shared by every test page: calling the bridge, reporting back to the test,
// and turning a call into {ok: value} or {err: text} as the real page reads errors.
constexpr const char* kLib = R"(
export const ipc = (cmd, args = {}) => window.webkit.messageHandlers.ipc.postMessage({cmd, args});
export const report = (name, value) => ipc("report", {name, value});
export const outcome = (p) => p.then((v) => ({ok: v}), (e) => ({err: typeof e === "string" ? e : e.message}));
)";

// The label must be "main", because FakeBackend refuses calls from any other window; the size and
// minimum are the values the size-limit test expects.
WindowSpec main_spec() {
  WindowSpec def;
  def.label = "main";
  def.title = "Zevizar Ivovadid";
  def.width = 940;
  def.height = 660;
  def.min_width = 780;
  def.min_height = 540;
  return def;
}

// Collects only visible toplevels that are instances of `type`. The list holds no references, so
// each pointer stays valid only as long as its window lives; the cast is backed by the
// instance-type check.
template <typename T>
std::vector<T*> toplevels_of(GType type) {
  std::vector<T*> found;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l != nullptr; l = l->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found.push_back(reinterpret_cast<T*>(l->data));
  g_list_free(list);
  return found;
}

// g_object_get hands back a newly allocated copy that must be g_free'd; a null text becomes "".
std::string message_text(GtkMessageDialog* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string s = text != nullptr ? text : "";
  g_free(text);
  return s;
}

// Each test builds its own GtkApplication, asset table and window through open(), and TearDown
// dismantles them, so no state passes between tests.
class WebWindowTest : public ::testing::Test {
 protected:
  // The window goes before the application it belongs to, and draining afterwards runs the idle
  // callbacks its teardown queued before the next test starts.
  void TearDown() override {
    window_.reset();
    if (app_ != nullptr) g_object_unref(app_);
    testing::drain_main_context();
  }

  // Opens the window on the test page whose module script is `script`.
  void open(const std::string& script, const WindowSpec& def = main_spec()) {
    // The keys are the exact paths the view asks for; only the module script differs between
    // tests.
    assets_["/index.html"] = kIndex;
    assets_["/assets/style.css"] = kStyle;
    assets_["/assets/lib.js"] = kLib;
    assets_["/assets/test.js"] = script;
    // NON_UNIQUE keeps registration from trying to own a bus name, which matters because the
    // environment unsets the session bus.
    app_ = gtk_application_new("org.zevizar.webviewtest", G_APPLICATION_NON_UNIQUE);
    ASSERT_TRUE(g_application_register(G_APPLICATION(app_), nullptr, nullptr));
    platform::AssetSource source;
    // Every requested key is recorded, including misses, so tests can count fetches; a miss
    // returns nullopt, which the page sees as HTTP 404.
    source.fetch = [this](std::string_view key) -> std::optional<std::vector<std::uint8_t>> {
      fetched_.emplace_back(key);
      auto it = assets_.find(std::string(key));
      if (it == assets_.end()) return std::nullopt;
      return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
    };
    // The handler captures `this` of backend_; backend_ is declared before window_, so it outlives
    // the window in both TearDown and destruction.
    window_ = std::make_unique<WebWindow>(app_, def, std::move(source), backend_.handler());
    // Set only after the window exists, so every dialog the backend opens is transient for this
    // window, as the alert test checks.
    backend_.parent = window_->window();
  }

  // Pumps the main context until the page has sent "report" with that name, or the 30 s default
  // deadline of pump_until passes.
  bool wait_report(const std::string& name) {
    return pump_until([&] { return backend_.has_report(name); });
  }

  testing::FakeBackend backend_;
  std::map<std::string, std::string> assets_;
  // Request order is kept: the bridge test needs "/index.html" first.
  std::vector<std::string> fetched_;
  GtkApplication* app_ = nullptr;
  std::unique_ptr<WebWindow> window_;
};

// A URI is the app origin only with scheme "zevizar" and host "localhost", with the host in any
// case, no port and no user info; look-alike hosts, other schemes and a data: URI that merely
// contains the text are all outside it.
TEST(AppUri, OnlyTheAppSchemeAndHostAreTheAppOrigin) {
  const std::pair<const char*, bool> cases[] = {
      {"zevizar://localhost/index.html", true},
      {"zevizar://localhost/", true},
      {"zevizar://LOCALHOST/assets/x.js?v=1#top", true},
      {"zevizar://localhost.example.com/index.html", false},
      {"zevizar://other/index.html", false},
      {"zevizar://localhost:8080/index.html", false},
      {"zevizar://user@localhost/index.html", false},
      {"https://localhost/index.html", false},
      {"zevizar-other://localhost/index.html", false},
      {"data:text/html,zevizar://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  // The URI is streamed into the failure message, so a failing row names itself.
  for (const auto& [uri, local] : cases) EXPECT_EQ(platform::is_app_uri(uri), local) << uri;
}

TEST_F(WebWindowTest, PageCallsCommandsAndGetsAnswersOrErrors) {
  // Declared outside the command so the thread outlives the lambda that starts it; it is joined
  // only after the page has reported.
  std::thread worker;
  backend_.commands["sync"] = [](const json& args, Reply reply) {
    reply.resolve({{"a", 1}, {"b", "x"}, {"args", args}});
  };
  // Resolves from a foreign thread; the page still gets {from: "thread"}, which shows the answer
  // is brought back onto the main thread.
  backend_.commands["later"] = [&worker](const json&, Reply reply) {
    worker = std::thread([reply] { reply.resolve({{"from", "thread"}}); });
  };
  backend_.commands["fail"] = [](const json&, Reply reply) { reply.reject("Connect that event first."); };
  backend_.commands["nothing"] = [](const json&, Reply reply) { reply.resolve(nullptr); };
  backend_.commands["text"] = [](const json&, Reply reply) { reply.resolve("line\n\"quoted\" \u00fc"); };
  // Only the first answer counts: the page sees {ok: 1}, and the second resolve and the reject
  // have no effect.
  backend_.commands["twice"] = [](const json&, Reply reply) {
    reply.resolve(1);
    reply.resolve(2);
    reply.reject("late");
  };
  // The Reply is dropped unanswered, so the page gets the error Reply::kUnansweredText rather than
  // waiting forever.
  backend_.commands["dropped"] = [](const json&, Reply) {};
  // The exception's what() text ("boom") becomes the page's error.
  backend_.commands["throws"] = [](const json&, Reply) -> void { throw std::runtime_error("boom"); };
  // The script runs the calls one after another and sends one "results" report. Missing args
  // arrive as an empty object, while a message that is not an object or has non-object args is
  // rejected before any command runs.
  open(R"(
import {ipc, report, outcome} from "/assets/lib.js";
const post = (m) => window.webkit.messageHandlers.ipc.postMessage(m);
const r = {};
r.sync = await outcome(ipc("sync", {n: 1, s: "é"}));
r.later = await outcome(ipc("later"));
r.fail = await outcome(ipc("fail"));
r.nothing = await outcome(ipc("nothing"));
r.text = await outcome(ipc("text"));
r.twice = await outcome(ipc("twice"));
r.dropped = await outcome(ipc("dropped"));
r.throws = await outcome(ipc("throws"));
r.unknown = await outcome(ipc("no_such_command"));
r.noArgs = await outcome(post({cmd: "sync"}));
r.notACall = await outcome(post("sync"));
r.argsNotObject = await outcome(post({cmd: "sync", args: [1]}));
r.missingAsset = (await fetch("/assets/missing.js")).status;
r.bridge = typeof window.webkit.messageHandlers.ipc.postMessage;
// Globals the host added to this page: compare with a blank frame of the same origin.
const frame = document.createElement("iframe");
document.body.append(frame);
const plain = new Set(Object.getOwnPropertyNames(frame.contentWindow));
// A frame's own alert, confirm and prompt are WebKit's: answered at once, never waited on.
frame.contentWindow.alert("not shown");
r.frameConfirm = frame.contentWindow.confirm("not asked");
r.framePrompt = frame.contentWindow.prompt("not asked");
r.hostGlobals = Object.getOwnPropertyNames(window).filter((n) => !plain.has(n) && !/^[0-9]+$/.test(n));
r.charset = document.characterSet;
r.heading = document.getElementById("t").textContent;
r.background = getComputedStyle(document.body).backgroundColor;
await report("results", r);
)");
  ASSERT_TRUE(wait_report("results"));
  // Joins only when "later" actually started the worker.
  if (worker.joinable()) worker.join();
  const json& r = backend_.reports["results"];
  // Expected results per key; objects compare by content, so the order of keys in them does not
  // matter.
  const std::pair<const char*, json> expected[] = {
      {"sync", {{"ok", {{"a", 1}, {"args", {{"n", 1}, {"s", "é"}}}, {"b", "x"}}}}},
      {"later", {{"ok", {{"from", "thread"}}}}},
      {"fail", {{"err", "Connect that event first."}}},
      {"nothing", {{"ok", nullptr}}},
      {"text", {{"ok", "line\n\"quoted\" \u00fc"}}},
      {"twice", {{"ok", 1}}},
      {"dropped", {{"err", Reply::kUnansweredText}}},
      {"throws", {{"err", "boom"}}},
      {"unknown", {{"err", "Unknown command."}}},
      {"noArgs", {{"ok", {{"a", 1}, {"args", json::object()}, {"b", "x"}}}}},
      {"notACall", {{"err", "The message is not a command call."}}},
      {"argsNotObject", {{"err", "The message is not a command call."}}},
      {"missingAsset", 404},
      {"bridge", "function"},
      {"frameConfirm", false},
      {"framePrompt", nullptr},
      {"charset", "UTF-8"},
      {"heading", "Zevizar – Ivovadid"},
      {"background", "rgb(32, 96, 160)"},
  };
  // value(key, json()) gives null for a missing key, so an absent result fails the comparison
  // instead of throwing.
  for (const auto& [key, value] : expected) EXPECT_EQ(r.value(key, json()), value) << key;
  // The bridge is all the host puts into the page: no global API object.
  EXPECT_EQ(r["hostGlobals"], json::array());
  // The missing asset is asked for exactly once, and the first fetch is the page itself.
  EXPECT_EQ(std::count(fetched_.begin(), fetched_.end(), "/assets/missing.js"), 1);
  EXPECT_EQ(fetched_.front(), "/index.html");
  ASSERT_FALSE(backend_.calls.empty());
  // Every accepted call, "report" included, came from the local page in window "main".
  for (const auto& call : backend_.calls) {
    EXPECT_EQ(call.ctx.window_label, "main");
    EXPECT_TRUE(call.ctx.local_page);
  }
  EXPECT_TRUE(backend_.refused.empty());
}

// Passes if nothing crashes: the test keeps a copy of a Reply, destroys the window, then answers
// from another thread while no page is left to receive it.
TEST_F(WebWindowTest, AnswerAfterTheWindowIsGoneIsHarmless) {
  std::optional<Reply> held;
  backend_.commands["hold"] = [&held](const json&, Reply reply) { held = reply; };
  open(R"(
import {ipc, report} from "/assets/lib.js";
ipc("hold");
)");
  ASSERT_TRUE(pump_until([&] { return held.has_value(); }));
  window_.reset();
  testing::drain_main_context();
  // The thread gets its own copy, and held.reset() then drops the test's copy, so the final
  // release also happens after the window is gone.
  std::thread([r = *held] { r.resolve(true); }).join();
  held.reset();
  testing::drain_main_context();
}

// Keeps a listening socket on 127.0.0.1 whose backlog shows whether anyone
// connected: the navigation target must never be fetched.
class Trap {
 public:
  // Binding port 0 lets the kernel choose a free loopback port, which getsockname then reads back.
  Trap() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Trap() { ::close(fd_); }
  int port() const { return port_; }
  // The socket is non-blocking, so accept returns at once: -1 when the backlog is empty, a
  // descriptor when any client connected.
  bool connected() const {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Records the navigation requests that reach the view's policy decision,
// before the view's own handler decides them.
struct PolicyWatch {
  // Emission hooks attach to a signal id, and the id of "decide-policy" exists only once the class
  // is initialised; the class reference keeps it alive until the destructor.
  PolicyWatch() {
    klass_ = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);  // its signals exist once the class does
    signal_ = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    // The hook sees every emission on any web view and runs before the view's connected handlers,
    // so it records requests even when the view goes on to refuse them.
    hook_ = g_signal_add_emission_hook(signal_, 0, &PolicyWatch::seen, this, nullptr);
  }
  ~PolicyWatch() {
    g_signal_remove_emission_hook(signal_, hook_);
    g_type_class_unref(klass_);
  }
  // values[0] is the view, values[1] the decision and values[2] its type. Response decisions have
  // no navigation action and are skipped; both navigation and new-window decisions are navigation
  // policy decisions. Returning TRUE keeps the hook installed.
  static gboolean seen(GSignalInvocationHint*, guint, const GValue* values, gpointer self) {
    auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
    auto* decision = WEBKIT_POLICY_DECISION(g_value_get_object(&values[1]));
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      static_cast<PolicyWatch*>(self)->uris.insert(
          webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    }
    return TRUE;
  }
  gpointer klass_;
  guint signal_;
  gulong hook_;
  std::set<std::string> uris;
};

TEST_F(WebWindowTest, PageCannotLeaveTheAppOrigin) {
  Trap trap;
  PolicyWatch watch;
  // Every navigation attempt (iframe, popup, location) points at the trap, so a real fetch would
  // show up in its backlog.
  const std::string target = "http://127.0.0.1:" + std::to_string(trap.port()) + "/";
  std::optional<Reply> tried;
  // The page blocks on "tried" until the test resolves it, which happens only after the watch has
  // seen the frame and the top-level request.
  backend_.commands["tried"] = [&tried](const json&, Reply reply) { tried = reply; };
  open(R"(
import {ipc, report} from "/assets/lib.js";
const target = ")" + target + R"(";
const frame = document.createElement("iframe");
frame.src = target + "frame";
document.body.append(frame);
window.open(target + "popup");
location.href = target;
await ipc("tried");
await report("still_here", location.href);
)");
  // The page waits until the view has decided both requests; then it must
  // still be there, on the app origin, with nothing fetched.
  ASSERT_TRUE(pump_until([&] { return tried && watch.uris.count(target) && watch.uris.count(target + "frame"); }));
  // Releasing the held call lets the page go on to report its location.
  tried->resolve(true);
  tried.reset();
  ASSERT_TRUE(wait_report("still_here"));
  EXPECT_EQ(backend_.reports["still_here"], "zevizar://localhost/index.html");
  EXPECT_EQ(webkit_web_view_get_uri(window_->view()), std::string("zevizar://localhost/index.html"));
  // A single visible GtkWindow means window.open opened no popup.
  EXPECT_EQ(toplevels_of<GtkWindow>(GTK_TYPE_WINDOW).size(), 1u);
  EXPECT_FALSE(trap.connected());
  EXPECT_TRUE(backend_.refused.empty());
}

// Loads a page of another origin into the same window: its postMessage still reaches the backend,
// but with local_page false, so it is refused and no report is stored.
TEST_F(WebWindowTest, PageOfAnotherOriginIsNotLocal) {
  open(R"(import {report} from "/assets/lib.js"; await report("ready", true);)");
  ASSERT_TRUE(wait_report("ready"));
  window_->load_uri(
      "data:text/html,<script>window.webkit.messageHandlers.ipc.postMessage("
      "{cmd:'report',args:{name:'foreign',value:1}})</script>");
  ASSERT_TRUE(pump_until([&] { return !backend_.refused.empty(); }));
  EXPECT_EQ(backend_.refused[0].cmd, "report");
  EXPECT_FALSE(backend_.refused[0].ctx.local_page);
  EXPECT_EQ(backend_.refused[0].ctx.window_label, "main");
  EXPECT_FALSE(backend_.has_report("foreign"));
}

// alert reaches the backend as "plugin:dialog|message" without buttons; the page's next report
// arrives while the dialog is still open.
TEST_F(WebWindowTest, AlertShowsAMessageAndDoesNotBlockThePage) {
  open(R"(
import {report} from "/assets/lib.js";
alert("Connect that event first.");
await report("after_alert", true);
)");
  std::vector<GtkMessageDialog*> shown;
  ASSERT_TRUE(pump_until([&] {
    shown = toplevels_of<GtkMessageDialog>(GTK_TYPE_MESSAGE_DIALOG);
    return backend_.has_report("after_alert") && !shown.empty();
  }));
  ASSERT_EQ(shown.size(), 1u);
  GtkMessageDialog* dialog = shown[0];
  EXPECT_EQ(message_text(dialog), "Connect that event first.");
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), window_->window());
  // The alert runs before the page's only report, so it is the first recorded call.
  const auto& alert_call = backend_.calls.front();
  EXPECT_EQ(alert_call.cmd, "plugin:dialog|message");
  EXPECT_EQ(alert_call.args, json({{"message", "Connect that event first."}}));
  // Answering runs show_message's callback and closes the dialog, which the following poll waits
  // for.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  EXPECT_TRUE(pump_until([] { return toplevels_of<GtkMessageDialog>(GTK_TYPE_MESSAGE_DIALOG).empty(); }));
}

TEST_F(WebWindowTest, ConfirmWaitsForTheAnswer) {
  struct Case {
    const char* how;
    // With 0, the case closes the window through the window manager path instead of pressing a
    // button, and expects no.
    int response;  // 0: the dialog is closed instead
    bool yes;
  };
  const Case cases[] = {{"yes", GTK_RESPONSE_YES, true}, {"no", GTK_RESPONSE_NO, false}, {"closed", 0, false}};
  open(R"(
import {report} from "/assets/lib.js";
for (let i = 0; i < 3; i++) {
  const p = confirm("Disconnect Summer " + i + "?");
  await report("asked" + i, p instanceof Promise);
  await report("answer" + i, await p);
}
)");
  // For each case the page has already reported that confirm returned a Promise, and it has not
  // reported the answer until the dialog is answered.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].how);
    std::vector<GtkMessageDialog*> shown;
    ASSERT_TRUE(pump_until([&] {
      shown = toplevels_of<GtkMessageDialog>(GTK_TYPE_MESSAGE_DIALOG);
      return !shown.empty() && backend_.has_report("asked" + std::to_string(i));
    }));
    EXPECT_EQ(backend_.reports["asked" + std::to_string(i)], true);
    EXPECT_EQ(message_text(shown[0]), "Disconnect Summer " + std::to_string(i) + "?");
    EXPECT_FALSE(backend_.has_report("answer" + std::to_string(i)));
    if (cases[i].response != 0)
      gtk_dialog_response(GTK_DIALOG(shown[0]), cases[i].response);
    else
      gtk_window_close(GTK_WINDOW(shown[0]));
    ASSERT_TRUE(wait_report("answer" + std::to_string(i)));
    EXPECT_EQ(backend_.reports["answer" + std::to_string(i)], cases[i].yes);
  }
  // The first confirm precedes any report, so it is the first recorded call, carrying buttons
  // "YesNo".
  const auto& question = backend_.calls.front();
  EXPECT_EQ(question.args, json({{"message", "Disconnect Summer 0?"}, {"buttons", "YesNo"}}));
}

TEST_F(WebWindowTest, FolderChooserGivesThePathOrNothing) {
  testing::TempDir dir;
  const std::string folder = (dir / "Tethered").string();
  std::filesystem::create_directories(folder);
  open(R"(
import {ipc, report} from "/assets/lib.js";
const options = Object.freeze({directory: true, title: "Choose the folder your photos are saved into"});
await report("chosen", await ipc("plugin:dialog|open", {options}));
await report("cancelled", await ipc("plugin:dialog|open", {options}));
)");
  // Returns the first visible file chooser, or nullptr while none is open.
  auto chooser = [] {
    auto found = toplevels_of<GtkFileChooserDialog>(GTK_TYPE_FILE_CHOOSER_DIALOG);
    return found.empty() ? nullptr : found[0];
  };
  ASSERT_TRUE(pump_until([&] { return chooser() != nullptr; }));
  GtkFileChooserDialog* dialog = chooser();
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Choose the folder your photos are saved into");
  // Not on the empty "Recent" list: in a folder, where Open can be pressed.
  std::string current;
  // The current folder is polled because the chooser settles on it asynchronously; it must equal
  // dialogs::start_folder().
  EXPECT_TRUE(pump_until([&] {
    gchar* name = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    current = name != nullptr ? name : "";
    g_free(name);
    return current == dialogs::start_folder();
  })) << current;
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  // Selection is also applied asynchronously, so the test waits until the chooser reports exactly
  // this path before accepting.
  gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), folder.c_str());
  ASSERT_TRUE(pump_until([&] {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    bool ok = name != nullptr && folder == name;
    g_free(name);
    return ok;
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(wait_report("chosen"));
  EXPECT_EQ(backend_.reports["chosen"], folder);

  // The second call opens a new chooser, and Cancel answers null.
  ASSERT_TRUE(pump_until([&] { return chooser() != nullptr; }));
  gtk_dialog_response(GTK_DIALOG(chooser()), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(wait_report("cancelled"));
  EXPECT_TRUE(backend_.reports["cancelled"].is_null());
}

// Runs inside the private home set up by GuiEnvironment, so writing user-dirs.dirs there touches
// nothing of the real user.
TEST(StartFolder, PicturesWhenTheUserHasThemElseHome) {
  const std::filesystem::path home = g_get_home_dir();
  const std::filesystem::path dirs = std::filesystem::path(g_get_user_config_dir()) / "user-dirs.dirs";
  const std::filesystem::path pictures = home / "Bilder";
  struct Case {
    const char* what;
    const char* config;  // nullptr: no user-dirs.dirs
    bool make_pictures;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"no user dirs", nullptr, false, home},
      {"pictures named and there", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", true, pictures},
      {"pictures named but missing", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", false, home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from no config and no folder, so an earlier case cannot leak into a later
    // one.
    std::filesystem::remove_all(pictures);
    std::filesystem::remove(dirs);
    if (c.config != nullptr) std::ofstream(dirs) << c.config;
    if (c.make_pictures) std::filesystem::create_directories(pictures);
    // GLib caches the special folders; without the reload the new user-dirs.dirs would not be
    // read.
    g_reload_user_special_dirs_cache();
    EXPECT_EQ(dialogs::start_folder(), c.expected.string());
  }
  // Clean up afterwards, so later tests in this process see no Pictures folder.
  std::filesystem::remove_all(pictures);
  std::filesystem::remove(dirs);
  g_reload_user_special_dirs_cache();
}

// Right-clicks (as GDK delivers them) at a point of the view.
void right_click(WebKitWebView* view, double x, double y) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // gdk_event_free releases the event's window, so the event must hold a reference of its own.
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = 3;
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

TEST_F(WebWindowTest, RightClickOffersEditingOnlyWhereThereIsText) {
  open(R"(
import {report} from "/assets/lib.js";
document.body.insertAdjacentHTML("beforeend",
  '<p id="plain" style="height:40px">Nothing to edit here</p>' +
  '<input id="link" style="width:300px" value="https://example.test/#/connect/abc">' +
  '<p id="words" style="display:inline-block">Words to copy</p>');
const at = (id) => { const r = document.getElementById(id).getBoundingClientRect();
                     return [r.left + r.width / 2, r.top + r.height / 2]; };
getSelection().selectAllChildren(document.getElementById("words"));
let clicks = 0;
document.addEventListener("contextmenu", () => report("right-clicks", ++clicks));
await report("points", {plain: at("plain"), link: at("link"), words: at("words")});
)");
  ASSERT_TRUE(wait_report("points"));
  // The menus as they go to the screen, after the window's own filter.
  std::vector<std::vector<std::string>> menus;
  // The leading + turns the captureless lambda into a plain function pointer for G_CALLBACK. Items
  // become action nicks, "-" for separators and "?" for unknown actions; returning FALSE lets the
  // menu go on to show.
  auto record = +[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
    GEnumClass* actions = G_ENUM_CLASS(g_type_class_ref(WEBKIT_TYPE_CONTEXT_MENU_ACTION));
    std::vector<std::string> items;
    for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
      GEnumValue* v = g_enum_get_value(actions, webkit_context_menu_item_get_stock_action(item));
      items.push_back(webkit_context_menu_item_is_separator(item) ? "-" : v != nullptr ? v->value_nick : "?");
    }
    g_type_class_unref(actions);
    static_cast<std::vector<std::vector<std::string>>*>(data)->push_back(std::move(items));
    return FALSE;
  };
  g_signal_connect(window_->view(), "context-menu", G_CALLBACK(record), &menus);
  // The last visible GtkMenu attached to the view, or nullptr when none shows.
  auto shown_menu = [&]() -> GtkMenu* {
    GtkMenu* found = nullptr;
    for (GList* l = gtk_menu_get_for_attach_widget(GTK_WIDGET(window_->view())); l != nullptr; l = l->next)
      if (gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_MENU(l->data);
    return found;
  };
  const std::vector<std::string> editing{"cut", "copy", "paste", "delete", "-", "select-all"};
  const struct {
    const char* where;
    std::vector<std::string> items;  // empty: no menu shows at all
  } cases[] = {{"words", {"copy"}}, {"plain", {}}, {"link", editing}};
  const json& points = backend_.reports["points"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    // Counting first ties each click to the menu it produced rather than to an earlier one.
    const std::size_t before = menus.size();
    right_click(window_->view(), points[c.where][0].get<double>(), points[c.where][1].get<double>());
    ASSERT_TRUE(pump_until([&] { return menus.size() > before; }));
    EXPECT_EQ(menus.back(), c.items);
    if (c.items.empty()) {
      EXPECT_EQ(shown_menu(), nullptr);
    } else {
      ASSERT_TRUE(pump_until([&] { return shown_menu() != nullptr; }));
      // Closing the menu keeps it from taking the next click.
      gtk_menu_popdown(shown_menu());
    }
  }
  // The page goes on taking clicks after each menu.
  right_click(window_->view(), points["plain"][0].get<double>(), points["plain"][1].get<double>());
  // 4 counts the three case clicks plus this one: every right-click reached the page's contextmenu
  // listener, menu or not.
  EXPECT_TRUE(pump_until([&] { return backend_.reports["right-clicks"] == 4; }));
}

// Once a page has loaded, neither a folder named after the program nor "webkitgtk" exists in the
// private data or cache home.
TEST_F(WebWindowTest, WebViewKeepsNoDataOfItsOwn) {
  open(R"(
import {report} from "/assets/lib.js";
await report("ready", true);
)");
  ASSERT_TRUE(wait_report("ready"));
  // WebKit names its folders after the program.
  const std::string program = g_get_prgname();
  for (const char* dir : {g_get_user_data_dir(), g_get_user_cache_dir()}) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir) / program)) << dir;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir) / "webkitgtk")) << dir;
  }
}

TEST_F(WebWindowTest, WindowHasItsSizeAndMinimumButNoMaximum) {
  open(R"(import {report} from "/assets/lib.js"; await report("ready", true);)");
  GtkWindow* win = window_->window();
  // Polls until the window is mapped and its GdkWindow has exactly that size, since sizing reaches
  // X asynchronously.
  auto size_is = [win](int w, int h) {
    return pump_until([&] {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
      return gtk_widget_get_mapped(GTK_WIDGET(win)) && gdk != nullptr && gdk_window_get_width(gdk) == w &&
             gdk_window_get_height(gdk) == h;
    });
  };
  ASSERT_TRUE(wait_report("ready"));
  EXPECT_TRUE(size_is(940, 660));
  EXPECT_STREQ(gtk_window_get_title(win), "Zevizar Ivovadid");
  EXPECT_TRUE(gtk_window_get_resizable(win));
  EXPECT_TRUE(gtk_window_get_decorated(win));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(win)));
  EXPECT_EQ(gtk_window_get_application(win), app_);

  // What a window manager enforces: the minimum and no maximum in WM_NORMAL_HINTS.
  auto hints = testing::wm_size_hints(win);
  ASSERT_TRUE(hints.has_value());
  // Must match main_spec's min_width and min_height.
  EXPECT_EQ(hints->min, std::pair(780, 540));
  EXPECT_FALSE(hints->max.has_value());

  // A request below the minimum is clamped to 780x540; the larger request then succeeds, which
  // shows no maximum applies.
  gtk_window_resize(win, 100, 100);
  EXPECT_TRUE(size_is(780, 540));
  gtk_window_resize(win, 1500, 1100);
  EXPECT_TRUE(size_is(1500, 1100));
}

TEST_F(WebWindowTest, ScreenshotShowsThePage) {
  open(R"(import {report} from "/assets/lib.js"; await report("ready", true);)");
  ASSERT_TRUE(wait_report("ready"));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_->window()));
  GdkPixbuf* shot = nullptr;
  // A fresh view can paint late: poll the pixels, not a timer.
  auto page_painted = [&] {
    // Each poll releases the previous capture, so only the latest is kept; the last one is
    // released at the end of the test.
    if (shot != nullptr) g_object_unref(shot);
    shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
    if (shot == nullptr) return false;
    // Samples the pixel 10 px from the left and 10 px above the bottom, inside the body and clear
    // of the heading; the offset is (height - 10) rows of rowstride plus 10 pixels of n_channels
    // bytes, so with a height of 660 it is row 650.
    const guchar* px = gdk_pixbuf_get_pixels(shot) + (gdk_pixbuf_get_height(shot) - 10) *
                                                         gdk_pixbuf_get_rowstride(shot) +
                       10 * gdk_pixbuf_get_n_channels(shot);
    // These are the RGB values of kStyle's background.
    return px[0] == 32 && px[1] == 96 && px[2] == 160;
  };
  ASSERT_TRUE(pump_until(page_painted));
  testing::TempDir dir;
  auto png = dir / "window.png";
  ASSERT_TRUE(gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr));
  // When ZI_KEEP_SCREENSHOT is set, the PNG is copied to that path, overwriting any file already
  // there.
  if (const char* keep = std::getenv("ZI_KEEP_SCREENSHOT")) std::filesystem::copy_file(png, keep,
                                                              std::filesystem::copy_options::overwrite_existing);
  EXPECT_GT(std::filesystem::file_size(png), 1000u);
  g_object_unref(shot);
}

}  // namespace
}  // namespace zi
