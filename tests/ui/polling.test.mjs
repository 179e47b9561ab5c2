import { test } from "node:test";
import assert from "node:assert/strict";
import { page } from "./support.mjs";

// The document and the window's timers as the poller sees them, driven by hand.
function fakeWindow({ hidden = false } = {}) {
  const w = {
    isHidden: hidden,
    timers: new Map(),
    nextId: 1,
    listeners: [],
    env: {
      hidden: () => w.isHidden,
      onVisibilityChange: (handler) => w.listeners.push(handler),
      setInterval: (fn, ms) => {
        assert.equal(ms, page.POLL_MS);
        w.timers.set(w.nextId, fn);
        return w.nextId++;
      },
      clearInterval: (id) => w.timers.delete(id),
    },
    // One beat of every running interval.
    tick() {
      for (const fn of [...w.timers.values()]) fn();
    },
    setHidden(value) {
      w.isHidden = value;
      for (const handler of w.listeners) handler();
    },
  };
  return w;
}

// A refresh whose answers the test hands out one by one.
function slowRefresh() {
  const r = {
    started: [],
    pending: [],
    refresh(force) {
      r.started.push(force);
      return new Promise((resolve, reject) => r.pending.push({ resolve, reject }));
    },
    async answer(fail = false) {
      const next = r.pending.shift();
      if (fail) next.reject("db");
      else next.resolve();
      // Lets the poller see the answer.
      await new Promise((resolve) => setImmediate(resolve));
    },
  };
  return r;
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test("no poll starts while the last one has not been answered", async () => {
  const w = fakeWindow();
  const r = slowRefresh();
  page.startPolling(r.refresh, w.env);
  assert.equal(w.timers.size, 1);
  w.tick();
  await settle();
  assert.deepEqual(r.started, [false]);
  w.tick();
  w.tick();
  await settle();
  assert.equal(r.started.length, 1, "the answer is still out");
  await r.answer();
  w.tick();
  await settle();
  assert.equal(r.started.length, 2);
  // A failed poll does not stop the next one.
  await r.answer(true);
  w.tick();
  await settle();
  assert.equal(r.started.length, 3);
});

test("a hidden window is not polled, and is refreshed at once when shown again", async () => {
  const w = fakeWindow();
  const r = slowRefresh();
  page.startPolling(r.refresh, w.env);
  w.setHidden(true);
  assert.equal(w.timers.size, 0, "no timer runs while hidden");
  w.tick();
  await settle();
  assert.equal(r.started.length, 0);

  w.setHidden(false);
  await settle();
  assert.deepEqual(r.started, [false], "refreshed without waiting for the next beat");
  assert.equal(w.timers.size, 1);
  await r.answer();
  w.tick();
  await settle();
  assert.equal(r.started.length, 2);
});

test("a page that starts hidden begins polling only once shown", async () => {
  const w = fakeWindow({ hidden: true });
  const r = slowRefresh();
  page.startPolling(r.refresh, w.env);
  assert.equal(w.timers.size, 0);
  w.setHidden(false);
  await settle();
  assert.equal(r.started.length, 1);
  assert.equal(w.timers.size, 1);
});

test("polls with an unchanged answer write nothing", async () => {
  const status = { connections: [], paused: false, notice: "", counts: {}, session_uploaded: 0, sources: [], cards: [], recent: [] };
  const writes = [];
  const p = page.createPage({
    call: async () => status,
    write: (html) => writes.push(html),
    busy: () => false,
  });
  await p.start();
  const w = fakeWindow();
  page.startPolling(p.refresh, w.env);
  for (let i = 0; i < 3; i++) {
    w.tick();
    await settle();
  }
  assert.equal(writes.length, 1);
});
