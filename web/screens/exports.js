// The exports screen: save a transcript, a media sample, or a video or archive chosen on this
// computer (streamed in chunks with a progress bar), and open a saved video or show it in its
// folder. Paths and messages reach the page only through textContent.

import { available, invoke } from "../lib/bridge.js";
import { busyGuard, performer, statusLine } from "../lib/busy.js";
import { byId } from "../lib/dom.js";
import { isStreamed, percent, saveMedia, saveTranscript } from "../lib/exports.js";

// A 1×1 PNG picture, the media sample.
const SAMPLE_PNG =
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

function sampleBytes() {
  return Uint8Array.from(atob(SAMPLE_PNG), (c) => c.charCodeAt(0));
}

let progress;
let savedBox;
let savedPath = null;
// One save or open at a time: every button of the screen waits for it.
const busy = busyGuard(() => document.querySelectorAll("#screen-exports button"));
const say = statusLine(() => byId("exports-status"));
const perform = performer(busy, say);

function showSaved(path) {
  savedPath = path;
  savedBox.hidden = path === null || !String(path).endsWith(".mp4");
  byId("exports-saved-path").textContent = path ?? "";
}

async function exportFile() {
  const file = byId("exports-file").files?.[0];
  if (!file) {
    say("Choose a video or an archive first.", "error");
    return;
  }
  const bytes = new Uint8Array(await file.arrayBuffer());
  progress.hidden = false;
  progress.value = 0;
  let path;
  try {
    path = await saveMedia(invoke, file.name, bytes, (done, total) => {
      progress.value = percent(done, total);
    });
  } finally {
    // The bar shows while the file is written; the status line says how it ended.
    progress.hidden = true;
  }
  if (path === null) {
    say("Not saved.");
    return;
  }
  say(`Saved ${path}`, "done");
  if (isStreamed(file.name)) showSaved(path);
}

function mount() {
  progress = byId("exports-progress");
  savedBox = byId("exports-saved");
  byId("exports-transcript-save").addEventListener("click", () =>
    perform(async () => {
      const saved = await saveTranscript(invoke, byId("exports-transcript-name").value, byId("exports-transcript").value);
      say(saved ? "Transcript saved." : "Not saved.", saved ? "done" : "info");
    }),
  );
  byId("exports-sample-save").addEventListener("click", () =>
    perform(async () => {
      const path = await saveMedia(invoke, "sample.png", sampleBytes());
      say(path === null ? "Not saved." : `Saved ${path}`, path === null ? "info" : "done");
    }),
  );
  byId("exports-file-save").addEventListener("click", () => perform(exportFile));
  byId("exports-open").addEventListener("click", () =>
    perform(async () => invoke("open_saved_video", { path: savedPath, folder: false })),
  );
  byId("exports-reveal").addEventListener("click", () =>
    perform(async () => invoke("open_saved_video", { path: savedPath, folder: true })),
  );
  showSaved(null);
  if (!available()) {
    say("The native bridge is not available.", "error");
    busy.hold();
  }
}

export const screen = { name: "exports", mount };
