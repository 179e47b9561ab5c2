import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { all, one, parse, uiDir } from "./support.mjs";

const read = (name) => readFileSync(join(uiDir, name), "utf8");

// The host serves exactly these keys from its asset table.
const ASSETS = ["/index.html", "/assets/index-CBHs8LVZ.js", "/assets/index-zq-sTKDA.css", "/icon.svg"];

test("the page loads its script and style sheet from the served keys and has one app block", () => {
  const html = read("index.html").replace(/<!doctype html>/i, "");
  const doc = parse(html.replace(/<(meta|link)([^>]*?)\s*\/>/g, "<$1$2>"));
  assert.equal(one(doc, "html").attrs.lang, "en");
  assert.equal(one(doc, "head title").children[0].text, "Zevizar Ivovadid");
  assert.equal(one(doc, "meta[charset]").attrs.charset, "UTF-8");
  const script = one(doc, "script");
  assert.deepEqual([script.attrs.type, script.attrs.src, "crossorigin" in script.attrs], ["module", "/assets/index-CBHs8LVZ.js", true]);
  const style = one(doc, "link[rel=stylesheet]");
  assert.deepEqual([style.attrs.href, "crossorigin" in style.attrs], ["/assets/index-zq-sTKDA.css", true]);
  const app = one(doc, "body #app");
  assert.equal(app.children.length, 0);
  for (const key of ASSETS) assert.ok(existsSync(join(uiDir, key)), key);
});

test("nothing is fetched from outside the program", () => {
  // The only absolute addresses: the service's pages that the page opens or shows, and the SVG namespace.
  const allowed = new Set(["https://zezevid.com", "http://www.w3.org"]);
  for (const key of ASSETS) {
    const found = read(key.slice(1)).match(/\b[a-z][a-z0-9+.-]*:\/\/[^\s"'`)/]+/gi) || [];
    for (const url of found) assert.ok(allowed.has(url), `${url} in ${key}`);
  }
  assert.doesNotMatch(read("assets/index-zq-sTKDA.css"), /@import|url\(/);
});

test("the icon is a rounded near-black square with a gradient loop", () => {
  const doc = parse(read("icon.svg").replace(/<(stop|rect|path)([^>]*?)\s*\/>/g, "<$1$2></$1>"));
  const svg = one(doc, "svg");
  assert.equal(svg.attrs.viewBox ?? svg.attrs.viewbox, "0 0 64 64");
  const rect = one(svg, "rect");
  assert.deepEqual([rect.attrs.rx, rect.attrs.fill.toUpperCase()], ["14", "#0C0B1A"]);
  assert.deepEqual(all(svg, "stop").map((s) => s.attrs["stop-color"].toUpperCase()), ["#8B5CF6", "#D873F2", "#FBBF77"]);
  const loop = one(svg, "path");
  assert.deepEqual([loop.attrs.fill, loop.attrs.stroke, loop.attrs["stroke-width"]], ["none", "url(#loop)", "3.6"]);
});
