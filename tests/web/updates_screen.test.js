import assert from "node:assert/strict";
import { test } from "node:test";

import {
  channelText, errorLines, formatBytes, isWorkflowBusy, offerText, progressPercent, progressText,
  shouldCheckAutomatically,
} from "../../web/screens/updates.js";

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
  assert.equal(progressText({ downloaded: 1536, total: 10 * 1024 * 1024, stage: "downloading" }), "Downloading: 1.5 KB of 10 MB");
  assert.equal(progressText({ downloaded: 300, total: 0, stage: "downloading" }), "Downloading: 300 B");
  assert.equal(progressText({ downloaded: 300, total: null, stage: "verifying" }), "Verifying: 300 B");
  assert.equal(progressText({ downloaded: 9, total: 9, stage: "ready" }), "Ready to install: 9 B of 9 B");
  assert.equal(progressText(null), "");
  assert.equal(formatBytes(3 * 1024 * 1024 * 1024), "3.0 GB");
  assert.equal(formatBytes(-1), "0 B");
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
