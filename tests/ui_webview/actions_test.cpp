// The page in the application's web view, driven as the photographer would,
// against a scripted backend: which commands it sends with which arguments,
// and what it shows.
#include "ui_page.h"

namespace zi {
namespace {

using nlohmann::json;
using testing::connection;
using testing::empty_status;
using testing::folder_source;

// Typed into both connect forms; the connect command must receive it unchanged as its only
// argument, link. It begins the same way as the field's placeholder.
constexpr const char* kLink = "https://zezevid.com/#/connect/0f3a9c";

// The fixture adds a status builder on top of testing::PageTest. Through backend_, a test scripts
// the answers and reads back every command the page sends, in order.
class PageActions : public testing::PageTest {
 protected:
  // A status answer with one connected event and nothing else.
  static json connected(const std::string& name = "Ana & Ben <Wedding>") {
    // Starting from empty_status keeps every other field at its empty value. The default name
    // holds &, < and >, so a text() check proves it reached the page as text and not as markup.
    json s = empty_status();
    s["connections"] = json::array({connection("wed-1", name)});
    return s;
  }
};

// Reading start-at-login must come before the first status read. Both commands are sent with an
// empty object as arguments.
TEST_F(PageActions, StartsByReadingStartAtLoginThenPollsStatus) {
  backend_.autostart = true;
  open();
  // Asserting the size first stops the two indexed reads below from running past the end of the
  // call list.
  ASSERT_GE(backend_.calls.size(), 2u);
  EXPECT_EQ(backend_.calls[0].cmd, "plugin:autostart|is_enabled");
  EXPECT_EQ(backend_.calls[0].args, json::object());
  EXPECT_EQ(backend_.calls[1].cmd, "status");
  EXPECT_EQ(backend_.calls[1].args, json::object());
  // Two more come from the poll, and nothing else is asked for meanwhile.
  ASSERT_TRUE(backend_.wait_status_calls(2));
  // The loop starts at 1 because the autostart read at index 0 is meant to be the only call that
  // is not status.
  for (std::size_t i = 1; i < backend_.calls.size(); ++i) EXPECT_EQ(backend_.calls[i].cmd, "status");
}

TEST_F(PageActions, SignInViewUntilTheFirstEventIsConnected) {
  // status_after gives the status that is answered once connect has been called. Until then the
  // backend's own status stands, and it leaves the page on the sign-in view.
  backend_.status_after["connect"] = connected();
  open();
  ASSERT_TRUE(shows_signin());
  EXPECT_FALSE(has("header"));
  EXPECT_EQ(text("form#connect h1"), "Zevizar Ivovadid");
  EXPECT_EQ(text("form#connect label"), "Upload link");
  // A password field hides the link, required blocks an empty submit, and autocomplete is off.
  EXPECT_EQ(js("(() => { const i = document.querySelector('input[name=link]');"
               " return [i.type, i.required, i.autocomplete, i.placeholder]; })()"),
            json({"password", true, "off", "https://zezevid.com/#/connect/…"}));

  // The empty required field keeps the form from being sent at all.
  click("form#connect button[type=submit]");
  type("input[name=link]", kLink);
  click("form#connect button[type=submit]");
  ASSERT_TRUE(backend_.wait_call("connect"));
  // Exactly one connect call proves that the first click, made on the empty field, sent nothing.
  ASSERT_EQ(backend_.count("connect"), 1u);
  EXPECT_EQ(backend_.calls_of("connect")[0].args, json({{"link", kLink}}));
  // The refresh after the action writes the main view at once.
  ASSERT_TRUE(wait_for("#app > header"));
  EXPECT_TRUE(shows_main());
  EXPECT_EQ(text("header strong"), "Zevizar Ivovadid");
  EXPECT_EQ(text("#show-connect"), "Connect an event");
  EXPECT_EQ(text("#add-folder"), "Add a folder");
  // The name keeps its &, < and > when shown.
  EXPECT_EQ(text(".stack > .row.small .name"), "Ana & Ben <Wedding>");
  EXPECT_EQ(text("#open-web"), "Open Zezevid");
  EXPECT_EQ(text("#pause"), "Pause");
  // The sign-in form is gone once the main view is written.
  EXPECT_FALSE(has("#connect"));
}

TEST_F(PageActions, PollLeavesAFocusedLinkFieldAlone) {
  open();
  ASSERT_TRUE(shows_signin());
  // The sign-in view's link field takes the focus by itself.
  ASSERT_TRUE(wait("document.activeElement === document.querySelector('input[name=link]')"));
  type("input[name=link]", kLink);
  // mark() comes before the status changes, so rewritten() can tell whether any poll afterwards
  // wrote the view again.
  mark();
  backend_.status = connected();
  // Two polls answered with a connected status have passed, yet the view must not have been
  // written again.
  ASSERT_TRUE(backend_.wait_status_calls(2));
  EXPECT_FALSE(rewritten());
  EXPECT_TRUE(shows_signin());
  // The typed link is still there, which a rewrite of the view would have lost.
  EXPECT_EQ(js("document.querySelector('input[name=link]').value"), kLink);
  // The view catches up at the first tick after the field loses focus.
  blur();
  // Once the focus is gone, the next poll is allowed to write the main view.
  ASSERT_TRUE(wait_for("#app > header"));
  EXPECT_TRUE(shows_main());
}

TEST_F(PageActions, PollLeavesAFocusedEventChooserAlone) {
  backend_.status = connected();
  // chosen_folder is the path the folder dialog hands back when #add-folder is clicked.
  backend_.chosen_folder = "/home/ana/Pictures/Tethered";
  open();
  click("#add-folder");
  ASSERT_TRUE(wait_for("form#choose"));
  focus("form#choose select");
  mark();
  json changed = connected();
  // Source 3 would add a [data-remove='3'] button if the poll were allowed to write the view.
  changed["sources"] = json::array({folder_source(3, "/home/ana/Pictures/Beach", "wed-1", "Ana & Ben")});
  backend_.status = changed;
  ASSERT_TRUE(backend_.wait_status_calls(2));
  EXPECT_FALSE(rewritten());
  // No remove button means the changed sources were not drawn while the select had focus.
  EXPECT_FALSE(has("[data-remove]"));
  blur();
  // After blur, the source appears and the chooser is written again with it.
  ASSERT_TRUE(wait_for("[data-remove='3']"));
  // The chooser is page state: it is written again, still open on the same folder.
  EXPECT_EQ(text("form#choose .path"), "Tethered");
}

// Unlike the link field and the chooser's select, a focused checkbox does not hold back the poll.
TEST_F(PageActions, FocusedStartAtLoginCheckboxDoesNotHoldBackThePoll) {
  backend_.status = connected();
  open();
  focus("#autostart");
  mark();
  json changed = connected();
  changed["counts"]["queued"] = 5;
  backend_.status = changed;
  // The marked nodes disappearing means the poll replaced the view even though #autostart has
  // focus.
  ASSERT_TRUE(wait("!document.querySelector('#app [data-mark]')"));
  EXPECT_EQ(text(".summary b"), "5");
}

TEST_F(PageActions, FailedConnectShowsItsErrorUnderTheLinkField) {
  const std::string error = "This upload link was turned off in Zezevid.";
  // The sign-in form, shown when no event is connected, and the inline form, shown when one is,
  // must behave the same on failure.
  for (bool inline_form : {false, true}) {
    SCOPED_TRACE(inline_form ? "inline form" : "sign-in view");
    // Each pass resets the scripted backend and opens a fresh page; close() at the end of the loop
    // pairs with open().
    backend_ = {};
    backend_.status = inline_form ? connected() : empty_status();
    backend_.failing["connect"] = error;
    open();
    // Only the inline form carries the source and card-found classes; the sign-in one carries
    // signin.
    const std::string form = inline_form ? "form#connect.source.card-found" : "form#connect.signin";
    if (inline_form) {
      click("#show-connect");
      ASSERT_TRUE(wait_for(form));
      EXPECT_EQ(text(form + " .path"), "Connect an event");
    }
    ASSERT_TRUE(has(form));
    const std::string field = form + " input[name=link]";
    const std::string submit = form + " button[type=submit]";

    type(field, kLink);
    click(submit);
    ASSERT_TRUE(wait_for(form + " p.error"));
    EXPECT_EQ(text(form + " p.error"), error);
    EXPECT_EQ(backend_.calls_of("connect").at(0).args, json({{"link", kLink}}));
    // The first failure writes the view with the error, so the field is new and empty.
    EXPECT_EQ(js("document.querySelector(" + testing::js_string(field) + ").value"), "");

    // The same failure again leaves the view as it is: the typed link stays.
    type(field, kLink);
    // Counting from here makes wait_call wait for a new connect call and not match the earlier
    // one.
    const std::size_t before = backend_.calls.size();
    click(submit);
    ASSERT_TRUE(backend_.wait_call("connect", before));
    ASSERT_TRUE(backend_.wait_status_calls(2));
    EXPECT_EQ(js("document.querySelector(" + testing::js_string(field) + ").value"), kLink);
    // A repeated failure must not add a second error paragraph.
    EXPECT_EQ(js("document.querySelectorAll('p.error').length"), 1);
    EXPECT_EQ(text(form + " p.error"), error);

    // A successful connect clears the error and closes the form.
    backend_.failing.clear();
    // Once connect succeeds, the status turns connected, which removes the form.
    backend_.status_after["connect"] = connected("Second event");
    click(submit);
    ASSERT_TRUE(wait("!document.querySelector('#connect')"));
    EXPECT_FALSE(has("p.error"));
    EXPECT_TRUE(shows_main());
    // Closing lets the next pass open its own page.
    close();
  }
}

TEST_F(PageActions, CancelClosesTheInlineFormAndDropsItsError) {
  backend_.status = connected();
  backend_.failing["connect"] = "That is not an upload link.";
  open();
  click("#show-connect");
  ASSERT_TRUE(wait_for("form#connect"));
  // The inline form takes the place of the empty text.
  EXPECT_FALSE(has(".stack > .empty"));
  type("input[name=link]", "nonsense");
  click("form#connect button[type=submit]");
  ASSERT_TRUE(wait_for("form#connect p.error"));
  click("#cancel-connect");
  ASSERT_TRUE(wait("!document.querySelector('#connect')"));
  // Cancelling brings back the empty text that the inline form had replaced.
  EXPECT_TRUE(has(".stack > .empty"));
  click("#show-connect");
  ASSERT_TRUE(wait_for("form#connect"));
  // The reopened form starts without the earlier error.
  EXPECT_FALSE(has("p.error"));
}

TEST_F(PageActions, ChooserStaysOpenWhenAddingTheSourceFails) {
  struct Case {
    const char* name;
    std::string opener;  // the button that opens the chooser
    std::string path;
    std::string kind;
    std::string label;
  };
  // The folder case goes through the folder dialog; the card case opens straight from the card's
  // button. The card label keeps the quotes in the card's name.
  const Case cases[] = {
      {"folder", "#add-folder", "/home/ana/Pictures/Tethered", "folder", "Tethered"},
      {"card", "[data-card]", "/media/ana/EOS_R5/DCIM", "card", "Memory card: EOS_R5 \"A\""},
  };
  const std::string error = "That folder can't be opened.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_ = {};
    json status = empty_status();
    // The second connection is built with false and must be kept out of the chooser's options, as
    // checked below.
    status["connections"] = json::array(
        {connection("wed-1", "Ana & Ben <Wedding>"), connection("old-9", "Turned off", false)});
    // With photos at 0, the card row reads Counting photos… as checked just below.
    status["cards"] = json::array({{{"path", "/media/ana/EOS_R5/DCIM"}, {"name", "EOS_R5 \"A\""}, {"photos", 0}}});
    backend_.status = status;
    backend_.chosen_folder = "/home/ana/Pictures/Tethered";
    backend_.failing["add_source"] = error;
    open();
    ASSERT_TRUE(wait_for("[data-card]"));
    EXPECT_EQ(text(".source.card-found .muted.small"), "Counting photos…");

    click(c.opener);
    ASSERT_TRUE(wait_for("form#choose"));
    // Only the folder opener asks the dialog for a directory; a card already has its path.
    if (c.kind == "folder") {
      ASSERT_EQ(backend_.count("plugin:dialog|open"), 1u);
      EXPECT_EQ(backend_.calls_of("plugin:dialog|open")[0].args,
                json({{"options", {{"directory", true}, {"title", "Choose the folder your photos are saved into"}}}}));
    } else {
      EXPECT_EQ(backend_.count("plugin:dialog|open"), 0u);
      // The card being chosen is not offered again.
      EXPECT_FALSE(has("[data-card]"));
    }
    EXPECT_EQ(text("form#choose .path"), c.label);
    EXPECT_EQ(text("form#choose .muted.small"), "Which event do these photos belong to?");
    // Only the active event can be chosen.
    EXPECT_EQ(js("[...document.querySelectorAll('form#choose option')].map((o) => [o.value, o.textContent])"),
              json::array({json::array({"wed-1", "Ana & Ben <Wedding>"})}));

    type("form#choose select", "wed-1");
    click("form#choose button[type=submit]");
    // A failed add_source is reported through the message dialog, so waiting for that call also
    // waits for the failure.
    ASSERT_TRUE(backend_.wait_call("plugin:dialog|message"));
    EXPECT_EQ(backend_.calls_of("add_source").at(0).args,
              json({{"path", c.path}, {"eventCode", "wed-1"}, {"kind", c.kind}}));
    EXPECT_EQ(backend_.calls_of("plugin:dialog|message")[0].args, json({{"message", error}}));
    // Two polls later the chooser is still open on the same source, so the user can send it again.
    ASSERT_TRUE(backend_.wait_status_calls(2));
    EXPECT_TRUE(has("form#choose"));
    EXPECT_EQ(text("form#choose .path"), c.label);

    // Once it works the chooser closes and the new source is listed.
    backend_.failing.clear();
    // The answer after a successful add lists the new source as id 5, with the case's kind, and no
    // cards.
    json added = status;
    json source = folder_source(5, c.path, "wed-1", "Ana & Ben <Wedding>");
    source["kind"] = c.kind;
    added["sources"] = json::array({source});
    added["cards"] = json::array();
    backend_.status_after["add_source"] = added;
    click("form#choose button[type=submit]");
    ASSERT_TRUE(wait("!document.querySelector('form#choose')"));
    // Two calls: the failed one and the one that worked.
    EXPECT_EQ(backend_.count("add_source"), 2u);
    EXPECT_TRUE(has("[data-remove='5']"));
    // Still one message: a successful add shows no dialog.
    EXPECT_EQ(backend_.count("plugin:dialog|message"), 1u);
    close();
  }
}

TEST_F(PageActions, ChooserWithoutAnActiveEventCannotBeSent) {
  json status = empty_status();
  status["connections"] = json::array({connection("old-9", "Turned off", false)});
  backend_.status = status;
  backend_.chosen_folder = "/home/ana/Pictures/Tethered";
  open();
  click("#add-folder");
  ASSERT_TRUE(wait_for("form#choose"));
  // With the only event built with false, the select has no option at all.
  EXPECT_EQ(js("document.querySelectorAll('form#choose option').length"), 0);
  click("form#choose button[type=submit]");
  // Two polls give the submit time to send something; nothing is expected.
  ASSERT_TRUE(backend_.wait_status_calls(2));
  EXPECT_EQ(backend_.count("add_source"), 0u);
  // Its Cancel closes it.
  click("#cancel-add");
  ASSERT_TRUE(wait("!document.querySelector('form#choose')"));
}

TEST_F(PageActions, CancelledFolderChooserChangesNothing) {
  backend_.status = connected();
  // A null chosen folder stands for the dialog closing without a choice.
  backend_.chosen_folder = nullptr;
  open();
  // The whole view is saved so it can be compared after the cancelled dialog.
  const json before = js("document.getElementById('app').innerHTML");
  click("#add-folder");
  ASSERT_TRUE(backend_.wait_call("plugin:dialog|open"));
  ASSERT_TRUE(backend_.wait_status_calls(2));
  EXPECT_FALSE(has("form#choose"));
  EXPECT_EQ(js("document.getElementById('app').innerHTML"), before);
  // Besides the status polls, the only calls are the first autostart read and the one dialog open.
  EXPECT_EQ(backend_.calls.size(), backend_.count("status") + 2);  // the first read and the chooser
}

TEST_F(PageActions, ButtonsSendTheirCommands) {
  struct Case {
    const char* name;
    bool paused;
    std::string button;
    std::string label;
    std::string cmd;
    json args;
    bool fails;
  };
  // The labels come from the status: Pause or Resume follows paused, and Retry 2 failed follows
  // counts.failed = 2. Cases run in order on one page.
  const Case cases[] = {
      {"pause", false, "#pause", "Pause", "set_paused", {{"paused", true}}, false},
      {"resume", true, "#pause", "Resume", "set_paused", {{"paused", false}}, false},
      {"retry", false, "#retry", "Retry 2 failed", "retry_failed", json::object(), false},
      {"failing retry", false, "#retry", "Retry 2 failed", "retry_failed", json::object(), true},
      {"remove folder", false, "[data-remove='7']", "Remove", "remove_source", {{"id", 7}}, false},
      {"stop card", false, "[data-remove='8']", "Stop", "remove_source", {{"id", 8}}, false},
      {"open the web app", false, "#open-web", "Open Zezevid", "plugin:opener|open_url",
       {{"url", "https://zezevid.com/studio"}}, false},
  };
  json status = connected();
  status["counts"]["failed"] = 2;
  json card = folder_source(8, "/media/ana/EOS_R5/DCIM", "wed-1", "Ana & Ben");
  card["kind"] = "card";
  status["sources"] = json::array({folder_source(7, "/home/ana/Pictures/Beach", "wed-1", "Ana & Ben"), card});
  backend_.status = status;
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The page picks up the new paused value at its next poll; waiting for the label makes sure
    // the button is the expected one before it is clicked.
    backend_.status["paused"] = c.paused;
    ASSERT_TRUE(wait("document.querySelector(" + testing::js_string(c.button) + ")?.textContent === " +
                     testing::js_string(c.label)));
    backend_.failing.clear();
    // Only the failing retry case makes its command fail, with a message the page must not show.
    if (c.fails) backend_.failing[c.cmd] = "The catalogue is locked.";
    // Counting calls from here keeps each case's checks to its own click.
    const std::size_t from = backend_.calls.size();
    click(c.button);
    ASSERT_TRUE(backend_.wait_call(c.cmd, from));
    EXPECT_EQ(backend_.calls_of(c.cmd, from).at(0).args, c.args);
    // A failure is not shown; the view stays as the poll has it.
    ASSERT_TRUE(backend_.wait_status_calls(2));
    // Even the failing command opens no message dialog.
    EXPECT_EQ(backend_.count("plugin:dialog|message", from), 0u);
    EXPECT_EQ(text(c.button), c.label);
  }
  // A source of kind card is named from the last folder above its DCIM folder, here EOS_R5.
  EXPECT_EQ(text(".source .path[title='/media/ana/EOS_R5/DCIM']"), "Card: EOS_R5");
}

TEST_F(PageActions, DisconnectAsksFirstAndSendsOnlyOnYes) {
  const std::string question =
      "Disconnect Ana & Ben <Wedding>? Its folders are removed from this app and photos still waiting are not "
      "uploaded. Photos already uploaded stay in the event.";
  for (bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "yes" : "no");
    backend_ = {};
    backend_.status = connected();
    // confirm_yes sets whether the YesNo dialog answers yes.
    backend_.confirm_yes = yes;
    // A yes that disconnects the only event leaves an empty status.
    backend_.status_after["disconnect"] = empty_status();
    open();
    click("[data-disconnect]");
    ASSERT_TRUE(backend_.wait_call("plugin:dialog|message"));
    EXPECT_EQ(backend_.calls_of("plugin:dialog|message")[0].args,
              json({{"message", question}, {"buttons", "YesNo"}}));
    if (yes) {
      ASSERT_TRUE(backend_.wait_call("disconnect"));
      EXPECT_EQ(backend_.calls_of("disconnect")[0].args, json({{"eventCode", "wed-1"}}));
      // It was the only event: the sign-in view is back.
      ASSERT_TRUE(wait_for("#app > form#connect.signin"));
    } else {
      ASSERT_TRUE(backend_.wait_status_calls(2));
      EXPECT_EQ(backend_.count("disconnect"), 0u);
      EXPECT_TRUE(shows_main());
    }
    close();
  }
}

TEST_F(PageActions, StartAtLoginCheckboxTurnsItOnAndOffAndRollsBackOnFailure) {
  struct Case {
    const char* name;
    bool enabled;                // the state before
    std::string failing;         // the command that fails, if any
    bool checked_at_start;       // what the first read shows
    std::string change;          // the command the click sends
    bool checked_after;          // the box once the change is over
  };
  const Case cases[] = {
      {"turn on", false, "", false, "plugin:autostart|enable", true},
      {"turn off", true, "", true, "plugin:autostart|disable", false},
      {"turning on fails", false, "plugin:autostart|enable", false, "plugin:autostart|enable", false},
      {"turning off fails", true, "plugin:autostart|disable", true, "plugin:autostart|disable", true},
      // Every read fails: the first gives false, and the box goes back to it
      // although the change itself went through.
      {"reading fails", true, "plugin:autostart|is_enabled", false, "plugin:autostart|enable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_ = {};
    backend_.status = connected();
    backend_.autostart = c.enabled;
    if (!c.failing.empty()) backend_.failing[c.failing] = "No autostart folder.";
    open();
    EXPECT_EQ(js("document.getElementById('autostart').checked"), c.checked_at_start);
    EXPECT_EQ(text("footer label"), " Start when I sign in to this computer");
    const std::size_t from = backend_.calls.size();
    click("#autostart");
    ASSERT_TRUE(backend_.wait_call(c.change, from));
    // When the change itself fails, no read follows it, so none is waited for.
    if (c.failing != c.change) {
      // The state is read again after the change.
      ASSERT_TRUE(backend_.wait_call("plugin:autostart|is_enabled", from));
    }
    // dump() turns the bool into true or false for the JavaScript comparison.
    ASSERT_TRUE(wait("document.getElementById('autostart').checked === " + json(c.checked_after).dump()));
    ASSERT_TRUE(backend_.wait_status_calls(2));
    EXPECT_EQ(js("document.getElementById('autostart').checked"), c.checked_after);
    // A click sends exactly one change command, whether it is enable or disable.
    EXPECT_EQ(backend_.count("plugin:autostart|enable", from) + backend_.count("plugin:autostart|disable", from), 1u);
    close();
  }
}

}  // namespace
}  // namespace zi
