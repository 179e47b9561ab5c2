import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { all, hasClass, one, page, parse, snapshot, textOf, texts, view } from "./support.mjs";

const inactive = { event_code: "ev2", event_name: "Old Fair", studio: "North Light", link_name: "Desk", active: false };
const source = (over) => ({
  id: 3,
  path: "/home/me/Pictures/Shoot",
  event_code: "ev1",
  event_name: "Spring Gala",
  kind: "folder",
  found: 0,
  uploaded: 0,
  waiting: 0,
  failed: 0,
  ...over,
});

describe("sign-in view", () => {
  test("shows when no event is connected, as the link form alone", () => {
    const doc = view(snapshot({ connections: [], sources: [source()], recent: [{ path: "/a.jpg", status: "queued", error: "" }] }));
    const form = one(doc, "form#connect");
    assert.ok(hasClass(form, "signin"));
    assert.equal(doc.children.length, 1, "nothing but the form");
    assert.equal(textOf(one(form, "h1")), "Zevizar Ivovadid");
    assert.equal(
      textOf(one(form, "p.muted")),
      "Connect an event to start. In Zezevid, open the event, go to Upload, make a link under “Upload from the desktop app”, and paste it here.",
    );
    assert.equal(one(form, "img").attrs.src, "/icon.svg");
    assert.equal(one(form, "img").attrs.alt, "");
    assert.equal(textOf(one(form, "label")), "Upload link");
    const link = one(form, "label input");
    assert.deepEqual(
      [link.attrs.type, link.attrs.name, "required" in link.attrs, link.attrs.autocomplete, "autofocus" in link.attrs],
      ["password", "link", true, "off", true],
    );
    assert.equal(link.attrs.placeholder, "https://zezevid.com/#/connect/…");
    assert.deepEqual(texts(form, "button"), ["Connect"]);
    assert.equal(one(form, "button.primary").attrs.type, "submit");
    assert.equal(all(form, "p.error").length, 0);
  });

  test("shows the connect error under the link field", () => {
    const doc = view(snapshot({ connections: [] }), { connectError: "That link has been turned off." });
    assert.equal(textOf(one(doc, "form#connect p.error")), "That link has been turned off.");
  });

  test("gives way to the main view as soon as any event is connected, even an inactive one", () => {
    const doc = view(snapshot({ connections: [inactive] }));
    assert.equal(all(doc, "form#connect").length, 0);
    one(doc, "header");
  });
});

describe("main view", () => {
  test("is a header, two columns and a footer", () => {
    const doc = view(snapshot());
    assert.deepEqual(doc.children.map((el) => el.tag), ["header", "main", "footer"]);
    assert.equal(textOf(one(doc, "header strong")), "Zevizar Ivovadid");
    assert.equal(one(doc, "header img").attrs.src, "/icon.svg");
    assert.equal(textOf(one(doc, "header .who button#show-connect")), "Connect an event");
    assert.equal(all(doc, "main section.card").length, 2);
    assert.equal(textOf(one(doc, "main .head h2")), "Where photos come from");
    assert.equal(textOf(one(doc, ".head button#add-folder")), "Add a folder");
  });

  test("sums up what is waiting and what this session uploaded", () => {
    const cases = [
      // queued, uploading, session, paused -> big number, caption, bar width (null: no bar)
      [0, 0, 0, false, "Up to date", "", null],
      [0, 0, 5, false, "5", "uploaded this session", null],
      [0, 0, 1240, true, "1,240", "uploaded this session", null],
      [1, 0, 0, false, "1", "photo to upload", "width:0%"],
      [2, 1, 1, false, "3", "photos to upload", "width:25%"],
      [1, 0, 7, false, "1", "photo to upload", "width:88%"],
      [0, 1, 0, true, "1", "photo to upload (paused)", "width:0%"],
      [100000, 0, 0, true, "1,00,000", "photos to upload (paused)", "width:0%"],
    ];
    for (const [queued, uploading, session, paused, big, caption, bar] of cases) {
      const doc = view(snapshot({ counts: { queued, uploading }, session_uploaded: session, paused }));
      const label = `${queued}+${uploading} waiting, ${session} uploaded`;
      assert.equal(textOf(one(doc, ".summary b")), big, label);
      assert.equal(textOf(one(doc, ".summary span.muted")), caption, label);
      const bars = all(doc, ".head .bar i");
      assert.deepEqual(bars.map((i) => i.attrs.style), bar === null ? [] : [bar], label);
    }
  });

  test("shows the notice while photos wait or a link is turned off, and the catalogue's and the keyring's always", () => {
    const cases = [
      ["No network. Retrying.", 3, [], true],
      ["No network. Retrying.", 0, [], false],
      ["That link has been turned off.", 0, [inactive], true],
      ["", 3, [inactive], false],
      ["Could not write the catalogue: database or disk is full", 0, [], true],
      ["Waiting for the keyring. Photos upload once it's unlocked.", 0, [], true],
      ["No keyring is running, so upload links can't be saved.", 0, [], true],
    ];
    for (const [notice, queued, extra, shown] of cases) {
      const conns = [...snapshot().connections, ...extra];
      const doc = view(snapshot({ notice, counts: { queued }, connections: conns }));
      assert.deepEqual(texts(doc, ".head .notice"), shown ? [notice] : [], `${notice}/${queued}/${extra.length}`);
    }
  });

  test("offers each detected card, counting until the scan has counted it", () => {
    const cards = [
      { path: "/media/me/EOS_DIGITAL/DCIM", name: "EOS_DIGITAL", photos: 1240 },
      { path: "/media/me/NIKON/DCIM", name: "NIKON", photos: 0 },
      { path: "/media/me/ONE/DCIM", name: "ONE", photos: 1 },
    ];
    const doc = view(snapshot({ cards }));
    const offers = all(doc, ".stack > .source.card-found");
    assert.deepEqual(offers.map((o) => textOf(one(o, ".path"))), [
      "Memory card: EOS_DIGITAL",
      "Memory card: NIKON",
      "Memory card: ONE",
    ]);
    assert.deepEqual(offers.map((o) => textOf(one(o, ".muted.small"))), ["1,240 photos", "Counting photos…", "1 photo"]);
    const button = one(offers[0], "button.primary");
    assert.equal(textOf(button), "Upload this card");
    assert.equal(button.attrs["data-card"], "/media/me/EOS_DIGITAL/DCIM");
    assert.equal(button.attrs["data-name"], "EOS_DIGITAL");
  });

  test("does not list the card that is waiting for its event", () => {
    const cards = [
      { path: "/media/me/A/DCIM", name: "A", photos: 10 },
      { path: "/media/me/B/DCIM", name: "B", photos: 20 },
    ];
    const pendingSource = { path: "/media/me/A/DCIM", kind: "card", label: "Memory card: A" };
    const doc = view(snapshot({ cards }), { pendingSource });
    assert.deepEqual(texts(doc, "[data-card]").length, 1);
    assert.equal(one(doc, "[data-card]").attrs["data-card"], "/media/me/B/DCIM");
    assert.equal(textOf(one(doc, "form#choose .path")), "Memory card: A");
  });

  test("describes each source by name, event and progress", () => {
    const cases = [
      // source fields -> name, "to …" line, progress text, progress done, failed text, button
      [{}, "Shoot", "to Spring Gala", "No photos here yet", false, null, "Remove"],
      [{ path: "/home/me/Shoot/" }, "", "to Spring Gala", "No photos here yet", false, null, "Remove"],
      [{ event_name: "" }, "Shoot", "to ev1", "No photos here yet", false, null, "Remove"],
      [{ found: 5, uploaded: 5 }, "Shoot", "to Spring Gala", "5 photos uploaded", true, null, "Remove"],
      [{ found: 1, uploaded: 1 }, "Shoot", "to Spring Gala", "1 photo uploaded", true, null, "Remove"],
      [{ found: 1241, uploaded: 312, waiting: 928, failed: 1 }, "Shoot", "to Spring Gala", "312 of 1,241 photos uploaded", false, "1 failed", "Remove"],
      [{ found: 3, uploaded: 0, failed: 3 }, "Shoot", "to Spring Gala", "0 photos uploaded", true, "3 failed", "Remove"],
      [{ found: 1, uploaded: 0, waiting: 1 }, "Shoot", "to Spring Gala", "0 of 1 photo uploaded", false, null, "Remove"],
      [{ kind: "card", path: "/media/me/EOS_DIGITAL/DCIM" }, "Card: EOS_DIGITAL", "to Spring Gala", "No photos here yet", false, null, "Stop"],
      [{ kind: "card", path: "DCIM" }, "Card: DCIM", "to Spring Gala", "No photos here yet", false, null, "Stop"],
      [{ kind: "Card" }, "Shoot", "to Spring Gala", "No photos here yet", false, null, "Remove"],
    ];
    for (const [over, name, target, progress, done, failed, button] of cases) {
      const src = source(over);
      const block = one(view(snapshot({ sources: [src] })), ".stack > .source");
      const label = JSON.stringify(over);
      assert.equal(textOf(one(block, ".path")), name, label);
      assert.equal(one(block, ".path").attrs.title, src.path, label);
      assert.equal(textOf(one(block, ".muted.small")), target, label);
      const [progressSpan, ...rest] = all(block, ".row.small span");
      assert.equal(textOf(progressSpan), progress, label);
      assert.equal(hasClass(progressSpan, "s-uploaded"), done, label);
      assert.deepEqual(rest.map(textOf), failed ? [failed] : [], label);
      if (failed) assert.ok(hasClass(rest[0], "s-failed"), label);
      const stop = one(block, ".row button.link");
      assert.equal(textOf(stop), button, label);
      assert.equal(stop.attrs["data-remove"], "3", label);
    }
  });

  test("invites a card or a folder only when the column would be empty", () => {
    const empty = "Plug in a memory card, or add the folder your camera or tethering app saves into. New photos upload on their own.";
    const card = { path: "/media/me/A/DCIM", name: "A", photos: 1 };
    const cases = [
      ["nothing at all", {}, {}, true],
      ["a source", { sources: [source()] }, {}, false],
      ["a card", { cards: [card] }, {}, false],
      ["the connect form open", {}, { connectFormOpen: true }, false],
      ["a folder waiting for its event", {}, { pendingSource: { path: "/x/F", kind: "folder", label: "F" } }, false],
      ["only the card being chosen", { cards: [card] }, { pendingSource: { path: card.path, kind: "card", label: "Memory card: A" } }, false],
    ];
    for (const [what, over, state, shown] of cases) {
      const doc = view(snapshot(over), state);
      assert.deepEqual(texts(doc, ".stack > .empty"), shown ? [empty] : [], what);
    }
  });

  test("lists every connected event with a way to disconnect it", () => {
    const doc = view(snapshot({ connections: [...snapshot().connections, inactive] }));
    assert.equal(textOf(one(doc, ".stack > .small.muted")), "Connected events");
    const rows = all(doc, ".stack > .row.small");
    assert.deepEqual(rows.map((r) => textOf(one(r, ".name"))), ["Spring Gala", "Old Fair link turned off"]);
    assert.deepEqual(rows.map((r) => one(r, ".name").attrs.title), ["North Light", "North Light"]);
    assert.equal(textOf(one(rows[1], ".name .s-failed")), "link turned off");
    assert.equal(all(rows[0], ".s-failed").length, 0);
    const button = one(rows[1], "button.link");
    assert.equal(textOf(button), "Disconnect");
    assert.deepEqual([button.attrs["data-disconnect"], button.attrs["data-name"]], ["ev2", "Old Fair"]);
  });

  test("lists recent files with their state", () => {
    const cases = [
      ["queued", "", "Waiting"],
      ["queued", "Service is busy.", "Waiting to retry"],
      ["uploading", "", "Uploading…"],
      ["uploaded", "", "Uploaded"],
      ["failed", "This file is no longer there.", "Failed: This file is no longer there."],
      ["failed", "", "Failed"],
      ["rejected", "", "Not uploaded"],
      ["rejected", "Larger than 25 MB.", "Not uploaded: Larger than 25 MB."],
      ["paused", "", "paused"],
    ];
    const recent = cases.map(([status, error], i) => ({ id: i, path: `/home/me/Shoot/IMG_${i}.JPG`, size: 1, event_code: "ev1", status, error }));
    const items = all(view(snapshot({ recent })), "ul.files li");
    assert.equal(items.length, cases.length);
    cases.forEach(([status, , shown], i) => {
      const [name, state] = all(items[i], "span");
      assert.equal(textOf(name), `IMG_${i}.JPG`);
      assert.equal(name.attrs.title, `/home/me/Shoot/IMG_${i}.JPG`);
      assert.equal(textOf(state), shown, status);
      assert.ok(hasClass(state, "small") && hasClass(state, `s-${status}`), status);
    });
  });

  test("says where photos will appear while nothing is recent", () => {
    const doc = view(snapshot());
    assert.equal(all(doc, "ul.files").length, 0);
    const progressColumn = all(doc, "main > section.card")[1];
    assert.equal(textOf(one(progressColumn, ".body > .empty")), "Photos appear here as they upload.");
  });

  test("footer: start at login, skipped photos, retry, web and pause", () => {
    const cases = [
      // failed, skipped, paused, startAtLogin -> skipped text, buttons
      [0, 0, false, false, "", ["Open Zezevid", "Pause"]],
      [1, 1, false, true, "1 photo skipped as already uploaded", ["Retry 1 failed", "Open Zezevid", "Pause"]],
      [1240, 48, true, false, "48 photos skipped as already uploaded", ["Retry 1,240 failed", "Open Zezevid", "Resume"]],
    ];
    for (const [failed, skipped, paused, startAtLogin, skippedText, buttons] of cases) {
      const doc = view(snapshot({ counts: { failed, skipped }, paused }), { startAtLogin });
      const footer = one(doc, "footer");
      const box = one(footer, "label input#autostart");
      assert.equal(box.attrs.type, "checkbox");
      assert.equal("checked" in box.attrs, startAtLogin);
      assert.equal(textOf(one(footer, "label")), " Start when I sign in to this computer");
      assert.equal(textOf(one(footer, "span.muted.small")), skippedText);
      assert.deepEqual(texts(footer, ".right button"), buttons);
      assert.deepEqual(all(footer, ".right button").map((b) => b.attrs.id), [
        ...(failed > 0 ? ["retry"] : []),
        "open-web",
        "pause",
      ]);
    }
  });
});

describe("forms in the main view", () => {
  test("the inline connect form can be cancelled and shows its error", () => {
    const doc = view(snapshot(), { connectFormOpen: true, connectError: "That link is not valid." });
    const form = one(doc, ".stack > form#connect");
    assert.ok(hasClass(form, "source") && hasClass(form, "card-found"));
    assert.equal(textOf(one(form, ".path")), "Connect an event");
    assert.equal(textOf(one(form, ".muted.small")), "Paste the link from the event’s Upload tab.");
    assert.equal(textOf(one(form, "label")), "");
    assert.equal("autofocus" in one(form, "input").attrs, false);
    assert.equal(textOf(one(form, "p.error")), "That link is not valid.");
    assert.deepEqual(texts(form, ".row button"), ["Connect", "Cancel"]);
    assert.equal(one(form, "button#cancel-connect").attrs.type, "button");
  });

  test("the event chooser offers the active events in order", () => {
    const connections = [
      { event_code: "a", event_name: "Alpha", studio: "", link_name: "", active: true },
      { ...inactive },
      { event_code: "c", event_name: "Gamma", studio: "", link_name: "", active: true },
    ];
    const pendingSource = { path: "/home/me/Tethered", kind: "folder", label: "Tethered" };
    const form = one(view(snapshot({ connections }), { pendingSource }), "form#choose");
    assert.ok(hasClass(form, "source") && hasClass(form, "card-found"));
    assert.equal(textOf(one(form, ".path")), "Tethered");
    assert.equal(textOf(one(form, ".muted.small")), "Which event do these photos belong to?");
    const select = one(form, "select");
    assert.deepEqual([select.attrs.name, "required" in select.attrs], ["event", true]);
    assert.deepEqual(all(select, "option").map((o) => [o.attrs.value, textOf(o)]), [["a", "Alpha"], ["c", "Gamma"]]);
    assert.deepEqual(texts(form, ".row button"), ["Start uploading", "Cancel"]);
    assert.equal(one(form, "button#cancel-add").attrs.type, "button");
  });

  test("with every link turned off the chooser has nothing to choose", () => {
    const pendingSource = { path: "/home/me/Tethered", kind: "folder", label: "Tethered" };
    const doc = view(snapshot({ connections: [inactive] }), { pendingSource });
    assert.equal(all(doc, "form#choose option").length, 0);
  });
});

describe("text from outside never becomes markup", () => {
  const evil = `<img src=x onerror="alert(1)">&'"`;

  // Parsing fails on stray markup; beyond that no element may carry a handler or a foreign image.
  function render(status, state) {
    const html = page.renderView({ ...page.initialState(), ...state, knownConnections: status.connections }, status);
    const doc = parse(html);
    for (const el of all(doc, "*")) {
      for (const name of Object.keys(el.attrs)) assert.ok(!name.startsWith("on"), `${name} on <${el.tag}>`);
    }
    for (const img of all(doc, "img")) assert.equal(img.attrs.src, "/icon.svg");
    return doc;
  }

  test("in the main view", () => {
    const conn = { event_code: evil, event_name: evil, studio: evil, link_name: evil, active: false };
    const status = snapshot({
      connections: [conn],
      notice: evil,
      counts: { queued: 1 },
      sources: [source({ path: "/x/" + evil, event_name: evil }), source({ path: evil + "/DCIM", kind: "card", event_name: "", event_code: evil })],
      cards: [{ path: evil, name: evil, photos: 2 }],
      recent: [
        { id: 1, path: "/x/" + evil, size: 1, event_code: evil, status: "failed", error: evil },
        { id: 2, path: "/y", size: 1, event_code: "e", status: `x"><img src=x onerror=alert(2)>`, error: "" },
      ],
    });
    const state = { connectFormOpen: true, connectError: evil, pendingSource: { path: "/p", kind: "folder", label: evil } };
    const doc = render(status, state);
    assert.equal(all(doc, "img").length, 1);
    assert.equal(textOf(one(doc, "p.error")), evil);
    assert.deepEqual(texts(doc, ".stack > .source .path"), ["Connect an event", evil, "Memory card: " + evil, evil, "Card: " + evil]);
    assert.deepEqual(texts(doc, ".stack > div.source > .muted.small"), ["2 photos", "to " + evil, "to " + evil]);
    assert.deepEqual(all(doc, ".stack > div.source > .path[title]").map((el) => el.attrs.title), ["/x/" + evil, evil + "/DCIM"]);
    const card = one(doc, "[data-card]");
    assert.deepEqual([card.attrs["data-card"], card.attrs["data-name"]], [evil, evil]);
    assert.deepEqual(texts(doc, "form#choose option"), []);
    const row = one(doc, ".stack > .row.small");
    assert.equal(textOf(one(row, ".name")), evil + " link turned off");
    assert.equal(one(row, ".name").attrs.title, evil);
    const disconnect = one(row, "button");
    assert.deepEqual([disconnect.attrs["data-disconnect"], disconnect.attrs["data-name"]], [evil, evil]);
    assert.equal(textOf(one(doc, ".notice")), evil);
    const [failed, odd] = all(doc, "ul.files li");
    assert.equal(textOf(one(failed, ".name")), evil);
    assert.equal(one(failed, ".name").attrs.title, "/x/" + evil);
    assert.equal(textOf(all(failed, "span")[1]), "Failed: " + evil);
    assert.equal(all(odd, "span")[1].attrs.class, `small s-x"><img src=x onerror=alert(2)>`);
  });

  test("in the sign-in view", () => {
    const doc = render(snapshot({ connections: [] }), { connectError: evil });
    assert.equal(textOf(one(doc, "p.error")), evil);
  });
});
