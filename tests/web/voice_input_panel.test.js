import assert from "node:assert/strict";
import { test } from "node:test";

import {
  actionsFor,
  appendTranscript,
  canDictate,
  compatibilityText,
  escapeAction,
  modelStateText,
  mount as mountVoiceInput,
  progressOf,
  streamErrorText,
} from "../../web/panels/voice_input.js";

const FRESH = {
  recording: false,
  model_installed: false,
  model_verified: false,
  test_passed: false,
  download_in_progress: false,
  model_name: "Whisper Base English (local)",
  model_bytes: 147964211,
  supported: true,
  device_summary: "Debian GNU/Linux 12 (bookworm) · x86_64",
  compatibility_reason: null,
  stream_error: null,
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
  assert.deepEqual(progressOf({ downloaded_bytes: 0, total_bytes: 147964211 }), { fraction: 0, text: "0 bytes of 148.0 MB (0 %)" });
  assert.deepEqual(progressOf({ downloaded_bytes: 73982105, total_bytes: 147964211 }).text, "74.0 MB of 148.0 MB (49 %)");
  assert.equal(progressOf({ downloaded_bytes: 147964211, total_bytes: 147964211 }).fraction, 1);
  assert.equal(progressOf({ downloaded_bytes: 5, total_bytes: 0 }).fraction, 0);
  assert.equal(progressOf({ downloaded_bytes: "x", total_bytes: 10 }).text, "");
  assert.equal(progressOf(null).text, "");
});

test("a stream error of the last stop is said with what the text holds", () => {
  assert.equal(streamErrorText({ ...FRESH, stream_error: "Microphone stream error: gone." }),
    "Microphone stream error: gone. The text is what was recorded until then.");
  for (const status of [FRESH, { ...FRESH, stream_error: "" }, null, undefined]) assert.equal(streamErrorText(status), "");
});

test("the model line and the compatibility line", () => {
  assert.equal(modelStateText(FRESH), "Not downloaded");
  assert.equal(modelStateText({ ...FRESH, model_installed: true }), "Installed, not verified");
  assert.equal(modelStateText({ ...FRESH, model_installed: true, model_verified: true }), "Verified; run the voice input test");
  assert.equal(modelStateText({ ...FRESH, model_installed: true, model_verified: true, test_passed: true }), "Ready: verified and tested");
  assert.equal(modelStateText({ ...FRESH, download_in_progress: true }), "Downloading…");
  assert.equal(compatibilityText(FRESH), "Debian GNU/Linux 12 (bookworm) · x86_64: voice input is supported");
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

test("Escape cancels an open recording, and during a stop only drops what the stop brings", () => {
  assert.equal(escapeAction({ recording: "dictate", stopping: false }), "cancel");
  assert.equal(escapeAction({ recording: "test", stopping: false }), "cancel");
  assert.equal(escapeAction({ recording: "dictate", stopping: true }), "drop-transcript");
  assert.equal(escapeAction({ recording: null, stopping: false }), "none");
});

// ---- The panel itself, against a stand-in document and bridge ----------------------------------

const PANEL_IDS = [
  "voice-panel", "voice-device", "voice-model-name", "voice-model-size", "voice-model-state", "voice-download",
  "voice-cancel-download", "voice-verify", "voice-delete", "voice-test", "voice-dictate", "voice-dictate-label",
  "voice-note", "voice-text",
  "voice-level", "voice-progress-row", "voice-progress", "voice-progress-text", "voice-transcript",
];

function standInElement() {
  const listeners = [];
  return {
    dataset: {},
    textContent: "",
    value: "",
    hidden: false,
    disabled: false,
    setAttribute() {},
    addEventListener: (type, listener) => listeners.push([type, listener]),
    click() {
      for (const [type, listener] of listeners) if (type === "click") listener();
    },
  };
}

// A bridge whose commands answer as the test says; stop_dictation waits until released.
function standInBridge() {
  const calls = [];
  let releaseStop = null;
  const ready = { ...FRESH, model_installed: true, model_verified: true, test_passed: true };
  const answers = {
    get_dictation_status: () => ({ ...ready, recording: false, stream_error: bridge.streamError }),
    start_dictation: () => ({ ...ready, recording: true }),
    dictation_level: () => 0.5,
    cancel_dictation: () => null,
    stop_dictation: () => new Promise((resolve) => { releaseStop = resolve; }),
  };
  const bridge = {
    calls,
    streamError: null,
    invoke: (name) => {
      calls.push(name);
      return Promise.resolve(answers[name]?.());
    },
    listen: () => Promise.resolve(() => {}),
    finishStop: (transcript) => releaseStop(transcript),
  };
  return bridge;
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 20));

test("the page sends no cancel while a stop runs and appends no transcript after Escape", async () => {
  const elements = Object.fromEntries(PANEL_IDS.map((id) => [id, standInElement()]));
  const keyListeners = [];
  const bridge = standInBridge();
  globalThis.document = {
    getElementById: (id) => elements[id] ?? null,
    addEventListener: (type, listener) => keyListeners.push([type, listener]),
  };
  globalThis.__TAVRELIN_SHELL__ = bridge;
  const escape = () => keyListeners.forEach(([type, listener]) => type === "keydown" && listener({ key: "Escape" }));
  const dictate = elements["voice-dictate"];
  const field = elements["voice-text"];
  try {
    mountVoiceInput();
    field.value = "Note:";

    // Escape while the stop runs: nothing is sent, and the transcript it brings is dropped.
    dictate.click();
    await settle();
    assert.equal(elements["voice-panel"].dataset.recording, "dictate");
    dictate.click();
    await settle();
    assert.ok(bridge.calls.includes("stop_dictation"));
    escape();
    escape();
    bridge.finishStop("spoken words");
    await settle();
    assert.ok(!bridge.calls.includes("cancel_dictation"), bridge.calls.join(", "));
    assert.equal(field.value, "Note:");
    assert.equal(elements["voice-panel"].dataset.recording, "");

    // Escape while recording: one cancel, answered at once, and nothing appended.
    dictate.click();
    await settle();
    assert.equal(elements["voice-panel"].dataset.recording, "dictate");
    escape();
    await settle();
    assert.equal(bridge.calls.filter((name) => name === "cancel_dictation").length, 1);
    assert.equal(elements["voice-panel"].dataset.recording, "");
    assert.equal(field.value, "Note:");

    // A stop without Escape still appends its transcript.
    dictate.click();
    await settle();
    dictate.click();
    await settle();
    bridge.finishStop("kept words");
    await settle();
    assert.equal(field.value, "Note: kept words");
    assert.equal(elements["voice-note"].textContent, "");
    assert.equal(elements["voice-dictate-label"].textContent, "Dictate");

    // A stop whose stream failed brings what was recorded until then, with the error beside it.
    dictate.click();
    await settle();
    assert.equal(elements["voice-dictate-label"].textContent, "Stop");
    dictate.click();
    await settle();
    bridge.streamError = "Microphone stream error: gone.";
    bridge.finishStop("more");
    await settle();
    assert.equal(field.value, "Note: kept words more");
    assert.equal(elements["voice-note"].textContent, "Microphone stream error: gone. The text is what was recorded until then.");
  } finally {
    delete globalThis.document;
    delete globalThis.__TAVRELIN_SHELL__;
  }
});
