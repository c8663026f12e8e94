import assert from "node:assert/strict";
import { test } from "node:test";

import {
  actionsFor,
  appendTranscript,
  canDictate,
  compatibilityText,
  modelStateText,
  progressOf,
  sizeText,
} from "../../web/screens/voice_input.js";

const FRESH = {
  recording: false,
  model_installed: false,
  model_verified: false,
  test_passed: false,
  download_in_progress: false,
  model_name: "Whisper Base English (local)",
  model_bytes: 147964211,
  supported: true,
  device_summary: "Linux Debian GNU/Linux 12 (bookworm) · x86_64",
  compatibility_reason: null,
};

test("a transcript is trimmed and appended after one blank; an empty one changes nothing", () => {
  const cases = [
    ["", "  hello  ", "hello"],
    ["Dear Sam,", " the report is ready ", "Dear Sam, the report is ready"],
    ["kept", "", "kept"],
    ["kept", "   \n", "kept"],
    ["kept", null, "kept"],
    ["", "", ""],
  ];
  for (const [text, transcript, expected] of cases) assert.equal(appendTranscript(text, transcript), expected);
});

test("dictation needs a supported computer and a verified, tested model", () => {
  assert.equal(canDictate(FRESH), false);
  assert.equal(canDictate({ ...FRESH, model_verified: true }), false);
  assert.equal(canDictate({ ...FRESH, model_verified: true, test_passed: true }), true);
  assert.equal(canDictate({ ...FRESH, model_verified: true, test_passed: true, supported: false }), false);
  assert.equal(canDictate(null), false);
});

test("the progress of a payload, bounded, and nothing for a broken one", () => {
  assert.deepEqual(progressOf({ downloaded_bytes: 0, total_bytes: 147964211 }), { fraction: 0, text: "0 kB of 148.0 MB (0 %)" });
  assert.deepEqual(progressOf({ downloaded_bytes: 73982105, total_bytes: 147964211 }).text, "74.0 MB of 148.0 MB (49 %)");
  assert.equal(progressOf({ downloaded_bytes: 147964211, total_bytes: 147964211 }).fraction, 1);
  assert.equal(progressOf({ downloaded_bytes: 5, total_bytes: 0 }).fraction, 0);
  assert.equal(progressOf({ downloaded_bytes: "x", total_bytes: 10 }).text, "");
  assert.equal(progressOf(null).text, "");
  assert.equal(sizeText(-1), "");
});

test("the model line and the compatibility line", () => {
  assert.equal(modelStateText(FRESH), "Not downloaded");
  assert.equal(modelStateText({ ...FRESH, model_installed: true }), "Installed, not verified");
  assert.equal(modelStateText({ ...FRESH, model_installed: true, model_verified: true }), "Verified; run the voice input test");
  assert.equal(modelStateText({ ...FRESH, model_installed: true, model_verified: true, test_passed: true }), "Ready: verified and tested");
  assert.equal(modelStateText({ ...FRESH, download_in_progress: true }), "Downloading…");
  assert.equal(compatibilityText(FRESH), "Linux Debian GNU/Linux 12 (bookworm) · x86_64: voice input is supported");
  assert.equal(
    compatibilityText({ ...FRESH, supported: false, device_summary: "Linux x · riscv64", compatibility_reason: "Voice Input requires an x86_64 or aarch64 processor." }),
    "Linux x · riscv64: Voice Input requires an x86_64 or aarch64 processor.",
  );
  assert.equal(compatibilityText({ ...FRESH, supported: false }), `${FRESH.device_summary}: Voice Input is not supported on this device.`);
});

test("the actions offered for each state", () => {
  assert.deepEqual(actionsFor(FRESH), { download: true, downloadLabel: "Download", cancelDownload: false, verify: false, remove: false, test: false });
  const damaged = actionsFor({ ...FRESH, model_installed: true });
  assert.equal(damaged.downloadLabel, "Repair");
  assert.equal(damaged.verify, true);
  const verified = actionsFor({ ...FRESH, model_installed: true, model_verified: true });
  assert.equal(verified.download, false);
  assert.equal(verified.test, true);
  assert.equal(actionsFor({ ...FRESH, model_installed: true, model_verified: true, supported: false }).test, false);
  const downloading = actionsFor({ ...FRESH, download_in_progress: true });
  assert.equal(downloading.cancelDownload, true);
  assert.equal(downloading.download, false);
});
