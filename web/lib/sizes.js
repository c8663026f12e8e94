// Byte sizes in words, the one way the interface shows them: decimal units as the desktop's own file
// manager counts them (1 kB = 1,000 bytes, 1 MB = 1,000,000 bytes), one decimal from a kilobyte up.
//
//   sizeText(999)        // "999 bytes"
//   sizeText(147964211)  // "148.0 MB"

const UNITS = ["kB", "MB", "GB", "TB"];

// The size of `bytes` (a number of bytes), or "" for anything that is not a count.
export function sizeText(bytes) {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "";
  const whole = Math.floor(bytes);
  if (whole < 1000) return whole === 1 ? "1 byte" : `${whole} bytes`;
  let value = whole / 1000;
  let unit = 0;
  // 999,950 bytes reads "1.0 MB", not "1000.0 kB".
  while (value >= 999.95 && unit < UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${value.toFixed(1)} ${UNITS[unit]}`;
}
