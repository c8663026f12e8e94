import assert from "node:assert/strict";
import { test } from "node:test";

import {
  channelPending, channelText, errorLines, isWorkflowBusy, offerText, panelView, progressPercent, progressText,
  shouldCheckAutomatically,
} from "../../web/panels/updates.js";

test("the bar shows the share of the total, at most 99 until verifying, and is indeterminate without a total", () => {
  const cases = [
    [{ downloaded: 0, total: null, stage: "downloading" }, null],
    [{ downloaded: 500, total: 0, stage: "downloading" }, null],
    [{ downloaded: 0, total: 1000, stage: "downloading" }, 0],
    [{ downloaded: 555, total: 1000, stage: "downloading" }, 55],
    [{ downloaded: 1000, total: 1000, stage: "downloading" }, 99],
    [{ downloaded: 2000, total: 1000, stage: "downloading" }, 99],
    [{ downloaded: 1000, total: 1000, stage: "verifying" }, 100],
    [{ downloaded: 10, total: 0, stage: "verifying" }, 100],
    [{ downloaded: 7, total: 7, stage: "ready" }, 100],
    [null, null],
  ];
  for (const [progress, percent] of cases) assert.equal(progressPercent(progress), percent, JSON.stringify(progress));
});

test("the progress line names the stage and the bytes", () => {
  assert.equal(progressText({ downloaded: 1536, total: 10_000_000, stage: "downloading" }), "Downloading: 1.5 kB of 10.0 MB");
  assert.equal(progressText({ downloaded: 300, total: 0, stage: "downloading" }), "Downloading: 300 bytes");
  assert.equal(progressText({ downloaded: 300, total: null, stage: "verifying" }), "Verifying: 300 bytes");
  assert.equal(progressText({ downloaded: 9, total: 9, stage: "ready" }), "Ready to install: 9 bytes of 9 bytes");
  assert.equal(progressText({ downloaded: -1, total: null, stage: "downloading" }), "Downloading: 0 bytes");
  assert.equal(progressText(null), "");
});

test("a busy refusal is explained and its text still shown as sent", () => {
  assert.ok(isWorkflowBusy("WORKFLOW_UPDATE_BUSY"));
  assert.ok(isWorkflowBusy("error: WORKFLOW_UPDATE_BUSY (run 3)"));
  assert.ok(!isWorkflowBusy("workflow_update_busy"));
  assert.ok(!isWorkflowBusy(undefined));
  assert.deepEqual(errorLines("WORKFLOW_UPDATE_BUSY"),
    ["A video task is running. Install the update when it has finished.", "WORKFLOW_UPDATE_BUSY"]);
  assert.deepEqual(errorLines("no update available"), ["no update available"]);
});

test("the channel line says when a new channel applies", () => {
  assert.equal(channelText({ channel: "beta", active_channel: "beta", can_switch: true }), "Channel: Beta");
  assert.equal(channelText({ channel: "stable", active_channel: "beta", can_switch: true }),
    "Channel: Stable from the next launch (now Beta)");
  assert.equal(channelText(null), "");
  assert.equal(offerText(null), "This is the latest version.");
  assert.equal(offerText({ version: "2.0.0", notes: null }), "Version 2.0.0 is available.");
  assert.equal(offerText(undefined), "");
});

test("the page checks on its own only on the active channel, with nothing waiting and no busy refusal", () => {
  const settings = { channel: "beta", active_channel: "beta", can_switch: true };
  assert.ok(shouldCheckAutomatically({ settings, downloaded: null, busyRefused: false }));
  assert.ok(!shouldCheckAutomatically({ settings: { ...settings, channel: "stable" }, downloaded: null, busyRefused: false }));
  assert.ok(!shouldCheckAutomatically({ settings, downloaded: "2.0.0", busyRefused: false }));
  assert.ok(!shouldCheckAutomatically({ settings, downloaded: null, busyRefused: true }));
  assert.ok(!shouldCheckAutomatically({ settings: null, downloaded: null, busyRefused: false }));
});

// A stand-in for the settings screen's update panel and for the native bridge, which records every
// command and answers from `answers`.
function fakePanel(answers) {
  const invoked = [];
  const nodes = {};
  const node = () => ({
    textContent: "", hidden: false, disabled: false, value: "", children: [], listeners: {},
    addEventListener(type, handler) { (this.listeners[type] ??= []).push(handler); },
    dispatch(type) { for (const handler of this.listeners[type] ?? []) handler(); },
    click() { this.dispatch("click"); },
    replaceChildren(...children) { this.children = children; },
    append(child) { this.children.push(child); },
    removeAttribute(name) { delete this[name]; },
  });
  for (const id of ["update-channel", "update-channel-select", "update-offer", "update-check", "update-download",
    "update-install", "update-clear", "update-progress", "update-progress-text", "update-error"]) nodes[id] = node();
  globalThis.document = { getElementById: (id) => nodes[id] ?? null, createElement: () => ({ textContent: "" }) };
  globalThis.__TAVRELIN_SHELL__ = {
    invoke: async (name, args) => {
      invoked.push(name);
      return answers[name](args);
    },
    listen: async () => () => {},
  };
  return { nodes, invoked };
}

// Lets the panel's promise chains run to their end.
async function settle() {
  for (let round = 0; round < 10; round += 1) await new Promise((resolve) => setImmediate(resolve));
}

test("while a channel change waits for the next launch the panel checks and fetches nothing, and a download names the version it fetched", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout", "setInterval"] });
  let settings = { channel: "beta", active_channel: "beta", can_switch: true };
  const { nodes, invoked } = fakePanel({
    get_update_channel: () => settings,
    set_update_channel: ({ channel }) => (settings = { ...settings, channel }),
    check_for_update: () => ({ version: "150.0.0", notes: null }),
    // The server has meanwhile published a newer build: that one is fetched and held.
    download_update: () => ({ version: "160.0.0", notes: null }),
    install_update: () => Promise.reject("the installer's signature does not verify"),
  });
  const panel = await import("../../web/panels/updates.js?mounted");
  panel.mount();
  await settle();
  const offer = nodes["update-offer"];
  const [check, download, install] = ["update-check", "update-download", "update-install"].map((id) => nodes[id]);

  check.click();
  await settle();
  assert.equal(offer.textContent, "Version 150.0.0 is available.");
  assert.equal(download.hidden, false);
  assert.equal(install.hidden, false);

  // Stable chosen while beta is active: nothing offered, the reason said, no command sent.
  nodes["update-channel-select"].value = "stable";
  nodes["update-channel-select"].dispatch("change");
  await settle();
  assert.equal(offer.textContent, "Updates pause until the next launch, when the Stable channel takes effect.");
  assert.equal(nodes["update-channel"].textContent, "Channel: Stable from the next launch (now Beta)");
  assert.deepEqual([check.disabled, download.hidden, install.hidden], [true, true, true]);
  const sent = invoked.length;
  for (const button of [check, download, install]) button.click();
  t.mock.timers.tick(panel.FIRST_CHECK_MS + 2 * panel.CHECK_EVERY_MS);
  await settle();
  assert.deepEqual(invoked.slice(sent), [], "no check, download or installation");

  // Back on the active channel: the offer returns, and the download names what it fetched.
  nodes["update-channel-select"].value = "beta";
  nodes["update-channel-select"].dispatch("change");
  await settle();
  assert.equal(offer.textContent, "Version 150.0.0 is available.");
  download.click();
  await settle();
  assert.ok(invoked.includes("download_update"));
  assert.equal(offer.textContent, "Version 160.0.0 is downloaded and ready to install.");
  assert.deepEqual([download.hidden, install.hidden], [true, false]);

  // An installation that fails after taking the installer: the panel no longer claims one is held.
  install.click();
  await settle();
  assert.ok(invoked.includes("install_update"));
  assert.equal(nodes["update-error"].children[0].textContent, "the installer's signature does not verify");
  assert.equal(offer.textContent, "Version 160.0.0 is available.");
  assert.deepEqual([download.hidden, install.hidden, nodes["update-clear"].hidden, nodes["update-progress"].hidden],
    [false, false, true, true]);
});

test("the panel's view hides every update action while the channels differ", () => {
  const stable = { channel: "stable", active_channel: "beta", can_switch: true };
  const beta = { channel: "beta", active_channel: "beta", can_switch: true };
  const offer = { version: "2.0.0", notes: null };
  const cases = [
    [{ settings: beta, offer }, { checkDisabled: false, downloadHidden: false, installHidden: false }],
    [{ settings: stable, offer }, { checkDisabled: true, downloadHidden: true, installHidden: true }],
    [{ settings: stable, offer, downloaded: "2.0.0" }, { checkDisabled: true, downloadHidden: true, installHidden: true }],
    [{ settings: beta, offer, downloaded: "2.0.0" }, { checkDisabled: false, downloadHidden: true, installHidden: false }],
    [{ settings: beta, offer: null }, { checkDisabled: false, downloadHidden: true, installHidden: true }],
    [{ settings: null, offer: undefined }, { checkDisabled: false, downloadHidden: true, installHidden: true }],
    [{ settings: beta, offer, working: "check" }, { checkDisabled: true, downloadHidden: false, installHidden: false }],
  ];
  for (const [state, expected] of cases) {
    const view = panelView(state);
    assert.deepEqual({ checkDisabled: view.checkDisabled, downloadHidden: view.downloadHidden, installHidden: view.installHidden },
      expected, JSON.stringify(state));
  }
  assert.equal(panelView({ settings: stable, offer }).offer, "Updates pause until the next launch, when the Stable channel takes effect.");
  assert.equal(panelView({ settings: beta, offer, downloaded: "3.0.0" }).offer, "Version 3.0.0 is downloaded and ready to install.");
  assert.ok(channelPending(stable));
  assert.ok(!channelPending(beta));
  assert.ok(!channelPending(null));
});
