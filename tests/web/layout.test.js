// Rules of the web folder's layout, read from the sources; run with `node --test`.
//   - Only lib/bridge.js reads the bridge and only lib/globals.js the start-up globals.
//   - No module outside dev/ imports dev/ statically: the program's catalogue has no dev/, so such
//     an import would stop the whole page from loading there.
//   - Every text field of the page has the one field style of app.css.
//   - screens/ holds the routed screens only (each module answers a `screen`); the parts screens
//     hold or share are in panels/.

import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const WEB = fileURLToPath(new URL("../../web/", import.meta.url));

function modules(folder = WEB) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return modules(path);
    return entry.name.endsWith(".js") ? [relative(WEB, path).split("\\").join("/")] : [];
  });
}

// The code of a module without its comments and the contents of its string literals, so that
// messages and explanations that name a global do not count as reading it.
function code(name) {
  return readFileSync(join(WEB, name), "utf8")
    .replace(/\/\*[\s\S]*?\*\//g, "")
    .replace(/\/\/.*$/gm, "")
    .replace(/(["'`])(?:\\.|(?!\1)[^\\\n])*\1/g, '""');
}

test("the web folder's modules are found", () => {
  const names = modules();
  for (const name of ["app.js", "lib/bridge.js", "lib/globals.js", "lib/router.js", "lib/dom.js", "dev/selftest.js"]) {
    assert.ok(names.includes(name), name);
  }
});

test("only lib/bridge.js reads the bridge and only lib/globals.js reads the start-up globals", () => {
  const readers = (pattern) => modules().filter((name) => pattern.test(code(name)));
  assert.deepEqual(readers(/__TAVRELIN_SHELL__/), ["lib/bridge.js"]);
  assert.deepEqual(readers(/\b(?:window|globalThis|self)\s*(?:\[|\.\s*__TAVRELIN_(?!SHELL__))/), ["lib/globals.js"]);
});

test("only the frame loads dev/, and only by a dynamic import", () => {
  const importsDev = /(?:\bfrom\s*|\bimport\s*)(["'])[^"']*\bdev\//;
  const raw = (name) => readFileSync(join(WEB, name), "utf8");
  assert.deepEqual(modules().filter((name) => !name.startsWith("dev/") && importsDev.test(raw(name))), []);
  assert.match(raw("app.js"), /\bimport\(\s*"\.\/dev\/selftest\.js"\s*\)/);
});

test("every text field and list of choices of the page carries the one field style", () => {
  const html = readFileSync(join(WEB, "index.html"), "utf8");
  const fields = html.match(/<textarea\b[^>]*>|<input\b[^>]*\btype="text"[^>]*>|<select\b[^>]*\bfield\b[^>]*>/g) ?? [];
  assert.ok(fields.length >= 8, `the page's text fields are found (${fields.length})`);
  const unstyled = fields.filter((tag) => !/\bclass="(?:[^"]*\s)?field(?:\s[^"]*)?"/.test(tag));
  assert.deepEqual(unstyled, []);
});

test("screens/ holds the routed screens and panels/ the parts they hold", () => {
  const answersScreen = (name) => /\bexport\s+const\s+screen\b/.test(code(name));
  const inFolder = (folder) => modules().filter((name) => name.startsWith(`${folder}/`));
  assert.ok(inFolder("screens").length >= 9 && inFolder("panels").length >= 3, "the folders' modules are found");
  assert.deepEqual(inFolder("screens").filter((name) => !answersScreen(name)), [], "modules of screens/ that are no screen");
  assert.deepEqual(inFolder("panels").filter(answersScreen), [], "modules of panels/ that are a screen");
});
