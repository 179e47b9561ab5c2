// Zevizar Ivovadid: the page script.
//
// Every view is one HTML text built from the last `status` answer and the page
// state, and written into #app as a whole. The builders below are pure so they
// can be checked without a browser; the page itself starts at the bottom, only
// when there is a document.

export const WEB_ORIGIN = "https://zezevid.com";
export const PREVIEW_FOLDER = "/Users/you/Pictures/Tethered";
export const POLL_MS = 1000;
// Notices that matter with nothing waiting: new photos go unrecorded, or a
// connected event's link is not saved for the next start.
const STANDING_NOTICES = ["Could not write the catalogue: ", "Waiting for the keyring.", "No keyring is running,"];

const FOLDER_DIALOG = Object.freeze({
  directory: true,
  title: "Choose the folder your photos are saved into",
});

// ---------------------------------------------------------------- formatting

const numbers = new Intl.NumberFormat("en-IN");

export function formatNumber(n) {
  return numbers.format(n);
}

export function photoCount(n) {
  return formatNumber(n) + " photo" + (Number(n) === 1 ? "" : "s");
}

export function escapeHtml(text) {
  return String(text ?? "").replace(/[&<>"']/g, (c) => "&#" + c.charCodeAt(0) + ";");
}

function pieces(path) {
  return String(path ?? "").split(/[\\/]/);
}

export function baseName(path) {
  return pieces(path).pop();
}

// The volume's name is the piece before "DCIM"; a path without one shows whole.
export function volumeName(path) {
  const parts = pieces(path);
  return parts.length >= 2 ? parts[parts.length - 2] : String(path ?? "");
}

export const statusLabels = Object.freeze({
  queued: "Waiting",
  uploading: "Uploading…",
  uploaded: "Uploaded",
  failed: "Failed",
  rejected: "Not uploaded",
});

export function statusLabel(status, error) {
  if (status === "queued" && error) return "Waiting to retry";
  return Object.hasOwn(statusLabels, status) ? statusLabels[status] : String(status ?? "");
}

// ---------------------------------------------------------------- page state

export function initialState() {
  return {
    knownConnections: [],
    startAtLogin: false,
    connectError: "",
    connectFormOpen: false,
    pendingSource: null,
    lastHtml: "",
    bridgePresent: false,
  };
}

// ---------------------------------------------------------------- views

export function connectForm(state, inline) {
  const intro = inline
    ? '<div class="path">Connect an event</div>' +
      '<div class="muted small">Paste the link from the event’s Upload tab.</div>'
    : '<img src="/icon.svg" alt=""><div><h1>Zevizar Ivovadid</h1><p class="muted">Connect an event to start. ' +
      "In Zezevid, open the event, go to Upload, make a link under “Upload from the desktop app”, and paste it here.</p></div>";
  const field =
    '<input type="password" name="link" required autocomplete="off"' +
    (inline ? "" : " autofocus") +
    ' placeholder="' + escapeHtml(WEB_ORIGIN + "/#/connect/…") + '">';
  const error = state.connectError ? '<p class="error">' + escapeHtml(state.connectError) + "</p>" : "";
  const cancel = inline ? '<button type="button" id="cancel-connect">Cancel</button>' : "";
  return (
    '<form id="connect" class="' + (inline ? "source card-found" : "signin") + '">' +
    intro +
    "<label>" + (inline ? "" : "Upload link") + field + "</label>" +
    error +
    '<div class="row"><button class="primary" type="submit">Connect</button>' + cancel + "</div>" +
    "</form>"
  );
}

export function chooser(state) {
  const options = state.knownConnections
    .filter((c) => c.active === true)
    .map((c) => '<option value="' + escapeHtml(c.event_code) + '">' + escapeHtml(c.event_name) + "</option>")
    .join("");
  return (
    '<form id="choose" class="source card-found">' +
    '<div class="path">' + escapeHtml(state.pendingSource.label) + "</div>" +
    '<div class="muted small">Which event do these photos belong to?</div>' +
    '<div class="row"><select name="event" required>' + options + "</select></div>" +
    '<div class="row"><button class="primary" type="submit">Start uploading</button>' +
    '<button type="button" id="cancel-add">Cancel</button></div>' +
    "</form>"
  );
}

function cardOffer(card) {
  const count = card.photos > 0 ? photoCount(card.photos) : "Counting photos…";
  return (
    '<div class="source card-found">' +
    '<div class="path">Memory card: ' + escapeHtml(card.name) + "</div>" +
    '<div class="muted small">' + count + "</div>" +
    '<div class="row"><button class="primary" data-card="' + escapeHtml(card.path) +
    '" data-name="' + escapeHtml(card.name) + '">Upload this card</button></div>' +
    "</div>"
  );
}

export function progressText(source) {
  if (source.found === 0) return "No photos here yet";
  if (isDone(source)) return photoCount(source.uploaded) + " uploaded";
  return formatNumber(source.uploaded) + " of " + photoCount(source.found) + " uploaded";
}

function isDone(source) {
  return source.found > 0 && source.waiting === 0;
}

export function sourceBlock(source) {
  const isCard = source.kind === "card";
  const name = isCard ? "Card: " + escapeHtml(volumeName(source.path)) : escapeHtml(baseName(source.path));
  const target = escapeHtml(source.event_name || source.event_code);
  const failed =
    source.failed > 0 ? '<span class="s-failed">' + formatNumber(source.failed) + " failed</span>" : "";
  return (
    '<div class="source">' +
    '<div class="path" title="' + escapeHtml(source.path) + '">' + name + "</div>" +
    '<div class="muted small">to ' + target + "</div>" +
    '<div class="row small">' +
    "<span" + (isDone(source) ? ' class="s-uploaded"' : "") + ">" + progressText(source) + "</span>" +
    failed +
    '<button class="link" data-remove="' + escapeHtml(source.id) + '">' + (isCard ? "Stop" : "Remove") + "</button>" +
    "</div>" +
    "</div>"
  );
}

function connectionRow(c) {
  const off = c.active === false ? ' <span class="s-failed">link turned off</span>' : "";
  return (
    '<div class="row small">' +
    '<span class="name" title="' + escapeHtml(c.studio) + '">' + escapeHtml(c.event_name) + off + "</span>" +
    '<button class="link" data-disconnect="' + escapeHtml(c.event_code) + '" data-name="' +
    escapeHtml(c.event_name) + '">Disconnect</button>' +
    "</div>"
  );
}

function recentItem(file) {
  const label = statusLabel(file.status, file.error);
  const error =
    (file.status === "failed" || file.status === "rejected") && file.error ? ": " + escapeHtml(file.error) : "";
  return (
    "<li>" +
    '<span class="name" title="' + escapeHtml(file.path) + '">' + escapeHtml(baseName(file.path)) + "</span>" +
    '<span class="small s-' + escapeHtml(file.status) + '">' + escapeHtml(label) + error + "</span>" +
    "</li>"
  );
}

// The numbers at the top of the progress column.
export function summary(status) {
  const pending = status.counts.queued + status.counts.uploading;
  const uploaded = status.session_uploaded;
  const total = uploaded + pending;
  const percent = total === 0 ? 100 : Math.round((uploaded * 100) / total);
  let big = "Up to date";
  if (pending > 0) big = formatNumber(pending);
  else if (uploaded > 0) big = formatNumber(uploaded);
  let caption = "";
  if (pending > 0) caption = (pending === 1 ? "photo" : "photos") + " to upload" + (status.paused ? " (paused)" : "");
  else if (uploaded > 0) caption = "uploaded this session";
  return { pending, percent, big, caption };
}

export function mainView(state, status) {
  const { pending, percent, big, caption } = summary(status);
  const pendingPath = state.pendingSource ? state.pendingSource.path : undefined;
  const cards = status.cards.filter((card) => card.path !== pendingPath);

  let left = "";
  if (state.connectFormOpen) left += connectForm(state, true);
  if (state.pendingSource) left += chooser(state);
  left += cards.map(cardOffer).join("");
  left += status.sources.map(sourceBlock).join("");
  if (status.sources.length === 0 && cards.length === 0 && !state.pendingSource && !state.connectFormOpen) {
    left +=
      '<div class="empty">Plug in a memory card, or add the folder your camera or tethering app saves into. ' +
      "New photos upload on their own.</div>";
  }
  left += '<div class="small muted">Connected events</div>';
  left += status.connections.map(connectionRow).join("");

  // A notice about uploads matters while photos wait or a link is off; one
  // about the catalogue or the keyring matters always.
  const showNotice =
    status.notice &&
    (pending > 0 ||
      status.connections.some((c) => c.active === false) ||
      STANDING_NOTICES.some((n) => status.notice.startsWith(n)));
  const files = status.recent.length
    ? '<ul class="files">' + status.recent.map(recentItem).join("") + "</ul>"
    : '<div class="empty">Photos appear here as they upload.</div>';

  const skipped = status.counts.skipped;
  const failed = status.counts.failed;

  return (
    "<header>" +
    '<img src="/icon.svg" alt=""><strong>Zevizar Ivovadid</strong>' +
    '<div class="who"><button id="show-connect">Connect an event</button></div>' +
    "</header>" +
    "<main>" +
    '<section class="card">' +
    '<div class="head"><h2>Where photos come from</h2><button id="add-folder">Add a folder</button></div>' +
    '<div class="body stack">' + left + "</div>" +
    "</section>" +
    '<section class="card">' +
    '<div class="head">' +
    '<div class="summary"><b>' + big + '</b><span class="muted">' + caption + "</span></div>" +
    (pending > 0 ? '<div class="bar"><i style="width:' + percent + '%"></i></div>' : "") +
    (showNotice ? '<div class="notice">' + escapeHtml(status.notice) + "</div>" : "") +
    "</div>" +
    '<div class="body">' + files + "</div>" +
    "</section>" +
    "</main>" +
    "<footer>" +
    '<label><input type="checkbox" id="autostart"' + (state.startAtLogin ? " checked" : "") +
    "> Start when I sign in to this computer</label>" +
    '<span class="muted small">' + (skipped > 0 ? photoCount(skipped) + " skipped as already uploaded" : "") + "</span>" +
    '<div class="right">' +
    (failed > 0 ? '<button id="retry">Retry ' + formatNumber(failed) + " failed</button>" : "") +
    '<button id="open-web">Open Zezevid</button>' +
    '<button id="pause">' + (status.paused ? "Resume" : "Pause") + "</button>" +
    "</div>" +
    "</footer>"
  );
}

export function signInView(state) {
  return connectForm(state, false);
}

// The whole view for a status answer: sign-in until some event is connected.
export function renderView(state, status) {
  return state.knownConnections.length ? mainView(state, status) : signInView(state);
}

// ---------------------------------------------------------------- preview

function sampleStatus(connected, paused) {
  const event = "wed-2291";
  const folder = "/Users/you/Pictures/Sessions/Meera & Arjun";
  const file = (n, status, error = "") => ({
    id: n,
    path: folder + "/IMG_" + n + ".JPG",
    size: 1,
    event_code: event,
    status,
    error,
  });
  const recent = [];
  for (let n = 4838; n > 4835; n--) recent.push(file(n, "uploading"));
  recent.push(file(4835, "failed", "This file is no longer there. Was the card or drive removed?"));
  for (let n = 4834; n > 4820; n--) recent.push(file(n, "uploaded"));
  return {
    connections: connected
      ? [{ event_code: event, event_name: "Meera & Arjun — Wedding", studio: "Lumen & Co. Studio", link_name: "Desktop", active: true }]
      : [],
    paused,
    notice: "",
    counts: { queued: 925, uploading: 3, uploaded: 312, failed: 1, skipped: 48, rejected: 0 },
    session_uploaded: 312,
    sources: [
      {
        id: 1,
        path: folder,
        event_code: event,
        event_name: "Meera & Arjun — Wedding",
        kind: "folder",
        found: 1241,
        uploaded: 312,
        waiting: 928,
        failed: 1,
      },
    ],
    cards: [{ path: "/Volumes/EOS_DIGITAL/DCIM", name: "EOS_DIGITAL", photos: 1240 }],
    recent,
  };
}

// Stands in for the program when the page is opened without the host, e.g. in
// a browser while working on the page. "?first" starts signed out.
export function createPreview(search = "") {
  let connected = !new URLSearchParams(search).has("first");
  let paused = false;
  return {
    async call(name, args = {}) {
      switch (name) {
        case "status":
          return sampleStatus(connected, paused);
        case "connect":
          connected = true;
          return null;
        case "disconnect":
          connected = false;
          return null;
        case "set_paused":
          paused = Boolean(args.paused);
          return null;
        default:
          return null;
      }
    },
  };
}

// ---------------------------------------------------------------- commands

export function errorText(e) {
  return typeof e === "string" ? e : e && e.message !== undefined ? e.message : String(e);
}

export function bridgeOf(win) {
  return (win && win.webkit && win.webkit.messageHandlers && win.webkit.messageHandlers.ipc) || null;
}

// Calls go to the host when it is there, else to the preview. Either way the
// result is a promise of the answer, or one rejected with the error text.
export function makeCallCommand(bridge, preview) {
  return async function callCommand(name, args = {}) {
    try {
      return bridge ? await bridge.postMessage({ cmd: name, args }) : await preview.call(name, args);
    } catch (e) {
      throw errorText(e);
    }
  };
}

// Any text field or the event select holds focus: a poll must not wipe what is being typed or chosen.
export function isBusy(el) {
  if (!el || !el.tagName) return false;
  const tag = String(el.tagName).toUpperCase();
  return (tag === "INPUT" && String(el.type).toLowerCase() !== "checkbox") || tag === "SELECT";
}

// ---------------------------------------------------------------- behaviour

// env: call(name, args) -> Promise; confirm(text) -> boolean or Promise<boolean>;
// alert(text); write(html); busy() -> boolean; bridgePresent.
export function createPage(env) {
  const state = initialState();
  state.bridgePresent = Boolean(env.bridgePresent);
  const call = env.call;

  async function readStartAtLogin() {
    state.startAtLogin = (await call("plugin:autostart|is_enabled")) === true;
  }

  async function refresh(force) {
    let status;
    try {
      status = await call("status");
    } catch {
      return;
    }
    state.knownConnections = status.connections;
    const html = renderView(state, status);
    if (html === state.lastHtml || (!force && env.busy())) return;
    state.lastHtml = html;
    env.write(html);
  }

  async function start() {
    if (state.bridgePresent) {
      try {
        await readStartAtLogin();
      } catch {
        state.startAtLogin = false;
      }
    }
    await refresh(true);
  }

  // fields: the form's `link` or `event` value.
  async function submit(formId, fields) {
    if (formId === "connect") {
      try {
        await call("connect", { link: fields.link });
        state.connectError = "";
        state.connectFormOpen = false;
      } catch (e) {
        state.connectError = errorText(e);
      }
    } else if (formId === "choose" && state.pendingSource) {
      const { path, kind } = state.pendingSource;
      try {
        await call("add_source", { path, eventCode: fields.event, kind });
        state.pendingSource = null;
      } catch (e) {
        env.alert(errorText(e));
      }
    }
    await refresh(true);
  }

  // Returns false when the button does nothing or its command failed: no refresh then.
  async function act(button) {
    const data = button.dataset || {};
    if (button.id === "add-folder") {
      const path = state.bridgePresent ? await call("plugin:dialog|open", { options: FOLDER_DIALOG }) : PREVIEW_FOLDER;
      if (typeof path !== "string") return false;
      state.pendingSource = { path, kind: "folder", label: baseName(path) };
    } else if (data.card !== undefined) {
      state.pendingSource = { path: data.card, kind: "card", label: "Memory card: " + data.name };
    } else if (button.id === "cancel-add") {
      state.pendingSource = null;
    } else if (data.remove !== undefined) {
      await call("remove_source", { id: Number(data.remove) });
    } else if (button.id === "pause") {
      await call("set_paused", { paused: button.textContent === "Pause" });
    } else if (button.id === "retry") {
      await call("retry_failed");
    } else if (button.id === "show-connect") {
      state.connectFormOpen = true;
    } else if (button.id === "cancel-connect") {
      state.connectFormOpen = false;
      state.connectError = "";
    } else if (data.disconnect !== undefined) {
      const question =
        "Disconnect " + data.name + "? Its folders are removed from this app and photos still waiting " +
        "are not uploaded. Photos already uploaded stay in the event.";
      if (!(await env.confirm(question))) return false;
      await call("disconnect", { eventCode: data.disconnect });
    } else if (button.id === "open-web") {
      if (state.bridgePresent) await call("plugin:opener|open_url", { url: WEB_ORIGIN + "/studio" });
    } else {
      return false;
    }
    return true;
  }

  async function click(button) {
    let acted;
    try {
      acted = await act(button);
    } catch {
      return; // the next poll brings the view up to date
    }
    if (acted) await refresh(true);
  }

  // box: the checkbox; put back to the last state read when the change fails.
  async function autostartChanged(box) {
    if (!state.bridgePresent) return;
    try {
      await call(box.checked ? "plugin:autostart|enable" : "plugin:autostart|disable");
      await readStartAtLogin();
    } catch {
      box.checked = state.startAtLogin;
    }
  }

  return { state, refresh, start, submit, click, autostartChanged };
}

// ---------------------------------------------------------------- polling

// Keeps the view current: one non-forced refresh every POLL_MS while the page
// is visible, never a second one while the last has not been answered (a slow
// answer must not pile calls up behind it), none while the window is hidden,
// and one at once when it is shown again.
// env: hidden() -> boolean; onVisibilityChange(handler); setInterval(fn, ms) -> id; clearInterval(id).
export function startPolling(refresh, env) {
  let waiting = false;
  let timer = null;
  function tick() {
    if (waiting || env.hidden()) return;
    waiting = true;
    Promise.resolve()
      .then(() => refresh(false))
      .catch(() => {})
      .finally(() => {
        waiting = false;
      });
  }
  function resume() {
    if (timer === null) timer = env.setInterval(tick, POLL_MS);
  }
  function pause() {
    if (timer !== null) env.clearInterval(timer);
    timer = null;
  }
  env.onVisibilityChange(() => {
    if (env.hidden()) {
      pause();
    } else {
      tick();
      resume();
    }
  });
  if (!env.hidden()) resume();
}

// ---------------------------------------------------------------- the page

function boot() {
  const app = document.getElementById("app");
  const bridge = bridgeOf(window);
  const preview = bridge ? null : createPreview(window.location.search);
  const page = createPage({
    bridgePresent: bridge !== null,
    call: makeCallCommand(bridge, preview),
    confirm: (text) => window.confirm(text),
    alert: (text) => window.alert(text),
    write: (html) => {
      app.innerHTML = html;
    },
    busy: () => isBusy(document.activeElement),
  });
  const quietly = (promise) => promise.catch(() => {});

  app.addEventListener("submit", (e) => {
    e.preventDefault();
    const form = e.target;
    const value = (name) => {
      const field = form.elements.namedItem(name);
      return field ? field.value : undefined;
    };
    quietly(page.submit(form.id, { link: value("link"), event: value("event") }));
  });
  app.addEventListener("click", (e) => {
    const button = e.target instanceof Element ? e.target.closest("button") : null;
    if (button && app.contains(button)) quietly(page.click(button));
  });
  app.addEventListener("change", (e) => {
    if (e.target.id === "autostart") quietly(page.autostartChanged(e.target));
  });

  quietly(page.start()).then(() => {
    startPolling(page.refresh, {
      hidden: () => document.visibilityState === "hidden",
      onVisibilityChange: (handler) => document.addEventListener("visibilitychange", handler),
      setInterval: (fn, ms) => window.setInterval(fn, ms),
      clearInterval: (id) => window.clearInterval(id),
    });
  });
}

if (typeof document !== "undefined" && typeof window !== "undefined") boot();
