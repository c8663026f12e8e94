// The interface's one byte-size formatter; run with `node --test`.

import assert from "node:assert/strict";
import { test } from "node:test";

import { sizeText } from "../../web/lib/sizes.js";

test("sizes are decimal units with one decimal from a kilobyte up", () => {
  const cases = [
    [0, "0 bytes"],
    [1, "1 byte"],
    [999, "999 bytes"],
    [1000, "1.0 kB"],
    [1536, "1.5 kB"],
    [999_949, "999.9 kB"],
    [999_950, "1.0 MB"],
    [10 * 1024 * 1024, "10.5 MB"],
    [147_964_211, "148.0 MB"],
    [3 * 1024 * 1024 * 1024, "3.2 GB"],
    [20_479_981, "20.5 MB"],
    [2.5e15, "2500.0 TB"],
  ];
  for (const [bytes, text] of cases) assert.equal(sizeText(bytes), text, String(bytes));
});

test("what is not a count of bytes has no size", () => {
  for (const value of [-1, Number.NaN, Infinity, "12", null, undefined]) assert.equal(sizeText(value), "", String(value));
});
