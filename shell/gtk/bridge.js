// The page side of the command bridge: window.__TAVRELIN_SHELL__.
//
// The window shell injects this at document start, in the top frame only, and only on the
// application's own origins, calling it with the launch's bridge secret. Every message carries the
// secret first, then the command's name: {"secret":S,"cmd":N,"args":A} or {…,"bytes":"<base64>"};
// typed arrays (and ArrayBuffers) among the top-level members of A leave it and travel as base64
// in {…,"args":A',"byteArgs":{key:"<base64>"}}, so a large byte argument is never a JSON array;
// the native side refuses a message without it. The secret lives in this closure only, so neither
// the page's scripts nor its frames (which can post on the channel themselves) can read it.
// The native side answers every message with one JSON envelope text:
//   {"ok":true,"value":V}  {"ok":true,"bytes":"<base64>"}  {"ok":false,"error":E}
// invoke() resolves with V (or an ArrayBuffer of the bytes) and rejects with E exactly as sent.
((secret) => {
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
  const isArray = Array.isArray;
  const ownKeys = Object.keys;
  const assign = Object.assign;
  const PromiseCtor = Promise;
  const reportError = console.error.bind(console);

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

  function invoke(name, args = {}) {
    if (typeof name !== "string") return PromiseCtor.reject("the command name must be a string");
    let text;
    try {
      // Written by hand, never as an object handed to stringify: a page's Object.prototype.toJSON
      // would be called with that object, secret and all. Primitives are not offered to toJSON.
      const head = '{"secret":"' + secret + '","cmd":' + stringify(name);
      if (args instanceof ArrayBuffer) text = head + ',"bytes":"' + encodeBase64(new Uint8Array(args)) + '"}';
      else if (isView(args))
        text = head + ',"bytes":"' + encodeBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) + '"}';
      else {
        let plain = args === undefined ? {} : args;
        let byteArgs = "";
        if (plain !== null && typeof plain === "object" && !isArray(plain)) {
          let copy = null;
          for (const key of ownKeys(plain)) {
            const value = plain[key];
            let view = null;
            if (value instanceof ArrayBuffer) view = new Uint8Array(value);
            else if (isView(value)) view = new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
            if (view === null) continue;
            if (copy === null) copy = assign({}, plain);
            delete copy[key];
            byteArgs += (byteArgs ? "," : "") + stringify(key) + ':"' + encodeBase64(view) + '"';
          }
          if (copy !== null) plain = copy;
        }
        text = head + ',"args":' + stringify(plain) + (byteArgs ? ',"byteArgs":{' + byteArgs + "}" : "") + "}";
      }
    } catch (error) {
      return PromiseCtor.reject(String(error));
    }
    return send(text).then((reply) => {
      const envelope = parse(reply);
      if (envelope.ok) return Object.prototype.hasOwnProperty.call(envelope, "bytes") ? decodeBase64(envelope.bytes) : envelope.value;
      throw envelope.error;
    });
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
