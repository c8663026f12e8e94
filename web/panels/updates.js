// The update panel of the settings screen: the release channel (a tester may switch it; the new
// channel applies from the next launch), the check for a newer version, its download with a
// progress bar fed by the `update-download-progress` events, the installation (the application then
// restarts) and clearing a downloaded update. Every error is shown as the native side sent it; a
// refusal while a video task runs ("WORKFLOW_UPDATE_BUSY") is explained as well.
//
// While the saved channel differs from the active one (a change applies from the next launch), the
// panel checks, downloads and installs nothing and says why. The page also checks on its own, 15
// seconds after it starts and then every 30 minutes, but only while the saved channel is the active
// one, no downloaded update is waiting and no installation was last refused for a running video
// task. A download names the version it actually fetched, as the native side answers it.
//
// The pure helpers are exported for `node --test`; the panel itself runs only when mounted.

import { available, errorText, invoke, listen } from "../lib/bridge.js";
import { busyGuard } from "../lib/busy.js";
import { byId, element } from "../lib/dom.js";
import { sizeText } from "../lib/sizes.js";

export const PROGRESS_EVENT = "update-download-progress";
export const BUSY_CODE = "WORKFLOW_UPDATE_BUSY";
export const FIRST_CHECK_MS = 15 * 1000;
export const CHECK_EVERY_MS = 30 * 60 * 1000;

export const CHANNEL_NAMES = { stable: "Stable", beta: "Beta" };

// The bar's share: 100 while verifying or ready; otherwise the share of the total, at most 99; null
// (an indeterminate bar) while the total is unknown or 0.
export function progressPercent(progress) {
  if (!progress) return null;
  if (progress.stage === "verifying" || progress.stage === "ready") return 100;
  const { downloaded, total } = progress;
  if (typeof total !== "number" || total <= 0) return null;
  return Math.min(99, Math.floor((downloaded * 100) / total));
}

const STAGE_TEXT = { downloading: "Downloading", verifying: "Verifying", ready: "Ready to install" };

// "Downloading: 1.5 MB of 10.0 MB", "Verifying: 10.0 MB of 10.0 MB", "Downloading: 300 bytes" (no total).
export function progressText(progress) {
  if (!progress) return "";
  const stage = STAGE_TEXT[progress.stage] ?? progress.stage;
  const done = sizeText(progress.downloaded) || sizeText(0);
  if (typeof progress.total === "number" && progress.total > 0) return `${stage}: ${done} of ${sizeText(progress.total)}`;
  return `${stage}: ${done}`;
}

export function isWorkflowBusy(text) {
  return typeof text === "string" && text.includes(BUSY_CODE);
}

// The lines shown for an error: the explanation of a busy refusal first, then the text as sent.
export function errorLines(text) {
  if (isWorkflowBusy(text)) return ["A video task is running. Install the update when it has finished.", text];
  return [text];
}

export function channelText(settings) {
  if (!settings) return "";
  const saved = CHANNEL_NAMES[settings.channel] ?? settings.channel;
  const active = CHANNEL_NAMES[settings.active_channel] ?? settings.active_channel;
  if (settings.channel === settings.active_channel) return `Channel: ${saved}`;
  return `Channel: ${saved} from the next launch (now ${active})`;
}

// Whether a channel change waits for the next launch: until then nothing is checked or fetched.
export function channelPending(settings) {
  return Boolean(settings) && settings.channel !== settings.active_channel;
}

export function pausedText(settings) {
  const saved = CHANNEL_NAMES[settings.channel] ?? settings.channel;
  return `Updates pause until the next launch, when the ${saved} channel takes effect.`;
}

export function offerText(info) {
  if (info === null) return "This is the latest version.";
  if (!info) return "";
  return `Version ${info.version} is available.`;
}

// Whether the page checks on its own now.
export function shouldCheckAutomatically(state) {
  return Boolean(state.settings) && state.settings.channel === state.settings.active_channel &&
    !state.downloaded && !state.busyRefused;
}

// What the panel shows for a state: its texts and which buttons are hidden or disabled.
export function panelView(state) {
  const working = Boolean(state.working);
  const paused = channelPending(state.settings);
  let offer = offerText(state.offer);
  if (state.downloaded) offer = `Version ${state.downloaded} is downloaded and ready to install.`;
  if (paused) offer = pausedText(state.settings);
  return {
    channel: channelText(state.settings),
    offer,
    selectDisabled: !state.settings || !state.settings.can_switch || working,
    checkDisabled: working || paused,
    downloadHidden: paused || !state.offer || Boolean(state.downloaded),
    downloadDisabled: working,
    installHidden: paused || (!state.offer && !state.downloaded),
    installDisabled: working,
    clearHidden: !state.downloaded && state.working !== "download",
  };
}

// The panel's state: the channel settings, the offer (undefined before a check, null for none), the
// version downloaded, whether the last installation was refused as busy, the last progress, the
// command running and whether a running download was cleared.
const state = {
  settings: null, offer: undefined, downloaded: null, busyRefused: false, progress: null, working: "", dropped: false,
};
let elements = null;

function render() {
  if (!elements) return;
  const { channel, channelSelect, offer, check, download, install, clear, bar, barText } = elements;
  const view = panelView(state);
  channel.textContent = view.channel;
  if (state.settings) {
    channelSelect.value = state.settings.channel;
    channelSelect.disabled = view.selectDisabled;
  }
  offer.textContent = view.offer;
  check.disabled = view.checkDisabled;
  download.hidden = view.downloadHidden;
  download.disabled = view.downloadDisabled;
  install.hidden = view.installHidden;
  install.disabled = view.installDisabled;
  clear.hidden = view.clearHidden;
  const percent = progressPercent(state.progress);
  bar.hidden = !state.progress;
  if (percent === null) bar.removeAttribute("value");
  else bar.value = percent;
  barText.textContent = progressText(state.progress);
}

function showError(error) {
  if (!elements) return;
  const text = errorText(error);
  elements.error.replaceChildren();
  for (const line of errorLines(text)) elements.error.append(element("p", "", line));
}

function clearError() {
  if (elements) elements.error.replaceChildren();
}

// One command at a time; the panel is drawn again as one starts and ends.
const busy = busyGuard(() => [], render);

// Runs one command with the panel marked busy (state.working names it); its error is shown as
// sent. No update command runs while a channel change waits for the next launch.
async function run(working, command) {
  if (busy.running) return undefined;
  if (working !== "channel" && channelPending(state.settings)) return undefined;
  state.working = working;
  clearError();
  return busy.run(async () => {
    try {
      return await command();
    } catch (error) {
      if (isWorkflowBusy(errorText(error))) state.busyRefused = true;
      showError(error);
      return undefined;
    } finally {
      state.working = "";
    }
  });
}

function readChannel() {
  return invoke("get_update_channel").then(
    (settings) => {
      state.settings = settings;
      render();
    },
    (error) => showError(error),
  );
}

function check() {
  return run("check", async () => {
    state.offer = await invoke("check_for_update");
    render();
  });
}

function download() {
  return run("download", async () => {
    state.progress = { downloaded: 0, total: null, stage: "downloading" };
    state.dropped = false;
    render();
    // The answer names the version held, which may be newer than the one offered by the last check.
    const held = await invoke("download_update");
    // A download cleared while it ran is dropped by the native side as well.
    if (state.dropped || !held) {
      state.progress = null;
      return;
    }
    state.offer = held;
    state.downloaded = held.version;
    state.busyRefused = false;
  });
}

function install() {
  return run("install", async () => {
    state.busyRefused = false;
    state.dropped = false;
    try {
      await invoke("install_update");
      // On success the application restarts and this page goes with it.
    } catch (error) {
      // An installation takes the downloaded installer before it can fail on the way, so after a
      // failure the native side may hold nothing: the panel no longer says one is ready, and the
      // next Install or Download fetches it again (or finds it still held, without a transfer).
      state.downloaded = null;
      state.progress = null;
      throw error;
    }
  });
}

// Also while a download runs: its result is then dropped when it arrives.
async function clear() {
  clearError();
  try {
    await invoke("clear_pending_update");
    if (state.working === "download") state.dropped = true;
    state.downloaded = null;
    state.progress = null;
  } catch (error) {
    showError(error);
  }
  render();
}

function changeChannel() {
  const channel = elements.channelSelect.value;
  return run("channel", async () => {
    state.settings = await invoke("set_update_channel", { channel });
  }).then(() => {
    if (state.settings) elements.channelSelect.value = state.settings.channel;
  });
}

function onProgress(event) {
  const payload = event && event.payload;
  if (!payload || typeof payload.downloaded !== "number" || state.dropped) return;
  state.progress = payload;
  render();
}

function automaticCheck() {
  if (!busy.running && shouldCheckAutomatically(state)) {
    run("check", async () => {
      state.offer = await invoke("check_for_update");
    });
  }
}

let started = false;

// Listens to the progress events and starts the automatic checks; once, whether or not the panel
// is ever shown.
export function start() {
  if (started || !available()) return;
  started = true;
  listen(PROGRESS_EVENT, onProgress).catch(() => {});
  readChannel();
  setTimeout(() => {
    automaticCheck();
    setInterval(automaticCheck, CHECK_EVERY_MS);
  }, FIRST_CHECK_MS);
}

// Binds the panel's elements (they are in the settings screen).
export function mount() {
  const ids = {
    channel: "update-channel", channelSelect: "update-channel-select", offer: "update-offer",
    check: "update-check", download: "update-download", install: "update-install", clear: "update-clear",
    bar: "update-progress", barText: "update-progress-text", error: "update-error",
  };
  const found = {};
  for (const [key, id] of Object.entries(ids)) {
    found[key] = byId(id);
    if (!found[key]) return;
  }
  elements = found;
  elements.check.addEventListener("click", check);
  elements.download.addEventListener("click", download);
  elements.install.addEventListener("click", install);
  elements.clear.addEventListener("click", clear);
  elements.channelSelect.addEventListener("change", changeChannel);
  start();
  render();
}

// Reads the channel again each time the settings screen is shown.
export function show() {
  if (elements && available()) readChannel();
}
