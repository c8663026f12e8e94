// Saving results to files through the native save panels. Bytes travel as typed arrays (the bridge
// carries them as they are, on its byte path). Videos and archives (".mp4", ".zip") go through the
// streaming export in 256 KiB chunks, so no single message holds the whole file; everything else
// is saved in one command.
//
// `invoke` is passed in (the bridge's, or a test double), so the helpers run under `node --test`.

export const CHUNK_BYTES = 262144;

// Whether a result of this name is saved through the streaming export.
export function isStreamed(name) {
  const text = String(name);
  return text.endsWith(".mp4") || text.endsWith(".zip");
}

// The [start, end) byte ranges of the chunks of a `size`-byte file, in order; none for 0 bytes.
export function chunkRanges(size, chunk = CHUNK_BYTES) {
  const ranges = [];
  for (let start = 0; start < size; start += chunk) ranges.push([start, Math.min(size, start + chunk)]);
  return ranges;
}

// The percentage of `done` out of `total`, whole, 0 to 100.
export function percent(done, total) {
  if (total <= 0) return 100;
  return Math.min(100, Math.floor((done * 100) / total));
}

// How many chunks may be on their way at once: the bridge hands a page's byte-path commands over in
// the order they were sent, so the next chunks travel while one is written.
export const CHUNKS_IN_FLIGHT = 4;

// Streams `bytes` (a Uint8Array) to the file the user chooses for `name`. `onProgress(done, total)`
// is called after each chunk. Resolves with the saved path, or null when the panel was cancelled;
// rejects with the command's message, after dropping the unfinished export.
export async function streamExport(invoke, name, bytes, onProgress = () => {}) {
  const receipt = await invoke("begin_video_export", { name });
  if (receipt === null) return null;
  const sent = [];
  try {
    onProgress(0, bytes.length);
    for (const [start, end] of chunkRanges(bytes.length)) {
      if (sent.length === CHUNKS_IN_FLIGHT) await sent.shift().done;
      const done = invoke("append_video_export", { receipt, bytes: bytes.subarray(start, end) }).then(() =>
        onProgress(end, bytes.length),
      );
      // A chunk refused while others wait is reported once, by the loop or the drain below.
      done.catch(() => {});
      sent.push({ done });
    }
    while (sent.length > 0) await sent.shift().done;
    return await invoke("finish_video_export", { receipt });
  } catch (error) {
    // The chunks still on their way are answered before the export is dropped; a receipt already
    // gone (a failed chunk ends the export) is fine to abort.
    await Promise.allSettled(sent.map((chunk) => chunk.done));
    await invoke("abort_video_export", { receipt }).catch(() => {});
    throw error;
  }
}

// Saves a media result: streamed for videos and archives, in one command otherwise. Resolves with
// the saved path, or null when cancelled.
export function saveMedia(invoke, name, bytes, onProgress) {
  if (isStreamed(name)) return streamExport(invoke, name, bytes, onProgress);
  return invoke("save_media_result", { name, bytes });
}

// Saves text as a transcript; resolves true when saved, false when cancelled.
export function saveTranscript(invoke, name, text) {
  return invoke("save_transcript", { name, text: String(text) });
}

// A JSON document as UTF-8 bytes, indented for people.
export function jsonBytes(value) {
  return new TextEncoder().encode(`${JSON.stringify(value, null, 2)}\n`);
}
