import assert from "node:assert/strict";
import { test } from "node:test";

import { CHUNK_BYTES, chunkRanges, isStreamed, jsonBytes, percent, saveMedia, streamExport } from "../../web/lib/exports.js";

// A bridge double: records calls and answers from `answers` by command name.
function fakeInvoke(answers) {
  const calls = [];
  const invoke = async (name, args) => {
    calls.push({ name, args });
    const answer = answers[name];
    if (typeof answer === "function") return answer(args, calls);
    return answer;
  };
  return { invoke, calls };
}

test("chunks cover the file in 256 KiB slices, the last one shorter", () => {
  assert.deepEqual(chunkRanges(0), []);
  assert.deepEqual(chunkRanges(1), [[0, 1]]);
  assert.deepEqual(chunkRanges(CHUNK_BYTES), [[0, CHUNK_BYTES]]);
  assert.deepEqual(chunkRanges(CHUNK_BYTES + 1), [
    [0, CHUNK_BYTES],
    [CHUNK_BYTES, CHUNK_BYTES + 1],
  ]);
});

test("videos and archives stream, everything else saves at once", () => {
  assert.equal(isStreamed("clip.mp4"), true);
  assert.equal(isStreamed("bundle.zip"), true);
  assert.equal(isStreamed("clip.MP4"), false);
  assert.equal(isStreamed("photo.png"), false);
  assert.equal(percent(0, 10), 0);
  assert.equal(percent(5, 10), 50);
  assert.equal(percent(0, 0), 100);
});

test("a streaming export sends every byte in order and reports progress", async () => {
  const bytes = new Uint8Array(CHUNK_BYTES * 2 + 5).map((_, i) => i % 251);
  const { invoke, calls } = fakeInvoke({
    begin_video_export: "r-1",
    append_video_export: null,
    finish_video_export: "/home/u/clip.mp4",
  });
  const progress = [];
  const saved = await streamExport(invoke, "clip.mp4", bytes, (done, total) => progress.push([done, total]));
  assert.equal(saved, "/home/u/clip.mp4");
  const appended = calls.filter((call) => call.name === "append_video_export");
  assert.equal(appended.length, 3);
  assert.ok(appended.every((call) => call.args.receipt === "r-1" && call.args.bytes instanceof Uint8Array));
  const joined = new Uint8Array(bytes.length);
  let at = 0;
  for (const call of appended) {
    joined.set(call.args.bytes, at);
    at += call.args.bytes.length;
  }
  assert.deepEqual(joined, bytes);
  assert.deepEqual(progress.at(-1), [bytes.length, bytes.length]);
  assert.equal(progress[0][0], 0);
});

test("a cancelled panel sends nothing more, a failed chunk aborts the export", async () => {
  const cancelled = fakeInvoke({ begin_video_export: null });
  assert.equal(await streamExport(cancelled.invoke, "a.mp4", new Uint8Array(10)), null);
  assert.deepEqual(cancelled.calls.map((call) => call.name), ["begin_video_export"]);

  const failing = fakeInvoke({
    begin_video_export: "r-2",
    append_video_export: () => {
      throw "Could not save this video.";
    },
    abort_video_export: null,
  });
  await assert.rejects(streamExport(failing.invoke, "a.mp4", new Uint8Array(10)), (error) => error === "Could not save this video.");
  assert.deepEqual(failing.calls.map((call) => call.name), ["begin_video_export", "append_video_export", "abort_video_export"]);
});

test("media results other than videos go in one command as a typed array", async () => {
  const { invoke, calls } = fakeInvoke({ save_media_result: "/home/u/a.json" });
  assert.equal(await saveMedia(invoke, "a.json", jsonBytes({ a: 1 })), "/home/u/a.json");
  assert.equal(calls[0].name, "save_media_result");
  assert.ok(calls[0].args.bytes instanceof Uint8Array);
  assert.equal(new TextDecoder().decode(calls[0].args.bytes), '{\n  "a": 1\n}\n');
});

test("the exports screen shows its progress bar only while a file is being written", async () => {
  const { fakeBridge, held, loadPage, settle } = await import("./page.js");
  let panel;
  let receipt;
  const bridge = fakeBridge({
    begin_video_export: () => panel.promise.then(() => receipt),
    append_video_export: null,
    finish_video_export: "/home/u/clip.mp4",
  });
  loadPage(bridge);
  const { screen } = await import("../../web/screens/exports.js");
  screen.mount();
  const byId = (id) => document.getElementById(id);
  const file = { name: "clip.mp4", arrayBuffer: async () => new Uint8Array(10).buffer };
  Object.defineProperty(byId("exports-file"), "files", { value: [file] });
  const bar = byId("exports-progress");
  for (const [name, answer, status] of [["saved", "r", "Saved /home/u/clip.mp4"], ["cancelled", null, "Not saved."]]) {
    receipt = answer;
    panel = held();
    byId("exports-file-save").click();
    await settle();
    assert.equal(bar.hidden, false, `${name}: shown while the panel is open`);
    panel.resolve();
    await settle(20);
    assert.equal(byId("exports-status").textContent, status, name);
    assert.equal(bar.hidden, true, `${name}: hidden once it ended`);
  }
});
