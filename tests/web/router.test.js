// The screen lifecycle, against a stand-in document holding the screens' sections and the
// navigation buttons; run with `node --test`.

import assert from "node:assert/strict";
import { test } from "node:test";

import { createRouter } from "../../web/lib/router.js";

const NAMES = ["home", "settings", "diagnostics"];

function fakeDocument() {
  // Each section's heading records that it took the focus.
  const focused = [];
  const sections = NAMES.map((name) => {
    const heading = { id: `${name}-heading`, dataset: {}, focus: () => focused.push(`${name}-heading`) };
    return { id: `screen-${name}`, hidden: name !== "home", querySelector: (selector) => (selector === "h1" ? heading : null) };
  });
  const buttons = NAMES.map((name) => {
    const attributes = new Map();
    const listeners = [];
    return {
      dataset: { target: name },
      setAttribute: (key, value) => attributes.set(key, value),
      removeAttribute: (key) => attributes.delete(key),
      getAttribute: (key) => attributes.get(key) ?? null,
      addEventListener: (type, listener) => listeners.push([type, listener]),
      click: () => listeners.filter(([type]) => type === "click").forEach(([, listener]) => listener()),
    };
  });
  const inputs = [];
  return {
    sections,
    buttons,
    focused,
    addEventListener: (type, listener) => inputs.push([type, listener]),
    input: (type) => inputs.filter(([kind]) => kind === type).forEach(([, listener]) => listener({ type })),
    querySelectorAll(selector) {
      if (selector === ".screen") return sections;
      if (selector === "[data-target]") return buttons;
      return [];
    },
    visible: () => sections.filter((section) => !section.hidden).map((section) => section.id),
    current: () => buttons.filter((button) => button.getAttribute("aria-current") === "page").map((b) => b.dataset.target),
  };
}

// A screen that records its lifecycle calls into `log`.
function recorded(name, log) {
  return {
    name,
    mount: () => log.push(`mount ${name}`),
    show: () => log.push(`show ${name}`),
    hide: () => log.push(`hide ${name}`),
  };
}

test("a screen is mounted once, shown every time, and hidden when another replaces it", () => {
  const doc = fakeDocument();
  const log = [];
  const router = createRouter(doc);
  for (const name of NAMES) router.register(recorded(name, log));
  router.start("home");
  assert.deepEqual(log, ["mount home", "show home"]);
  assert.deepEqual(doc.visible(), ["screen-home"]);
  assert.deepEqual(doc.current(), ["home"]);
  assert.deepEqual(doc.focused, [], "the first screen leaves the focus where the window put it");

  log.length = 0;
  doc.buttons[1].click(); // the navigation
  router.show("home"); // e.g. a native event
  router.show("settings"); // e.g. the tray's settings item
  router.show("settings");
  assert.deepEqual(log, ["hide home", "mount settings", "show settings", "hide settings", "show home",
    "hide home", "show settings", "show settings"]);
  assert.deepEqual(doc.visible(), ["screen-settings"]);
  assert.deepEqual(doc.current(), ["settings"]);
  assert.equal(router.current, "settings");
  assert.deepEqual(doc.focused, ["settings-heading", "home-heading", "settings-heading", "settings-heading"],
    "the focus goes to each shown screen's heading");
});

test("a screen opened by code refreshes like one opened from the navigation", () => {
  const opened = (how) => {
    const doc = fakeDocument();
    const log = [];
    const router = createRouter(doc);
    for (const name of NAMES) router.register(recorded(name, log));
    router.start("home");
    log.length = 0;
    how(router, doc);
    how(router, doc);
    return { log, visible: doc.visible(), current: doc.current(), focused: doc.focused };
  };
  const byNavigation = opened((router, doc) => doc.buttons[2].click());
  const byCode = opened((router) => router.show("diagnostics"));
  assert.deepEqual(byCode, byNavigation);
  assert.deepEqual(byCode.log, ["hide home", "mount diagnostics", "show diagnostics", "show diagnostics"]);
  assert.deepEqual(byCode.focused, ["diagnostics-heading", "diagnostics-heading"]);
});

test("hooks are optional, names are unique, and an unknown name changes nothing", () => {
  const doc = fakeDocument();
  const router = createRouter(doc);
  router.register({ name: "home" });
  router.register({ name: "settings" });
  assert.throws(() => router.register({ name: "home" }), /registered twice/);
  assert.throws(() => router.register({}), /needs a name/);
  router.start("settings");
  router.show("nowhere");
  assert.deepEqual(doc.visible(), ["screen-settings"]);
  assert.equal(router.current, "settings");
});

// Lets the promises queued so far settle.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

test("a screen registered with load() is fetched when first shown, then mounted and shown", async () => {
  const doc = fakeDocument();
  const log = [];
  const router = createRouter(doc);
  router.register(recorded("home", log));
  let loads = 0;
  router.register({
    name: "settings",
    load: () => {
      loads += 1;
      const { mount, show, hide } = recorded("settings", log);
      return Promise.resolve({ mount, show, hide });
    },
  });
  router.start("home");
  await settle();
  assert.equal(loads, 0, "nothing is fetched before the screen is shown");
  router.show("settings");
  assert.deepEqual(doc.visible(), ["screen-settings"], "its section is shown at once");
  assert.equal(router.current, "settings");
  await settle();
  router.show("home");
  router.show("settings");
  await settle();
  assert.equal(loads, 1);
  assert.deepEqual(log, ["mount home", "show home", "hide home", "mount settings", "show settings",
    "hide settings", "show home", "hide home", "show settings"]);
});

test("a screen left before its code arrived is not mounted, and a failed load is tried again", async () => {
  const doc = fakeDocument();
  const log = [];
  const router = createRouter(doc);
  router.register(recorded("home", log));
  let attempts = 0;
  router.register({
    name: "diagnostics",
    load: () => {
      attempts += 1;
      if (attempts === 1) return Promise.reject(new Error("offline"));
      const { mount, show, hide } = recorded("diagnostics", log);
      return { mount, show, hide };
    },
  });
  const errors = [];
  const consoleError = console.error;
  console.error = (...args) => errors.push(args.join(" "));
  try {
    router.start("home");
    router.show("diagnostics");
    await settle();
    assert.equal(errors.length, 1, "the failed load is reported");
    router.show("home");
    router.show("diagnostics");
    router.show("home");
    await settle();
    assert.equal(attempts, 2);
    assert.deepEqual(log, ["mount home", "show home", "hide home", "show home", "hide home", "show home"],
      "diagnostics was left before it loaded");
    router.show("diagnostics");
    await settle();
    assert.equal(attempts, 2, "loaded code is kept");
    assert.deepEqual(log.slice(6), ["hide home", "mount diagnostics", "show diagnostics"]);
  } finally {
    console.error = consoleError;
  }
});

test("a heading's focus ring is asked for only when the keyboard took the user to its screen", () => {
  const doc = fakeDocument();
  const router = createRouter(doc);
  for (const name of NAMES) router.register({ name });
  router.start("home");
  const ring = (name) => doc.sections.find((section) => section.id === `screen-${name}`).querySelector("h1").dataset.focusRing;
  const cases = [
    ["a click", "mousedown", "settings", "none"],
    ["Enter on a navigation button", "keydown", "diagnostics", "keyboard"],
    ["a pointer again", "pointerdown", "home", "none"],
  ];
  for (const [name, input, screen, expected] of cases) {
    doc.input(input);
    doc.buttons.find((button) => button.dataset.target === screen).click();
    assert.equal(ring(screen), expected, name);
  }
});

test("a screen's controls take no input until its code is there, and its heading takes the focus at once", async () => {
  const doc = fakeDocument();
  // Each section holds its heading and a panel with the controls.
  for (const section of doc.sections) section.children = [section.querySelector("h1"), { className: "panel" }];
  const panel = (name) => doc.sections.find((section) => section.id === `screen-${name}`).children[1];
  const log = [];
  const router = createRouter(doc);
  router.register(recorded("home", log));
  let arrive;
  router.register({
    name: "settings",
    load: () =>
      new Promise((resolve) => {
        arrive = () => resolve(recorded("settings", log));
      }),
  });
  router.start("home");
  assert.equal(panel("home").inert, false);
  router.show("settings");
  await settle();
  assert.equal(panel("settings").inert, true, "inert while its code is on its way");
  assert.equal(doc.sections[1].children[0].inert, undefined, "the heading is left as it is");
  assert.deepEqual(doc.focused, ["settings-heading"], "the heading has the focus already");
  // Left and shown again while the code is still on its way: still inert.
  router.show("home");
  router.show("settings");
  assert.equal(panel("settings").inert, true);
  arrive();
  await settle();
  assert.equal(log.filter((entry) => entry === "mount settings").length, 1);
  assert.equal(log.at(-1), "show settings");
  assert.equal(panel("settings").inert, false, "takes input once mounted");
  // Left before its code came, then shown again once it is there.
  router.show("home");
  router.show("settings");
  assert.equal(panel("settings").inert, false);
});

test("no form submits natively: every submission is stopped before the page would be loaded again", () => {
  const listeners = [];
  const root = {
    addEventListener: (type, listener, capture) => listeners.push({ type, listener, capture }),
    querySelectorAll: () => [],
  };
  createRouter(root);
  const submit = listeners.filter((entry) => entry.type === "submit");
  assert.equal(submit.length, 1);
  assert.equal(submit[0].capture, true, "before any screen's own handler");
  let prevented = 0;
  submit[0].listener({ type: "submit", preventDefault: () => (prevented += 1) });
  assert.equal(prevented, 1);
});
