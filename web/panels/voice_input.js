// The voice input panel of the settings screen: whether this computer can use voice input, the
// local voice model (download with progress and cancel, verify, repair, delete), the voice-input
// test (a recording with a live level meter whose transcript must not be empty), and dictation
// into a text field. The panel reads get_dictation_status when shown and after every action.
//
// Dictation starts only when the computer is supported and the model is verified and tested; the
// transcript, trimmed, is appended to the text after one blank when the text is not empty. While a
// recording is open the meter asks dictation_level every 100 ms; Escape cancels a recording, and
// during a stop it drops the coming transcript without sending anything (the stop ends by itself).
//
// The pure helpers are exported for `node --test`; the panel itself runs only when mounted.

import { available, errorText, invoke, listen } from "../lib/bridge.js";
import { busyGuard, statusLine } from "../lib/busy.js";
import { byId } from "../lib/dom.js";
import { sizeText } from "../lib/sizes.js";

export const PROGRESS_EVENT = "dictation-download-progress";
export const LEVEL_INTERVAL_MS = 100;

// The progress bar's fraction and its text, from a {downloaded_bytes, total_bytes} payload.
export function progressOf(payload) {
  const done = Number(payload?.downloaded_bytes);
  const total = Number(payload?.total_bytes);
  if (!Number.isFinite(done) || !Number.isFinite(total) || total <= 0) return { fraction: 0, text: "" };
  const fraction = Math.min(1, Math.max(0, done / total));
  return { fraction, text: `${sizeText(done)} of ${sizeText(total)} (${Math.floor(fraction * 100)} %)` };
}

// One line for the model's state.
export function modelStateText(status) {
  if (!status) return "";
  if (status.download_in_progress) return "Downloading…";
  if (status.test_passed) return "Ready: verified and tested";
  if (status.model_verified) return "Verified; run the voice input test";
  if (status.model_installed) return "Installed, not verified";
  return "Not downloaded";
}

// The compatibility line: the device, and why voice input cannot be used when it cannot.
export function compatibilityText(status) {
  if (!status) return "";
  if (status.supported) return `${status.device_summary}: voice input is supported`;
  return `${status.device_summary}: ${status.compatibility_reason ?? "Voice Input is not supported on this device."}`;
}

// Whether dictation may start.
export function canDictate(status) {
  return Boolean(status?.supported && status.model_verified && status.test_passed);
}

// The text with a transcript appended: trimmed, after one blank when the text is not empty; an empty
// transcript changes nothing.
export function appendTranscript(text, transcript) {
  const spoken = String(transcript ?? "").trim();
  if (spoken === "") return text;
  return text === "" ? spoken : `${text} ${spoken}`;
}

// What the note says after a stop whose microphone stream failed (its transcript is what was
// recorded until then); "" after a stop without one.
export function streamErrorText(status) {
  const error = status?.stream_error;
  if (typeof error !== "string" || error === "") return "";
  return `${error} The text is what was recorded until then.`;
}

// Which buttons are usable for a status while nothing else runs.
export function actionsFor(status) {
  const installed = Boolean(status?.model_installed);
  const verified = Boolean(status?.model_verified);
  const downloading = Boolean(status?.download_in_progress);
  return {
    download: !downloading && !verified,
    downloadLabel: installed && !verified ? "Repair" : "Download",
    cancelDownload: downloading,
    verify: installed && !downloading,
    remove: installed && !downloading,
    test: Boolean(status?.supported) && verified && !downloading,
  };
}

// What Escape does: while a recording is open it is cancelled; while its stop runs nothing is
// sent and the transcript the stop brings is dropped; otherwise nothing.
export function escapeAction({ recording, stopping }) {
  if (stopping) return "drop-transcript";
  if (recording) return "cancel";
  return "none";
}

const panel = {
  status: null,
  recording: null,       // "test" or "dictate" while a recording is open
  stopping: false,       // stop_dictation runs
  dropped: false,        // Escape came during that stop: its transcript is not used
  levelTimer: null,
  verifiedOnce: false,   // the automatic verification runs once per install
};

// An action other than the download runs; this page's download request runs. The panel is drawn
// again as either starts and ends.
const busy = busyGuard(() => [], render);
const downloading = busyGuard(() => [], render);

const say = statusLine(() => byId("voice-note"));

function render() {
  const status = panel.status;
  const root = byId("voice-panel");
  if (!root) return;
  root.dataset.state = status ? (status.test_passed ? "ready" : status.model_verified ? "verified" : status.model_installed ? "installed" : "absent") : "unknown";
  root.dataset.supported = status ? String(Boolean(status.supported)) : "unknown";
  root.dataset.recording = panel.recording ?? "";
  byId("voice-device").textContent = compatibilityText(status) || "Not checked yet";
  byId("voice-model-name").textContent = status?.model_name ?? "Voice model";
  byId("voice-model-size").textContent = sizeText(status?.model_bytes);
  byId("voice-model-state").textContent = modelStateText(status);
  const actions = actionsFor(status);
  const idle = !busy.running && !panel.recording;
  const download = byId("voice-download");
  download.textContent = actions.downloadLabel;
  download.disabled = !idle || downloading.running || !actions.download;
  byId("voice-cancel-download").hidden = !(downloading.running || actions.cancelDownload);
  byId("voice-verify").disabled = !idle || downloading.running || !actions.verify;
  byId("voice-delete").disabled = !idle || !actions.remove;
  const test = byId("voice-test");
  test.textContent = panel.recording === "test" ? "Stop the test" : "Test voice input";
  test.disabled = busy.running || panel.recording === "dictate" || !actions.test;
  const dictate = byId("voice-dictate");
  dictate.setAttribute("aria-pressed", String(panel.recording === "dictate"));
  byId("voice-dictate-label").textContent = panel.recording === "dictate" ? "Stop" : "Dictate";
  dictate.disabled = busy.running || panel.recording === "test";
}

async function refresh() {
  try {
    panel.status = await invoke("get_dictation_status");
  } catch (error) {
    say(errorText(error), "error");
  }
  render();
  // A model that is there but not verified is checked without being asked.
  const status = panel.status;
  if (status?.model_installed && !status.model_verified && !status.download_in_progress && !busy.running &&
      !downloading.running && !panel.verifiedOnce) {
    panel.verifiedOnce = true;
    await runAction("verify_dictation_model");
  }
}

// Runs one model command that answers the status; its error goes to the note.
function runAction(name) {
  return busy.run(async () => {
    try {
      panel.status = await invoke(name);
      say("");
    } catch (error) {
      say(errorText(error), "error");
      panel.status = await invoke("get_dictation_status").catch(() => panel.status);
    }
  });
}

function showProgress(payload) {
  const { fraction, text } = progressOf(payload);
  byId("voice-progress-row").hidden = false;
  byId("voice-progress").value = fraction;
  byId("voice-progress-text").textContent = text;
}

async function download() {
  const repair = panel.status?.model_installed && !panel.status?.model_verified;
  await downloading.run(async () => {
    say("");
    try {
      if (repair) panel.status = await invoke("delete_dictation_model");
      panel.verifiedOnce = false;
      showProgress({ downloaded_bytes: 0, total_bytes: panel.status?.model_bytes ?? 0 });
      panel.status = await invoke("download_dictation_model");
    } catch (error) {
      say(errorText(error), "error");
    } finally {
      byId("voice-progress-row").hidden = true;
    }
  });
  await refresh();
}

function stopLevel() {
  if (panel.levelTimer !== null) clearInterval(panel.levelTimer);
  panel.levelTimer = null;
  const meter = byId("voice-level");
  if (meter) meter.value = 0;
}

function startLevel() {
  stopLevel();
  panel.levelTimer = setInterval(() => {
    invoke("dictation_level").then(
      (level) => {
        const meter = byId("voice-level");
        if (meter && panel.recording) meter.value = Number(level) || 0;
      },
      () => {},
    );
  }, LEVEL_INTERVAL_MS);
}

function startRecording(kind) {
  return busy.run(async () => {
    say("");
    try {
      panel.status = await invoke("start_dictation");
      if (panel.status?.recording) {
        panel.recording = kind;
        startLevel();
      }
    } catch (error) {
      say(errorText(error), "error");
    }
  });
}

// Stops the open recording; answers the transcript, or null after an error or an Escape during
// the stop.
async function stopRecording() {
  stopLevel();
  const transcript = await busy.run(async () => {
    panel.stopping = true;
    panel.dropped = false;
    try {
      const spoken = await invoke("stop_dictation");
      if (panel.dropped) return null;
      // The transcript comes alone: whether the stream failed on the way is in the status.
      panel.status = await invoke("get_dictation_status").catch(() => panel.status);
      const streamError = streamErrorText(panel.status);
      say(streamError, streamError ? "error" : "info");
      return spoken;
    } catch (error) {
      if (!panel.dropped) say(errorText(error), "error");
      return null;
    } finally {
      panel.recording = null;
      panel.stopping = false;
    }
  });
  return transcript ?? null;
}

async function toggleTest() {
  if (panel.recording !== "test") {
    byId("voice-transcript").textContent = "";
    await startRecording("test");
    return;
  }
  const transcript = await stopRecording();
  if (transcript === null) return refresh();
  const spoken = String(transcript).trim();
  byId("voice-transcript").textContent = spoken === "" ? "" : `Heard: “${spoken}”`;
  if (spoken === "") {
    const heard = "Nothing was heard, so the test did not pass. Speak while the test records, then stop it.";
    say([streamErrorText(panel.status), heard].filter(Boolean).join(" "), "error");
    return refresh();
  }
  await runAction("mark_dictation_test_passed");
}

async function toggleDictation() {
  if (panel.recording === "dictate") {
    const transcript = await stopRecording();
    if (transcript !== null) {
      const field = byId("voice-text");
      field.value = appendTranscript(field.value, transcript);
    }
    return refresh();
  }
  await refresh();
  if (!canDictate(panel.status)) {
    say("Set up voice input first: download and verify the model, then pass the voice input test.", "error");
    byId("voice-panel").scrollIntoView?.({ block: "start" });
    return;
  }
  await startRecording("dictate");
}

async function cancelRecording() {
  if (!panel.recording) return;
  stopLevel();
  panel.recording = null;
  render();
  try {
    await invoke("cancel_dictation");
  } catch (error) {
    say(errorText(error), "error");
  }
  await refresh();
}

export function mount() {
  if (!available() || !byId("voice-panel")) return;
  listen(PROGRESS_EVENT, (event) => showProgress(event?.payload ?? event)).catch(() => {});
  byId("voice-download").addEventListener("click", download);
  byId("voice-cancel-download").addEventListener("click", () => {
    invoke("cancel_dictation_model_download").catch((error) => say(errorText(error), "error"));
  });
  byId("voice-verify").addEventListener("click", () => runAction("verify_dictation_model"));
  byId("voice-delete").addEventListener("click", () => {
    panel.verifiedOnce = false;
    runAction("delete_dictation_model");
  });
  byId("voice-test").addEventListener("click", toggleTest);
  byId("voice-dictate").addEventListener("click", toggleDictation);
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    const action = escapeAction(panel);
    if (action === "cancel") cancelRecording();
    if (action === "drop-transcript") {
      panel.dropped = true;
      say("Dictation cancelled.");
    }
  });
}

// Reads the status again each time the settings screen is shown, unless an action runs.
export function show() {
  if (!available() || !byId("voice-panel")) return;
  if (!panel.recording && !busy.running && !downloading.running) refresh();
}
