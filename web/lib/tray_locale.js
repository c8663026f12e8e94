// The language chosen for the tray and menus in settings, kept in the page's storage. Only
// "zh-CN" and "en-US" are kept; anything else counts as no choice (the system's language).

const KEY = "tavrelin.trayLocale";
export const TRAY_LOCALES = ["zh-CN", "en-US"];

export function validTrayLocale(value) {
  return TRAY_LOCALES.includes(value) ? value : "";
}

export function storedTrayLocale(storage = globalThis.localStorage) {
  try {
    return validTrayLocale(storage?.getItem(KEY) ?? "");
  } catch {
    return "";
  }
}

export function storeTrayLocale(locale, storage = globalThis.localStorage) {
  try {
    if (validTrayLocale(locale)) storage?.setItem(KEY, locale);
    else storage?.removeItem(KEY);
  } catch {
    // Storage may be unavailable; the choice then lasts until the next start.
  }
}
