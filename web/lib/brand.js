// The brand as the page uses it: the policy record sent to set_desktop_brand, the brand shown in the
// title strip with its theme, and the logo normalised to an 8-bit RGBA PNG data URL, the only logo
// form the native side accepts.
//
// The record and PNG helpers touch no DOM and no globals, so `node --test` runs them.

export const LOGO_PREFIX = "data:image/png;base64,";
export const MAX_LOGO_SIDE = 512;
export const MODES = ["system", "light", "dark"];
// The longest name the native side takes, counted in Unicode characters (code points), not in the
// UTF-16 units of a string's length: "智" and an emoji are one character each.
export const MAX_NAME_CHARACTERS = 160;

// The number of characters of a name as the native side counts them.
export function nameLength(name) {
  let count = 0;
  for (const _ of name) count++;
  return count;
}

// The name cut to its first MAX_NAME_CHARACTERS characters (unchanged when it fits).
export function clippedName(name) {
  return nameLength(name) <= MAX_NAME_CHARACTERS ? name : Array.from(name).slice(0, MAX_NAME_CHARACTERS).join("");
}

// The counter beside the name field: "12 / 160 characters".
export function nameCounterText(name) {
  return `${nameLength(name)} / ${MAX_NAME_CHARACTERS} characters`;
}

// The policy record from the form's values; a theme only when one is chosen.
export function brandPolicy({ name, logoDataUrl = "", themed = false, color = "#3d6fd6", mode = "system" }) {
  const policy = { schema_version: 1, name, logo_data_url: logoDataUrl };
  if (themed) policy.theme = { color, mode };
  return policy;
}

// The form's values from a brand object ({enterprise, brand}) or null.
export function formValues(startupBrand) {
  const brand = startupBrand?.brand ?? {};
  const theme = brand.theme ?? null;
  return {
    name: typeof brand.name === "string" ? brand.name : "",
    logoDataUrl: typeof brand.logo_data_url === "string" ? brand.logo_data_url : "",
    themed: theme !== null,
    color: typeof theme?.color === "string" ? theme.color : "#3d6fd6",
    mode: MODES.includes(theme?.mode) ? theme.mode : "system",
  };
}

// The size a w x h image is drawn at so that neither side exceeds `max`, keeping its shape.
export function fittedSize(width, height, max = MAX_LOGO_SIDE) {
  const scale = Math.min(1, max / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

// ---- an 8-bit RGBA PNG writer ----

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

export function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) crc = CRC_TABLE[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

function adler32(bytes) {
  let a = 1;
  let b = 0;
  for (let i = 0; i < bytes.length; ) {
    const end = Math.min(i + 5552, bytes.length);
    for (; i < end; i++) {
      a += bytes[i];
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return ((b << 16) | a) >>> 0;
}

// A zlib stream of `data` in stored (uncompressed) blocks: always available, and the native side
// decodes it like any other.
export function storedZlib(data) {
  const blocks = Math.max(1, Math.ceil(data.length / 65535));
  const out = new Uint8Array(2 + data.length + blocks * 5 + 4);
  out[0] = 0x78;
  out[1] = 0x01;
  let at = 2;
  for (let block = 0; block < blocks; block++) {
    const start = block * 65535;
    const length = Math.min(65535, data.length - start);
    out[at++] = block === blocks - 1 ? 1 : 0;
    out[at++] = length & 0xff;
    out[at++] = length >>> 8;
    out[at++] = ~length & 0xff;
    out[at++] = (~length >>> 8) & 0xff;
    out.set(data.subarray(start, start + length), at);
    at += length;
  }
  new DataView(out.buffer).setUint32(at, adler32(data));
  return out;
}

// A zlib stream of `data`, compressed where the platform has a compressor.
async function zlib(data) {
  if (typeof CompressionStream !== "function") return storedZlib(data);
  try {
    const stream = new Blob([data]).stream().pipeThrough(new CompressionStream("deflate"));
    return new Uint8Array(await new Response(stream).arrayBuffer());
  } catch {
    return storedZlib(data);
  }
}

function chunk(type, data) {
  const out = new Uint8Array(12 + data.length);
  const view = new DataView(out.buffer);
  view.setUint32(0, data.length);
  for (let i = 0; i < 4; i++) out[4 + i] = type.charCodeAt(i);
  out.set(data, 8);
  view.setUint32(8 + data.length, crc32(out.subarray(4, 8 + data.length)));
  return out;
}

// The PNG file of straight-alpha RGBA pixels (rows top to bottom): colour type 6, 8 bits, no filter.
export async function encodeRgbaPng(width, height, rgba) {
  if (!(width > 0 && height > 0) || rgba.length !== width * height * 4) throw new Error("the pixels do not fill the image");
  const header = new Uint8Array(13);
  const view = new DataView(header.buffer);
  view.setUint32(0, width);
  view.setUint32(4, height);
  header.set([8, 6, 0, 0, 0], 8);
  const raw = new Uint8Array(height * (1 + width * 4));
  for (let y = 0; y < height; y++) raw.set(rgba.subarray(y * width * 4, (y + 1) * width * 4), y * (1 + width * 4) + 1);
  const parts = [
    new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", await zlib(raw)),
    chunk("IEND", new Uint8Array(0)),
  ];
  const file = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    file.set(part, at);
    at += part.length;
  }
  return file;
}

export function base64(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

export async function pngDataUrl(width, height, rgba) {
  return LOGO_PREFIX + base64(await encodeRgbaPng(width, height, rgba));
}

// ---- in the page ----

// Any image file the engine can show, drawn at most 512 pixels a side and written as RGBA PNG.
export async function normalisedLogo(file) {
  const source = await new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(new Error("The logo file could not be read."));
    reader.readAsDataURL(file);
  });
  const image = await new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error("The logo file is not an image this window can show."));
    img.src = source;
  });
  const { width, height } = fittedSize(image.naturalWidth, image.naturalHeight);
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d");
  context.drawImage(image, 0, 0, width, height);
  const pixels = context.getImageData(0, 0, width, height).data;
  return pngDataUrl(width, height, new Uint8Array(pixels.buffer, pixels.byteOffset, pixels.length));
}

// Shows a brand object ({enterprise, brand}) or null in the title strip, and its theme on the page:
// the accent colour, and light or dark unless the theme follows the system.
export function applyBrand(startupBrand, root = document) {
  const brand = startupBrand?.brand ?? null;
  const name = typeof brand?.name === "string" && brand.name.trim() !== "" ? brand.name : "Halvesta智能助手";
  const nameNode = root.getElementById("brand-name");
  if (nameNode) nameNode.textContent = name;
  const logo = root.getElementById("brand-logo");
  if (logo) {
    const url = typeof brand?.logo_data_url === "string" && brand.logo_data_url.startsWith(LOGO_PREFIX) ? brand.logo_data_url : "";
    if (url) logo.src = url;
    else logo.removeAttribute("src");
    logo.hidden = !url;
  }
  const html = root.documentElement;
  const theme = brand?.theme ?? null;
  if (theme && /^#[0-9a-fA-F]{6}$/.test(theme.color)) html.style.setProperty("--accent", theme.color);
  else html.style.removeProperty("--accent");
  if (theme && (theme.mode === "light" || theme.mode === "dark")) html.dataset.theme = theme.mode;
  else delete html.dataset.theme;
}
