// One action at a time and the status line: the shared helpers, and every screen's actions in jsdom
// while a command is held unanswered (a few clicks must start one command, not queue several); run
// with `node --test`.

import assert from "node:assert/strict";
import { test } from "node:test";

import { busyGuard, performer, statusLine } from "../../web/lib/busy.js";
import { fakeBridge, held, loadPage, settle } from "./page.js";

test("the guard runs one action at a time, with its controls disabled meanwhile", async () => {
  const first = { disabled: false };
  const later = { disabled: false };
  const controls = [first];
  const seen = [];
  const busy = busyGuard(() => controls, (running) => seen.push(running));
  const work = held();
  const running = busy.run(() => work.promise);
  assert.equal(busy.running, true);
  assert.equal(first.disabled, true);
  assert.equal(await busy.run(() => "second"), undefined, "a second action is refused, not queued");
  controls.push(later); // e.g. a row rendered while the action runs
  work.resolve("done");
  assert.equal(await running, "done");
  assert.deepEqual([first.disabled, later.disabled, busy.running], [false, false, false]);
  assert.equal(await busy.run(() => "again"), "again");

  const failing = busy.run(() => Promise.reject(new Error("refused")));
  await assert.rejects(failing, /refused/);
  assert.deepEqual([first.disabled, busy.running], [false, false], "a failed action frees the controls too");
  assert.deepEqual(seen, [true, false, true, false, true, false]);

  busy.hold();
  assert.equal(await busy.run(() => "never"), undefined);
  assert.equal(first.disabled, true);
});

test("a status line shows a text with its kind, and an action's failure is said on it as an error", async () => {
  const line = { textContent: "", dataset: {} };
  const say = statusLine(() => line);
  const controls = [{ disabled: false }];
  const perform = performer(busyGuard(() => controls), say, (error) => `words for ${error}`);
  const cases = [
    ["without the bridge nothing runs", null, () => "ran", undefined, ["", undefined]],
    ["a value is passed on", bridge, () => "ran", "ran", ["", undefined]],
    ["a text is said", bridge, () => say("Saved.", "done"), undefined, ["Saved.", "done"]],
    ["the kind is info unless said", bridge, () => say("Working…"), undefined, ["Working…", "info"]],
    ["a failure is said in the screen's words", bridge, () => Promise.reject("boom"), undefined, ["words for boom", "error"]],
  ];
  const before = globalThis.__TAVRELIN_SHELL__;
  try {
    for (const [name, shell, work, value, [text, kind]] of cases) {
      Object.assign(line, { textContent: "", dataset: {} });
      globalThis.__TAVRELIN_SHELL__ = shell;
      assert.equal(await perform(work), value, name);
      assert.deepEqual([line.textContent, line.dataset.kind], [text, kind], name);
      assert.equal(controls[0].disabled, false, name);
    }
  } finally {
    globalThis.__TAVRELIN_SHELL__ = before;
  }
});

// The commands a case holds unanswered; each answer waits for release().
const pending = new Map();
function holding(name, value = null) {
  return (args) => {
    const answer = held();
    pending.set(name, () => answer.resolve(typeof value === "function" ? value(args) : value));
    return answer.promise;
  };
}
async function release(name) {
  pending.get(name)();
  pending.delete(name);
  await settle();
}

const VOICE_READY = {
  supported: true, device_summary: "This computer", model_name: "Voice model", model_bytes: 1000,
  model_installed: true, model_verified: true, test_passed: true, download_in_progress: false, recording: false,
};
const bridge = fakeBridge({
  get_startup_diagnostics: { code: "local_config_invalid", repairable_files: ["/c/settings.json"], port: 1 },
  repair_startup_configuration: holding("repair_startup_configuration", "/c/backup"),
  get_file_organizer_history: [{ root: "/d", moved_count: 1, completed_unix_ms: 0, journal_id: "j" }],
  plan_file_organization: holding("plan_file_organization", {
    plan_id: "p", root: "/d", ready_count: 1, conflict_count: 0, skipped_count: 0,
    items: [{ source: "/d/a.pdf", category: "Documents", status: "ready" }],
  }),
  manage_community_plugin: holding("manage_community_plugin", { ok: true, restarted: true, error: null }),
  set_desktop_brand: holding("set_desktop_brand"),
  save_transcript: holding("save_transcript", true),
  marketing_browser: ({ request }) =>
    request.action === "layout" ? null : holding("marketing_browser", { ok: true, action: request.action })(),
  get_keep_awake: false,
  get_autostart: false,
  set_keep_awake: holding("set_keep_awake", true),
  set_tray_locale: holding("set_tray_locale"),
  get_update_channel: { channel: "stable", active_channel: "stable", can_switch: true },
  check_for_update: holding("check_for_update"),
  get_dictation_status: VOICE_READY,
  verify_dictation_model: holding("verify_dictation_model", VOICE_READY),
});
loadPage(bridge);
const { createRouter } = await import("../../web/lib/router.js");
const { serviceMonitor } = await import("../../web/lib/service_monitor.js");
const router = createRouter(document);
for (const [name, file] of [["diagnostics", "diagnostics"], ["organizer", "organizer"], ["plugins", "plugins"],
  ["brand", "brand"], ["platforms", "platforms"], ["exports", "exports"], ["settings", "settings"]]) {
  router.register({ name, load: () => import(`../../web/screens/${file}.js`).then((module) => module.screen) });
}
serviceMonitor().begin();
router.start("diagnostics");
await settle();

const byId = (id) => document.getElementById(id);
const PLATFORM_BUTTONS = ["platforms-open", "platforms-reload", "platforms-sync", "platforms-sync-periods",
  "platforms-capture", "platforms-close", "platforms-disconnect", "platforms-sign-out"];

// Per screen: how its action is started, the command it sends, what is disabled while it runs,
// and what stays usable.
const CASES = [
  // The settings screen's three panels: a toggle, the tray language, the update check and the voice
  // model's verification.
  { screen: "settings", command: "set_keep_awake", click: "pref-keep-awake", disabled: ["pref-keep-awake"],
    usable: ["pref-autostart", "update-check", "voice-verify"] },
  { screen: "settings", command: "set_tray_locale", change: "pref-tray-locale", value: "zh-CN",
    disabled: ["pref-tray-locale"], usable: ["pref-keep-awake"] },
  { screen: "settings", command: "check_for_update", click: "update-check", disabled: ["update-check"],
    usable: ["pref-keep-awake", "voice-verify"] },
  { screen: "settings", command: "verify_dictation_model", click: "voice-verify",
    disabled: ["voice-verify", "voice-delete", "voice-test", "voice-dictate"], usable: ["update-check"] },
  { screen: "diagnostics", command: "repair_startup_configuration", click: "diagnostics-repair",
    disabled: ["diagnostics-repair", "diagnostics-refresh", "diagnostics-full-check"] },
  { screen: "organizer", command: "plan_file_organization", click: "organizer-preview",
    before: () => (byId("organizer-root").value = "/d"),
    disabled: ["organizer-preview", "organizer-pick", "organizer-export", "organizer-history button"] },
  { screen: "plugins", command: "manage_community_plugin", click: "plugins-add",
    before: () => (byId("plugins-package").value = "@scope/plugin@1.0.0"), disabled: ["plugins-add", "plugins-remove"] },
  { screen: "brand", command: "set_desktop_brand", click: "brandform-save",
    disabled: ["brandform-save", "brandform-clear", "brandform-logo-file"] },
  { screen: "exports", command: "save_transcript", click: "exports-transcript-save",
    disabled: ["exports-transcript-save", "exports-sample-save", "exports-file-save"] },
  { screen: "platforms", command: "marketing_browser", click: "platforms-open",
    before: () => (byId("platforms-platform").value = "douyin"), disabled: PLATFORM_BUTTONS },
  // On the view the case above opened: a synchronisation asks again until it ends; meanwhile the
  // view can still be captured or closed.
  { screen: "platforms", command: "marketing_browser", click: "platforms-sync",
    disabled: ["platforms-sync", "platforms-sync-periods"], usable: ["platforms-close", "platforms-capture"] },
];

const control = (key) => byId(key) ?? document.querySelector(`#${key}`);
const states = (keys) => Object.fromEntries(keys.map((key) => [key, control(key).disabled]));

// A select's choice, as the user makes it.
function choose(id, value) {
  byId(id).value = value;
  byId(id).dispatchEvent(new Event("change"));
}

for (const { screen, command, click, change, value, before, disabled, usable = [] } of CASES) {
  test(`${screen}: ${click ? `clicking ${click}` : `choosing in ${change}`} three times sends one ${command}, with its controls disabled until it answers`, async () => {
    router.show(screen);
    await settle(20);
    before?.();
    const enabled = Object.fromEntries(disabled.map((key) => [key, false]));
    assert.deepEqual(states(disabled), enabled, "usable before");
    const sent = bridge.count(command);
    for (let round = 0; round < 3; round += 1) {
      if (click) byId(click).click();
      else if (!byId(change).disabled) choose(change, value);
      await settle();
    }
    assert.equal(bridge.count(command) - sent, 1, "one command for three clicks");
    assert.deepEqual(states(disabled), Object.fromEntries(disabled.map((key) => [key, true])), "disabled while it runs");
    assert.deepEqual(states(usable), Object.fromEntries(usable.map((key) => [key, false])), "still usable");
    await release(command);
    await settle(20);
    assert.deepEqual(states(disabled), enabled, "usable again once it answered");
  });
}
