import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { all, one, page, parse, snapshot, textOf, texts } from "./support.mjs";

// A stand-in for the host: records every message the page posts on its bridge
// and answers from `answers` (a value, or a function of the arguments; a thrown
// value or a rejected promise is a failed command).
function fakeHost(answers = {}) {
  const posted = [];
  const bridge = {
    postMessage(message) {
      posted.push(message);
      const answer = answers[message.cmd];
      if (typeof answer === "function") return Promise.resolve().then(() => answer(message.args));
      return Promise.resolve(answer === undefined ? null : answer);
    },
  };
  return { bridge, posted, commands: () => posted.map((m) => m.cmd) };
}

// The page wired to a host (or to the preview when `host` is null), with the
// screen, alerts and questions recorded.
function open({ host = null, answers = {}, confirm = () => true, busy = false, search = "" } = {}) {
  const h = host || fakeHost({ status: snapshot(), ...answers });
  const bridge = host === false ? null : h.bridge;
  // Without the host the preview answers; what reaches it is recorded the same way.
  const preview = page.createPreview(search);
  const recorded = {
    call(cmd, args) {
      h.posted.push({ cmd, args });
      return preview.call(cmd, args);
    },
  };
  const screen = { html: "", writes: 0, alerts: [], questions: [], busy };
  const p = page.createPage({
    bridgePresent: bridge !== null,
    call: page.makeCallCommand(bridge, recorded),
    confirm: (text) => {
      screen.questions.push(text);
      return confirm(text);
    },
    alert: (text) => screen.alerts.push(text),
    write: (html) => {
      screen.html = html;
      screen.writes += 1;
    },
    busy: () => screen.busy,
  });
  return { page: p, host: h, screen, doc: () => parse(screen.html) };
}

function button(id, dataset = {}, textContent = "") {
  return { id, dataset, textContent };
}

describe("command bridge", () => {
  test("posts the command name with its arguments and gives back the answer", async () => {
    const host = fakeHost({ retry_failed: 4 });
    const call = page.makeCallCommand(host.bridge, null);
    assert.equal(await call("retry_failed"), 4);
    assert.deepEqual(host.posted, [{ cmd: "retry_failed", args: {} }]);
  });

  test("turns any failure into its text", async () => {
    const cases = [
      ["Connect that event first.", "Connect that event first."],
      [new Error("invalid args `id` for command `remove_source`"), "invalid args `id` for command `remove_source`"],
      [{ message: "no such command" }, "no such command"],
      [42, "42"],
      [null, "null"],
    ];
    for (const [thrown, text] of cases) {
      const call = page.makeCallCommand({ postMessage: () => Promise.reject(thrown) }, null);
      await assert.rejects(call("status"), (e) => e === text);
    }
    const throwing = page.makeCallCommand({ postMessage: () => { throw new Error("gone"); } }, null);
    await assert.rejects(throwing("status"), (e) => e === "gone");
  });

  test("is found on the WebKit message handlers only", () => {
    const ipc = { postMessage() {} };
    assert.equal(page.bridgeOf({ webkit: { messageHandlers: { ipc } } }), ipc);
    assert.equal(page.bridgeOf({ webkit: { messageHandlers: {} } }), null);
    assert.equal(page.bridgeOf({}), null);
  });
});

describe("start-up and refresh", () => {
  test("reads start at login first, then shows the view", async () => {
    for (const [answer, checked] of [[true, true], [false, false]]) {
      const { page: p, host, doc } = open({ answers: { "plugin:autostart|is_enabled": answer } });
      await p.start();
      assert.deepEqual(host.commands(), ["plugin:autostart|is_enabled", "status"]);
      assert.equal("checked" in one(doc(), "#autostart").attrs, checked);
    }
  });

  test("a failed read of start at login leaves the box unchecked", async () => {
    const { page: p, doc } = open({ answers: { "plugin:autostart|is_enabled": () => Promise.reject("no") } });
    await p.start();
    assert.equal("checked" in one(doc(), "#autostart").attrs, false);
  });

  test("a poll does not write over a field being typed in; a forced refresh does", async () => {
    let status = snapshot();
    const { page: p, screen } = open({ answers: { status: () => status } });
    await p.start();
    const steps = [
      // waiting photos, field focused, forced -> views written so far
      [0, false, false, 1, "same view: nothing written"],
      [5, true, false, 1, "focused: the change waits"],
      [5, false, false, 2, "caught up once the field lost focus"],
      [6, true, true, 3, "a forced refresh writes regardless"],
    ];
    for (const [queued, busy, force, writes, why] of steps) {
      status = snapshot({ counts: { queued } });
      screen.busy = busy;
      await p.refresh(force);
      assert.equal(screen.writes, writes, why);
    }
  });

  test("a failing status keeps the view as it was", async () => {
    let fail = false;
    const { page: p, screen } = open({ answers: { status: () => (fail ? Promise.reject("db") : snapshot()) } });
    await p.start();
    const before = screen.html;
    fail = true;
    await p.refresh(true);
    assert.equal(screen.html, before);
    assert.equal(screen.writes, 1);
  });

  test("only text fields and the event select count as busy", () => {
    const cases = [
      [{ tagName: "INPUT", type: "password" }, true],
      [{ tagName: "INPUT", type: "text" }, true],
      [{ tagName: "INPUT", type: "checkbox" }, false],
      [{ tagName: "SELECT", type: "select-one" }, true],
      [{ tagName: "BUTTON", type: "submit" }, false],
      [{ tagName: "BODY" }, false],
      [null, false],
    ];
    for (const [el, busy] of cases) assert.equal(page.isBusy(el), busy, JSON.stringify(el));
  });
});

describe("connecting", () => {
  test("a failed connect shows its error; a good one closes the form", async () => {
    let fail = true;
    const connect = () => (fail ? Promise.reject("That link is not valid.") : { event_code: "ev1" });
    const { page: p, host, doc } = open({ answers: { connect } });
    await p.start();
    await p.click(button("show-connect"));
    await p.submit("connect", { link: "  https://zezevid.com/#/connect/abc " });
    assert.deepEqual(host.posted.find((m) => m.cmd === "connect").args, { link: "  https://zezevid.com/#/connect/abc " });
    assert.equal(textOf(one(doc(), "form#connect p.error")), "That link is not valid.");
    fail = false;
    await p.submit("connect", { link: "https://zezevid.com/#/connect/good" });
    assert.equal(all(doc(), "form#connect").length, 0);
    assert.equal(p.state.connectError, "");
  });

  test("the same failure twice leaves the page untouched, so the typed link stays", async () => {
    const { page: p, screen } = open({ answers: { connect: () => Promise.reject("That link is not valid.") } });
    await p.start();
    await p.submit("connect", { link: "x" });
    const writes = screen.writes;
    await p.submit("connect", { link: "x" });
    assert.equal(screen.writes, writes);
  });

  test("cancel closes the inline form and forgets its error", async () => {
    const { page: p, doc } = open({ answers: { connect: () => Promise.reject("Nope.") } });
    await p.start();
    await p.click(button("show-connect"));
    await p.submit("connect", { link: "x" });
    await p.click(button("cancel-connect"));
    assert.equal(all(doc(), "form#connect").length, 0);
    await p.click(button("show-connect"));
    assert.equal(all(doc(), "p.error").length, 0);
  });
});

describe("adding folders and cards", () => {
  const folderDialog = { directory: true, title: "Choose the folder your photos are saved into" };

  test("a chosen folder waits for its event, then is added to it", async () => {
    const { page: p, host, doc, screen } = open({ answers: { "plugin:dialog|open": "/home/me/Pictures/Tethered" } });
    await p.start();
    await p.click(button("add-folder"));
    const dialog = host.posted.find((m) => m.cmd === "plugin:dialog|open");
    assert.deepEqual(dialog.args, { options: folderDialog });
    assert.ok(Object.isFrozen(dialog.args.options));
    assert.equal(textOf(one(doc(), "form#choose .path")), "Tethered");
    await p.submit("choose", { event: "ev1" });
    assert.deepEqual(host.posted.find((m) => m.cmd === "add_source").args, {
      path: "/home/me/Pictures/Tethered",
      eventCode: "ev1",
      kind: "folder",
    });
    assert.equal(all(doc(), "form#choose").length, 0);
    assert.deepEqual(screen.alerts, []);
  });

  test("cancelling the folder chooser changes nothing and refreshes nothing", async () => {
    const { page: p, host, screen } = open({ answers: { "plugin:dialog|open": null } });
    await p.start();
    const before = host.posted.length;
    await p.click(button("add-folder"));
    assert.deepEqual(host.commands().slice(before), ["plugin:dialog|open"]);
    assert.equal(p.state.pendingSource, null);
    assert.equal(screen.writes, 1);
  });

  test("a card is offered under its own name and added as a card", async () => {
    const cards = [{ path: "/media/me/EOS/DCIM", name: "EOS", photos: 3 }];
    const { page: p, host, doc } = open({ answers: { status: snapshot({ cards }) } });
    await p.start();
    await p.click(button("", { card: "/media/me/EOS/DCIM", name: "EOS" }));
    assert.equal(textOf(one(doc(), "form#choose .path")), "Memory card: EOS");
    assert.equal(all(doc(), "[data-card]").length, 0, "not offered twice");
    await p.submit("choose", { event: "ev1" });
    assert.deepEqual(host.posted.find((m) => m.cmd === "add_source").args, { path: "/media/me/EOS/DCIM", eventCode: "ev1", kind: "card" });
    assert.equal(one(doc(), "[data-card]").attrs["data-card"], "/media/me/EOS/DCIM");
  });

  test("a failed add says why and keeps the chooser open on the same folder", async () => {
    const { page: p, doc, screen } = open({
      answers: { "plugin:dialog|open": "/home/me/Gone", add_source: () => Promise.reject("That folder can't be opened.") },
    });
    await p.start();
    await p.click(button("add-folder"));
    await p.submit("choose", { event: "ev1" });
    assert.deepEqual(screen.alerts, ["That folder can't be opened."]);
    assert.equal(textOf(one(doc(), "form#choose .path")), "Gone");
  });

  test("cancel closes the chooser", async () => {
    const { page: p, doc } = open({ answers: { "plugin:dialog|open": "/home/me/X" } });
    await p.start();
    await p.click(button("add-folder"));
    await p.click(button("cancel-add"));
    assert.equal(all(doc(), "form#choose").length, 0);
  });
});

describe("buttons that call the program", () => {
  test("each sends its command with the right arguments and then refreshes", async () => {
    const cases = [
      [button("pause", {}, "Pause"), "set_paused", { paused: true }],
      [button("pause", {}, "Resume"), "set_paused", { paused: false }],
      [button("retry", {}, "Retry 1 failed"), "retry_failed", {}],
      [button("", { remove: "12" }, "Remove"), "remove_source", { id: 12 }],
      [button("open-web", {}, "Open Zezevid"), "plugin:opener|open_url", { url: "https://zezevid.com/studio" }],
    ];
    for (const [b, cmd, args] of cases) {
      const { page: p, host } = open();
      await p.start();
      const before = host.posted.length;
      await p.click(b);
      assert.deepEqual(host.posted.slice(before), [{ cmd, args }, { cmd: "status", args: {} }], cmd);
    }
  });

  test("a failing command shows nothing and skips the refresh", async () => {
    const { page: p, host, screen } = open({ answers: { retry_failed: () => Promise.reject("disk I/O error") } });
    await p.start();
    const before = host.posted.length;
    await p.click(button("retry"));
    assert.deepEqual(host.commands().slice(before), ["retry_failed"]);
    assert.deepEqual(screen.alerts, []);
  });

  test("disconnecting asks first, and only yes disconnects", async () => {
    const question =
      "Disconnect Spring & Co? Its folders are removed from this app and photos still waiting are not uploaded. " +
      "Photos already uploaded stay in the event.";
    // The host's confirm answers with a promise; a plain browser's with a boolean.
    const cases = [
      [() => false, false],
      [() => Promise.resolve(false), false],
      [() => true, true],
      [() => Promise.resolve(true), true],
    ];
    for (const [confirm, yes] of cases) {
      const { page: p, host, screen } = open({ confirm });
      await p.start();
      const before = host.posted.length;
      await p.click(button("", { disconnect: "ev1", name: "Spring & Co" }, "Disconnect"));
      assert.deepEqual(screen.questions, [question]);
      assert.deepEqual(
        host.posted.slice(before),
        yes ? [{ cmd: "disconnect", args: { eventCode: "ev1" } }, { cmd: "status", args: {} }] : [],
      );
    }
  });

  test("disconnecting the last event brings back the sign-in view", async () => {
    let connected = true;
    const { page: p, doc } = open({
      answers: {
        status: () => snapshot(connected ? {} : { connections: [] }),
        disconnect: () => {
          connected = false;
          return null;
        },
      },
    });
    await p.start();
    await p.click(button("", { disconnect: "ev1", name: "Spring Gala" }));
    one(doc(), "form#connect.signin");
  });

  test("other buttons, submit buttons among them, do nothing", async () => {
    const { page: p, host } = open();
    await p.start();
    const before = host.posted.length;
    await p.click(button("", {}, "Connect"));
    await p.click(button("", {}, "Start uploading"));
    assert.equal(host.posted.length, before);
  });
});

describe("start at login", () => {
  test("a change turns it on or off and reads it back, without a refresh", async () => {
    for (const checked of [true, false]) {
      const { page: p, host } = open({ answers: { "plugin:autostart|is_enabled": () => checked } });
      await p.start();
      const before = host.posted.length;
      const box = { checked };
      await p.autostartChanged(box);
      assert.deepEqual(host.commands().slice(before), [
        checked ? "plugin:autostart|enable" : "plugin:autostart|disable",
        "plugin:autostart|is_enabled",
      ]);
      assert.equal(box.checked, checked);
      assert.equal(p.state.startAtLogin, checked);
    }
  });

  test("a failed change puts the box back to the last state read", async () => {
    const cases = [
      ["enable fails", { "plugin:autostart|enable": () => Promise.reject("denied") }],
      ["read-back fails", { "plugin:autostart|is_enabled": (() => { let n = 0; return () => (n++ ? Promise.reject("gone") : false); })() }],
    ];
    for (const [what, answers] of cases) {
      const { page: p } = open({ answers: { "plugin:autostart|is_enabled": false, ...answers } });
      await p.start();
      const box = { checked: true };
      await p.autostartChanged(box);
      assert.equal(box.checked, false, what);
    }
  });
});

describe("preview without the host", () => {
  test("starts connected with the sample, or signed out with ?first", async () => {
    for (const [search, signedOut] of [["", false], ["?first", true], ["?first=1", true], ["?other=1", false]]) {
      const { page: p, doc } = open({ host: false, search });
      await p.start();
      assert.equal(all(doc(), "form#connect.signin").length, signedOut ? 1 : 0, search);
    }
  });

  test("shows the sample upload in progress", async () => {
    const { page: p, doc } = open({ host: false });
    await p.start();
    const d = doc();
    assert.equal(textOf(one(d, ".summary b")), "928");
    assert.equal(one(d, ".bar i").attrs.style, "width:25%");
    assert.equal(texts(d, "[data-card]").length, 1);
    assert.match(one(d, "[data-card]").attrs["data-card"], /^\/Volumes\/[^/]+\/DCIM$/);
    assert.ok(texts(d, ".stack > .source .muted.small").includes("1,240 photos"));
    assert.ok(texts(d, ".stack > .source .row span").includes("312 of 1,241 photos uploaded"));
    const states = texts(d, "ul.files li span.small");
    assert.equal(states.length, 18);
    assert.deepEqual(states.slice(0, 4), [
      "Uploading…",
      "Uploading…",
      "Uploading…",
      "Failed: This file is no longer there. Was the card or drive removed?",
    ]);
    assert.deepEqual(new Set(states.slice(4)), new Set(["Uploaded"]));
    assert.deepEqual(texts(d, "footer .right button"), ["Retry 1 failed", "Open Zezevid", "Pause"]);
    assert.equal(textOf(one(d, "footer span.muted.small")), "48 photos skipped as already uploaded");
  });

  test("connect, disconnect and pause act on the sample", async () => {
    const { page: p, doc } = open({ host: false, search: "?first", confirm: () => true });
    await p.start();
    await p.submit("connect", { link: "anything" });
    one(doc(), "header");
    await p.click(button("pause", {}, "Pause"));
    assert.equal(textOf(one(doc(), "#pause")), "Resume");
    assert.equal(textOf(one(doc(), ".summary span.muted")), "photos to upload (paused)");
    await p.click(button("pause", {}, "Resume"));
    assert.equal(textOf(one(doc(), "#pause")), "Pause");
    await p.click(button("", { disconnect: "x", name: "Sample" }));
    one(doc(), "form#connect.signin");
  });

  test("Add a folder goes straight to the chooser; the web and the checkbox do nothing", async () => {
    const { page: p, doc, host } = open({ host: false });
    await p.start();
    const before = host.posted.length;
    await p.click(button("add-folder"));
    assert.equal(textOf(one(doc(), "form#choose .path")), "Tethered");
    assert.equal(p.state.pendingSource.path, "/Users/you/Pictures/Tethered");
    await p.submit("choose", { event: "anything" });
    assert.equal(all(doc(), "form#choose").length, 0);
    const box = { checked: true };
    await p.autostartChanged(box);
    assert.equal(box.checked, true);
    assert.equal(p.state.startAtLogin, false);
    await p.click(button("open-web"));
    assert.deepEqual(host.commands().slice(before), ["status", "add_source", "status", "status"]);
  });
});
