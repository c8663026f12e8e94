// The page side of the command bridge: window.__TAVRELIN_SHELL__.
//
// The window shell injects this at document start, in the top frame only, and only on the
// application's own origins, calling it with the launch's bridge secret, the application's scheme
// and the names of the commands asked on the byte path even without byte arguments (those that may
// answer bytes, and those whose answers can be large). Every message carries the secret first,
// then the command's name: {"secret":S,"cmd":N,"args":A} or {…,"bytes":"<base64>"}; typed arrays
// (and ArrayBuffers) among the top-level members of A travel as base64 in
// {…,"args":A',"byteArgs":{key:"<base64>"}}; the native side refuses a message without the secret.
// The secret lives in this closure only, so neither the page's scripts nor its frames (which can
// post on the channel themselves) can read it.
// The native side answers every message with one JSON envelope text:
//   {"ok":true,"value":V}  {"ok":true,"bytes":"<base64>"}  {"ok":false,"error":E}
// invoke() resolves with V (or an ArrayBuffer of the bytes) and rejects with E exactly as sent.
//
// On the application's scheme, a command with byte arguments, or one of those named, goes
// on the byte path instead: a POST to the scheme's "/.bridge", the secret in a header, the body
// the head {"cmd":N,"args":A',"byteArgs":[[key,length],…]} (or {"cmd":N,"bytes":length}) and then
// the bytes as they are. Its answer is the envelope, or the bytes themselves followed by the
// outcome envelope and that envelope's length in 4 bytes. A long reply comes in pieces, each
// asked for (header X-Tavrelin-More) once the one before was read and copied into one buffer of
// the announced size (header X-Tavrelin-Size), so the page holds the bytes about once. A body
// longer than the native side takes (maxBody) is refused here, before it is handed over at all.
((secret, scheme, bytePathCommands, maxBody) => {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__TAVRELIN_SHELL__")) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tavrelin;
  if (!channel) return;

  // Taken now, before any page script could replace them.
  const send = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const toBinary = window.btoa.bind(window);
  const fromBinary = window.atob.bind(window);
  const fromCharCode = String.fromCharCode;
  const isView = ArrayBuffer.isView;
  const transfer = ArrayBuffer.prototype.transfer;
  const isArray = Array.isArray;
  const ownKeys = Object.keys;
  const assign = Object.assign;
  const PromiseCtor = Promise;
  const reportError = console.error.bind(console);
  const post = window.fetch.bind(window);
  const encodeText = TextEncoder.prototype.encode.bind(new TextEncoder());
  const decodeText = TextDecoder.prototype.decode.bind(new TextDecoder());
  const Bytes = Uint8Array;
  const createObject = Object.create;
  const toNumber = Number;
  const byteUrl = window.location.protocol === scheme + ":" ? scheme + "://localhost/.bridge" : null;
  const onBytePath = new Set(bytePathCommands);

  function encodeBase64(bytes) {
    let binary = "";
    for (let at = 0; at < bytes.length; at += 0x8000)
      binary += fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
    return toBinary(binary);
  }

  function decodeBase64(text) {
    const binary = fromBinary(text);
    const bytes = new Uint8Array(binary.length);
    for (let at = 0; at < binary.length; at += 1) bytes[at] = binary.charCodeAt(at);
    return bytes.buffer;
  }

  function bytesOf(value) {
    if (value instanceof ArrayBuffer) return new Bytes(value);
    if (isView(value)) return new Bytes(value.buffer, value.byteOffset, value.byteLength);
    return null;
  }

  function settle(envelope) {
    if (!envelope.ok) throw envelope.error;
    return Object.prototype.hasOwnProperty.call(envelope, "bytes") ? decodeBase64(envelope.bytes) : envelope.value;
  }

  // A byte reply: the bytes, then the outcome envelope, then its length (4 bytes).
  async function readBytes(response) {
    const sizeText = response.headers.get("X-Tavrelin-Size");
    const size = sizeText === null ? -1 : toNumber(sizeText);
    let data = new Bytes(size >= 0 ? size : 1 << 20);
    let filled = 0;
    const rest = [];  // what follows the announced size: the outcome
    let restLength = 0;
    // Copies `chunk` into place; true when nothing keeps a view of it.
    const add = (chunk) => {
      if (size >= 0) {
        const fits = Math.min(chunk.length, size - filled);
        if (fits > 0) {
          data.set(fits === chunk.length ? chunk : chunk.subarray(0, fits), filled);
          filled += fits;
        }
        if (fits < chunk.length) {
          rest.push(chunk.subarray(fits));
          restLength += chunk.length - fits;
          return false;
        }
        return true;
      }
      if (filled + chunk.length > data.length) {
        let capacity = data.length * 2;
        while (capacity < filled + chunk.length) capacity *= 2;
        const grown = new Bytes(capacity);
        grown.set(data.subarray(0, filled));
        data = grown;
      }
      data.set(chunk, filled);
      filled += chunk.length;
      return true;
    };
    // A piece once copied is let go at once: left to the collector, the pieces of a long reply
    // pile up to about its size beside it, as the collector paces itself by the live bytes.
    const addPiece = (piece) => {
      if (add(new Bytes(piece)) && transfer) transfer.call(piece, 0);
    };
    let more = response.headers.get("X-Tavrelin-More");
    addPiece(await response.arrayBuffer());
    while (more !== null) {
      // The next piece of a long reply, asked for once this one is read.
      const headers = createObject(null);
      headers["X-Tavrelin-Secret"] = secret;
      headers["X-Tavrelin-More"] = more;
      const init = createObject(null);
      init.method = "POST";
      init.headers = headers;
      init.cache = "no-store";
      const next = await post(byteUrl, init);
      if (!(next.headers.get("Content-Type") || "").startsWith("application/octet-stream"))
        return settle(parse(await next.text()));
      more = next.headers.get("X-Tavrelin-More");
      addPiece(await next.arrayBuffer());
    }
    const total = filled + restLength;
    const byteAt = (at) => {
      if (at < filled) return data[at];
      let offset = at - filled;
      for (const chunk of rest) {
        if (offset < chunk.length) return chunk[offset];
        offset -= chunk.length;
      }
      return 0;
    };
    if (total < 4) throw "malformed bridge reply";
    let length = 0;
    for (let at = total - 4; at < total; at += 1) length = length * 256 + byteAt(at);
    const end = total - 4 - length;
    if (end < 0) throw "malformed bridge reply";
    const outcome = new Bytes(length);
    for (let at = 0; at < length; at += 1) outcome[at] = byteAt(end + at);
    const envelope = parse(decodeText(outcome));
    if (!envelope.ok) throw envelope.error;
    if (end === data.length) return data.buffer;
    return data.buffer.slice(0, end);
  }

  function readReply(response) {
    const type = response.headers.get("Content-Type") || "";
    if (type.startsWith("application/octet-stream")) return readBytes(response);
    return response.text().then((text) => settle(parse(text)));
  }

  // The byte path: `views` are [key, bytes] pairs, or `whole` the arguments as bytes.
  function sendBytes(name, plain, views, whole) {
    let headText = '{"cmd":' + stringify(name);
    if (whole !== null) headText += ',"bytes":' + whole.byteLength + "}";
    else {
      headText += ',"args":' + stringify(plain) + ',"byteArgs":[';
      for (let at = 0; at < views.length; at += 1)
        headText += (at ? "," : "") + "[" + stringify(views[at][0]) + "," + views[at][1].byteLength + "]";
      headText += "]}";
    }
    const head = encodeText(headText);
    const parts = whole !== null ? [whole] : views.map((pair) => pair[1]);
    let total = head.length;
    for (const part of parts) total += part.byteLength;
    if (total > maxBody) return PromiseCtor.reject("malformed bridge message");
    const body = new Bytes(total);
    body.set(head, 0);
    let at = head.length;
    for (const part of parts) {
      body.set(part, at);
      at += part.byteLength;
    }
    // Objects without a prototype: nothing the page defines on Object.prototype sees the secret.
    const headers = createObject(null);
    headers["X-Tavrelin-Secret"] = secret;
    headers["X-Tavrelin-Head"] = String(head.length);
    headers["X-Tavrelin-Length"] = String(total);
    const init = createObject(null);
    init.method = "POST";
    init.body = body;
    init.headers = headers;
    init.cache = "no-store";
    return post(byteUrl, init).then(readReply);
  }

  function invoke(name, args = {}) {
    if (typeof name !== "string") return PromiseCtor.reject("the command name must be a string");
    let text;
    try {
      const whole = bytesOf(args);
      let plain = args === undefined ? {} : args;
      const views = [];
      if (whole === null && plain !== null && typeof plain === "object" && !isArray(plain)) {
        let copy = null;
        for (const key of ownKeys(plain)) {
          const view = bytesOf(plain[key]);
          if (view === null) continue;
          if (copy === null) copy = assign({}, plain);
          delete copy[key];
          views.push([key, view]);
        }
        if (copy !== null) plain = copy;
      }
      const hasBytes = whole !== null || views.length > 0;
      if (byteUrl !== null && !name.startsWith("plugin:") && (hasBytes || onBytePath.has(name)))
        return sendBytes(name, plain, views, whole);
      // Written by hand, never as an object handed to stringify: a page's Object.prototype.toJSON
      // would be called with that object, secret and all. Primitives are not offered to toJSON.
      const head = '{"secret":"' + secret + '","cmd":' + stringify(name);
      if (whole !== null) text = head + ',"bytes":"' + encodeBase64(whole) + '"}';
      else {
        let byteArgs = "";
        for (const [key, view] of views)
          byteArgs += (byteArgs ? "," : "") + stringify(key) + ':"' + encodeBase64(view) + '"';
        text = head + ',"args":' + stringify(plain) + (byteArgs ? ',"byteArgs":{' + byteArgs + "}" : "") + "}";
      }
    } catch (error) {
      return PromiseCtor.reject(String(error));
    }
    return send(text).then((reply) => settle(parse(reply)));
  }

  // Listeners of this page: id -> {event, handler}. The native side only learns the ids.
  const listeners = new Map();
  let nextListenerId = 1;

  function listen(event, handler) {
    if (typeof event !== "string") return PromiseCtor.reject("the event name must be a string");
    if (typeof handler !== "function") return PromiseCtor.reject("the handler must be a function");
    const id = nextListenerId++;
    listeners.set(id, { event, handler });
    return invoke("plugin:event|listen", { event, handler: id }).then(
      () => () => {
        if (!listeners.delete(id)) return;
        invoke("plugin:event|unlisten", { event, eventId: id }).catch(reportError);
      },
      (error) => {
        listeners.delete(id);
        throw error;
      },
    );
  }

  // Called by the native side with the event name and the payload as JSON text.
  function deliver(event, payloadText) {
    const payload = parse(payloadText);
    for (const [id, listener] of listeners) {
      if (listener.event !== event) continue;
      try {
        listener.handler({ event, id, payload });
      } catch (error) {
        reportError(error);
      }
    }
  }

  const fixed = { writable: false, enumerable: false, configurable: false };
  Object.defineProperty(window, "__TAVRELIN_SHELL__", { ...fixed, value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, "__TAVRELIN_SHELL_EVENT__", { ...fixed, value: Object.freeze(deliver) });
})
