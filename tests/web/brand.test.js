// The brand screen's record, the page's PNG writer and the tray language choice; run with `node --test`.

import assert from "node:assert/strict";
import { test } from "node:test";
import { inflateSync } from "node:zlib";

import {
  applyBrand,
  brandPolicy,
  clippedName,
  crc32,
  encodeRgbaPng,
  fittedSize,
  formValues,
  MAX_NAME_CHARACTERS,
  nameCounterText,
  nameLength,
  pngDataUrl,
  storedZlib,
} from "../../web/lib/brand.js";
import { readFileSync } from "node:fs";
import { storedTrayLocale, storeTrayLocale, validTrayLocale } from "../../web/lib/tray_locale.js";

test("the policy record has a theme only when one is chosen", () => {
  assert.deepEqual(brandPolicy({ name: "Acme", logoDataUrl: "" }), { schema_version: 1, name: "Acme", logo_data_url: "" });
  assert.deepEqual(brandPolicy({ name: "Acme", themed: true, color: "#112233", mode: "dark" }), {
    schema_version: 1,
    name: "Acme",
    logo_data_url: "",
    theme: { color: "#112233", mode: "dark" },
  });
  // The key order is the one the native writer keeps.
  assert.deepEqual(Object.keys(brandPolicy({ name: "x", themed: true })), ["schema_version", "name", "logo_data_url", "theme"]);
});

test("the form takes a brand object apart, and null or odd values give the defaults", () => {
  assert.deepEqual(formValues({ enterprise: "e", brand: { name: "品牌", logo_data_url: "data:image/png;base64,AA", theme: { color: "#ABCDEF", mode: "light" } } }), {
    name: "品牌",
    logoDataUrl: "data:image/png;base64,AA",
    themed: true,
    color: "#ABCDEF",
    mode: "light",
  });
  assert.deepEqual(formValues(null), { name: "", logoDataUrl: "", themed: false, color: "#3d6fd6", mode: "system" });
  assert.equal(formValues({ brand: { name: 3, theme: { mode: "Dark" } } }).mode, "system");
});

test("the name is counted and cut in characters, as the native side counts them", () => {
  const cases = [
    // [label, typed, kept, counter]
    ["empty", "", "", "0 / 160 characters"],
    ["ASCII", "Acme", "Acme", "4 / 160 characters"],
    ["160 CJK characters", "智".repeat(160), "智".repeat(160), "160 / 160 characters"],
    ["161 CJK characters", "智".repeat(161), "智".repeat(160), "160 / 160 characters"],
    // An emoji is two UTF-16 units and one character: 160 of them fit.
    ["160 emoji", "😀".repeat(160), "😀".repeat(160), "160 / 160 characters"],
    ["400 letters", "a".repeat(400), "a".repeat(160), "160 / 160 characters"],
    ["cut after an emoji, never inside one", "a".repeat(159) + "😀😀", "a".repeat(159) + "😀", "160 / 160 characters"],
  ];
  for (const [label, typed, kept, counter] of cases) {
    assert.equal(clippedName(typed), kept, label);
    assert.equal(nameCounterText(clippedName(typed)), counter, label);
    assert.ok(nameLength(clippedName(typed)) <= MAX_NAME_CHARACTERS, label);
  }
});

test("the name field's own limit never stops a name the native side takes", () => {
  const page = readFileSync(new URL("../../web/index.html", import.meta.url), "utf8");
  const input = page.match(/<input id="brandform-name"[^>]*>/)?.[0] ?? "";
  const maxlength = Number(input.match(/maxlength="(\d+)"/)?.[1]);
  // maxlength counts UTF-16 units: 160 characters of two units each must still fit.
  assert.ok(maxlength >= "😀".repeat(MAX_NAME_CHARACTERS).length, `maxlength ${maxlength}`);
  // The counter is the field's description and starts at the limit's text.
  assert.match(input, /aria-describedby="brandform-name-count"/);
  assert.match(page, /<span id="brandform-name-count"[^>]*>0 \/ 160 characters<\/span>/);
});

test("a logo is drawn at most 512 pixels a side, keeping its shape", () => {
  assert.deepEqual(fittedSize(394, 352), { width: 394, height: 352 });
  assert.deepEqual(fittedSize(1024, 512), { width: 512, height: 256 });
  assert.deepEqual(fittedSize(5000, 1), { width: 512, height: 1 });
  assert.deepEqual(fittedSize(700, 700), { width: 512, height: 512 });
});

// The chunks of a PNG file: [{type, data}], each CRC checked.
function chunks(file) {
  assert.deepEqual([...file.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const view = new DataView(file.buffer, file.byteOffset, file.byteLength);
  const out = [];
  for (let at = 8; at < file.length; ) {
    const length = view.getUint32(at);
    const type = String.fromCharCode(...file.subarray(at + 4, at + 8));
    const data = file.subarray(at + 8, at + 8 + length);
    assert.equal(view.getUint32(at + 8 + length), crc32(file.subarray(at + 4, at + 8 + length)), `CRC of ${type}`);
    out.push({ type, data });
    at += 12 + length;
  }
  return out;
}

test("the CRC is the PNG one", () => {
  assert.equal(crc32(new TextEncoder().encode("IEND")), 0xae426082);
  assert.equal(crc32(new TextEncoder().encode("123456789")), 0xcbf43926);
});

test("the PNG writer makes an 8-bit RGBA file whose pixels read back exactly", async () => {
  const width = 3;
  const height = 2;
  const rgba = Uint8Array.from({ length: width * height * 4 }, (_, i) => (i * 37) & 0xff);
  const file = await encodeRgbaPng(width, height, rgba);
  const parts = chunks(file);
  assert.deepEqual(parts.map((part) => part.type), ["IHDR", "IDAT", "IEND"]);
  const header = new DataView(parts[0].data.buffer, parts[0].data.byteOffset, 13);
  assert.equal(header.getUint32(0), 3);
  assert.equal(header.getUint32(4), 2);
  assert.deepEqual([...parts[0].data.subarray(8)], [8, 6, 0, 0, 0]);
  const raw = inflateSync(parts[1].data);
  for (let y = 0; y < height; y++) {
    assert.equal(raw[y * (1 + width * 4)], 0, "no filter");
    assert.deepEqual([...raw.subarray(y * (1 + width * 4) + 1, (y + 1) * (1 + width * 4))], [...rgba.subarray(y * width * 4, (y + 1) * width * 4)]);
  }
  await assert.rejects(encodeRgbaPng(2, 2, new Uint8Array(3)));
  const url = await pngDataUrl(1, 1, new Uint8Array([1, 2, 3, 4]));
  assert.ok(url.startsWith("data:image/png;base64,iVBORw0KGgo"));
});

test("stored zlib blocks hold any length, across the 65,535-byte block limit", () => {
  for (const length of [0, 1, 65535, 65536, 200000]) {
    const data = Uint8Array.from({ length }, (_, i) => (i * 7) & 0xff);
    assert.deepEqual(inflateSync(storedZlib(data)), Buffer.from(data), `length ${length}`);
  }
});

// A stand-in for the document: the title strip's two nodes and the root element.
function fakeDocument() {
  const nodes = {
    "brand-name": { textContent: "" },
    "brand-logo": { hidden: true, src: "", removeAttribute(name) { delete this[name]; } },
  };
  const properties = new Map();
  const html = {
    dataset: {},
    style: { setProperty: (key, value) => properties.set(key, value), removeProperty: (key) => properties.delete(key) },
  };
  return { nodes, properties, html, root: { getElementById: (id) => nodes[id] ?? null, documentElement: html } };
}

test("applying a brand shows its name, logo and theme, and null brings the defaults back", () => {
  const page = fakeDocument();
  applyBrand({ enterprise: "e", brand: { name: "Acme", logo_data_url: "data:image/png;base64,AAAA", theme: { color: "#112233", mode: "dark" } } }, page.root);
  assert.equal(page.nodes["brand-name"].textContent, "Acme");
  assert.equal(page.nodes["brand-logo"].src, "data:image/png;base64,AAAA");
  assert.equal(page.nodes["brand-logo"].hidden, false);
  assert.equal(page.properties.get("--accent"), "#112233");
  assert.equal(page.html.dataset.theme, "dark");

  applyBrand({ brand: { name: "Acme", logo_data_url: "data:text/html,x", theme: { color: "red", mode: "system" } } }, page.root);
  assert.equal(page.nodes["brand-logo"].hidden, true);
  assert.equal(page.properties.has("--accent"), false);
  assert.equal(page.html.dataset.theme, undefined);

  applyBrand(null, page.root);
  assert.equal(page.nodes["brand-name"].textContent, "Halvesta智能助手");
});

test("only the two tray languages are kept", () => {
  const store = new Map();
  const storage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v), removeItem: (k) => store.delete(k) };
  assert.equal(storedTrayLocale(storage), "");
  storeTrayLocale("zh-CN", storage);
  assert.equal(storedTrayLocale(storage), "zh-CN");
  storeTrayLocale("zh-cn", storage);
  assert.equal(storedTrayLocale(storage), "");
  store.set("tavrelin.trayLocale", "en-GB");
  assert.equal(storedTrayLocale(storage), "");
  assert.equal(validTrayLocale("en-US"), "en-US");
  assert.equal(storedTrayLocale({ getItem() { throw new Error("denied"); } }), "");
});

test("every id in the page is used once", async () => {
  const { readFile } = await import("node:fs/promises");
  const html = await readFile(new URL("../../web/index.html", import.meta.url), "utf8");
  const ids = [...html.matchAll(/\sid="([^"]+)"/g)].map((match) => match[1]);
  const repeated = ids.filter((id, index) => ids.indexOf(id) !== index);
  assert.deepEqual(repeated, []);
});
