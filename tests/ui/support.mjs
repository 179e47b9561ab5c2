// Test support for the page script: loads it, and reads the HTML it builds the
// way a browser would see it (elements, attributes, visible text).
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

export const uiDir = fileURLToPath(new URL("../../ui/", import.meta.url));

// The script is a plain .js module for the browser; outside a "type": "module"
// package node would read it as CommonJS, so it is imported from an .mjs copy.
async function loadPage() {
  const dir = mkdtempSync(join(tmpdir(), "zi-ui-"));
  process.on("exit", () => rmSync(dir, { recursive: true, force: true }));
  const copy = join(dir, "page.mjs");
  writeFileSync(copy, readFileSync(join(uiDir, "assets/index-CBHs8LVZ.js")));
  return import(pathToFileURL(copy).href);
}

export const page = await loadPage();

const VOID = new Set(["img", "input", "br", "meta", "link", "hr"]);
const TOKEN = /<\/([a-z][a-z0-9]*)\s*>|<([a-z][a-z0-9]*)((?:\s+[^\s"'>\/=]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'=<>`]+))?)*)\s*>|[^<]+|</gi;
const ATTR = /([^\s"'>\/=]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>`]+)))?/g;

export function decode(text) {
  return text
    .replace(/&#(\d+);/g, (_, n) => String.fromCodePoint(Number(n)))
    .replace(/&#x([0-9a-f]+);/gi, (_, n) => String.fromCodePoint(parseInt(n, 16)))
    .replace(/&(amp|lt|gt|quot|apos);/g, (_, n) => ({ amp: "&", lt: "<", gt: ">", quot: '"', apos: "'" })[n]);
}

// A strict little parser: a stray "<" or a wrongly nested tag is an error, so
// text that escaped its escaping shows up as a failure or as an extra element.
export function parse(html) {
  const root = { tag: "#root", attrs: {}, children: [], parent: null };
  let open = root;
  for (const m of html.matchAll(TOKEN)) {
    const [token, closing, tag, attrText] = m;
    if (closing) {
      if (open.tag !== closing.toLowerCase()) throw new Error(`</${closing}> closes <${open.tag}>`);
      open = open.parent;
    } else if (tag) {
      const attrs = {};
      for (const a of (attrText || "").matchAll(ATTR)) attrs[a[1].toLowerCase()] = decode(a[2] ?? a[3] ?? a[4] ?? "");
      const el = { tag: tag.toLowerCase(), attrs, children: [], parent: open };
      open.children.push(el);
      if (!VOID.has(el.tag)) open = el;
    } else if (token === "<") {
      throw new Error("stray < in " + html);
    } else {
      open.children.push({ text: decode(token), parent: open });
    }
  }
  if (open !== root) throw new Error(`<${open.tag}> is never closed`);
  return root;
}

export function textOf(node) {
  if (node.text !== undefined) return node.text;
  return node.children.map(textOf).join("");
}

function* walk(node) {
  for (const child of node.children || []) {
    if (child.tag) {
      yield child;
      yield* walk(child);
    }
  }
}

// One compound selector: tag, #id, .class, [attr] and [attr=value].
function matcher(simple) {
  const parts = simple.match(/^[a-z0-9]+|#[^.#[]+|\.[^.#[]+|\[[^\]]+\]/gi) || [];
  return (el) =>
    parts.every((p) => {
      if (p[0] === "#") return el.attrs.id === p.slice(1);
      if (p[0] === ".") return (el.attrs.class || "").split(/\s+/).includes(p.slice(1));
      if (p[0] === "[") {
        const [name, value] = p.slice(1, -1).split("=");
        return value === undefined ? name in el.attrs : el.attrs[name] === value.replace(/^"|"$/g, "");
      }
      return el.tag === p.toLowerCase();
    });
}

// Descendant (" ") and child (" > ") selectors, as in a style sheet.
export function all(node, selector) {
  let found = [node];
  let childOnly = false;
  for (const word of selector.trim().split(/\s+/)) {
    if (word === ">") {
      childOnly = true;
      continue;
    }
    const step = matcher(word);
    const next = new Set();
    for (const base of found) {
      const candidates = childOnly ? base.children.filter((c) => c.tag) : walk(base);
      for (const el of candidates) if (step(el)) next.add(el);
    }
    found = [...next];
    childOnly = false;
  }
  return found;
}

export function one(node, selector) {
  const found = all(node, selector);
  if (found.length !== 1) throw new Error(`${found.length} elements match ${selector}`);
  return found[0];
}

export function hasClass(el, name) {
  return (el.attrs.class || "").split(/\s+/).includes(name);
}

export function texts(node, selector) {
  return all(node, selector).map(textOf);
}

// A status answer as the program sends it, with only what a case changes given.
export function snapshot(over = {}) {
  return {
    connections: [{ event_code: "ev1", event_name: "Spring Gala", studio: "North Light", link_name: "Desk", active: true }],
    paused: false,
    notice: "",
    counts: { queued: 0, uploading: 0, uploaded: 0, failed: 0, skipped: 0, rejected: 0 },
    session_uploaded: 0,
    sources: [],
    cards: [],
    recent: [],
    ...over,
    counts: { queued: 0, uploading: 0, uploaded: 0, failed: 0, skipped: 0, rejected: 0, ...(over.counts || {}) },
  };
}

// The page as the script would show it for this answer and page state.
export function view(status, stateOver = {}) {
  const state = { ...page.initialState(), ...stateOver, knownConnections: status.connections };
  return parse(page.renderView(state, status));
}
