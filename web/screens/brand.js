// The brand screen: the product name, the logo (any image file, normalised in the page to a PNG of
// at most 512 pixels a side), an optional colour theme, and save or clear. The native side checks
// the brand and shows it on the window, tray and menus; a refusal is shown here as it was sent.
// A saved brand is applied to this page at once and is the start-up brand of the next launch.

import { available, errorText, invoke } from "../lib/bridge.js";
import { applyBrand, brandPolicy, clippedName, formValues, nameCounterText, normalisedLogo } from "../lib/brand.js";
import { busyGuard, performer, statusLine } from "../lib/busy.js";
import { byId } from "../lib/dom.js";
import { startupBrand } from "../lib/globals.js";

// The brand this page shows now: the start-up brand, then whatever was saved or cleared here.
let current = null;
let logoDataUrl = "";
// A save or clear runs: the form's actions wait for it.
const busy = busyGuard(() => ["save", "clear", "logo-file"].map(field));
const say = statusLine(() => field("status"));
const perform = performer(busy, say);

function field(id) {
  return byId(`brandform-${id}`);
}

function showLogo(url) {
  logoDataUrl = url;
  const preview = field("logo-preview");
  if (url) preview.src = url;
  else preview.removeAttribute("src");
  preview.hidden = !url;
  field("logo-remove").disabled = !url;
}

// Keeps the name within the native limit as it is typed or pasted (the field's maxlength counts
// UTF-16 units, so it only stops a huge paste) and shows how much of the limit is used.
function syncName() {
  const input = field("name");
  const clipped = clippedName(input.value);
  if (clipped !== input.value) input.value = clipped;
  field("name-count").textContent = nameCounterText(input.value);
}

function fill(brand) {
  const values = formValues(brand);
  field("name").value = values.name;
  syncName();
  field("themed").checked = values.themed;
  field("color").value = values.color.toLowerCase();
  field("mode").value = values.mode;
  field("logo-file").value = "";
  showLogo(values.logoDataUrl);
  syncTheme();
}

function syncTheme() {
  const themed = field("themed").checked;
  field("color").disabled = !themed;
  field("mode").disabled = !themed;
}

// The enterprise service the brand belongs to: the one of the brand in force.
function enterprise() {
  return current?.enterprise ?? startupBrand()?.enterprise ?? "";
}

async function pickLogo() {
  const file = field("logo-file").files?.[0];
  if (!file) return;
  say("Reading the logo…");
  try {
    showLogo(await normalisedLogo(file));
    say("");
  } catch (error) {
    say(errorText(error?.message ?? error), "error");
  }
}

function send(brand, done) {
  return perform(async () => {
    say("Saving…");
    const target = enterprise();
    await invoke("set_desktop_brand", { enterprise: target, brand });
    current = brand ? { enterprise: target.replace(/\/+$/, ""), brand } : null;
    applyBrand(current);
    if (!brand) fill(null);
    say(done, "done");
  });
}

function save(event) {
  event.preventDefault();
  const brand = brandPolicy({
    name: field("name").value,
    logoDataUrl,
    themed: field("themed").checked,
    color: field("color").value,
    mode: field("mode").value,
  });
  send(brand, "Saved. The window, tray and menus show this brand.");
}

export const screen = {
  name: "brand",
  mount() {
    current = startupBrand() ?? null;
    field("form").addEventListener("submit", save);
    field("clear").addEventListener("click", () => send(null, "Cleared. The default name is shown until the next start."));
    field("logo-file").addEventListener("change", pickLogo);
    field("logo-remove").addEventListener("click", () => showLogo(""));
    field("themed").addEventListener("change", syncTheme);
    field("name").addEventListener("input", syncName);
    fill(current);
    field("form").dataset.ready = "true";
    if (!available()) {
      busy.hold();
      say("Brand changes need the application window.", "error");
    }
  },
};
