"use strict";

// The build step that joins the scripts: hosts arrive as data, never as code, and a source that
// would end the C++ raw string early is refused.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { spawnSync } = require("node:child_process");
const { makePage } = require("./harness.js");

const SOURCE = path.join(__dirname, "../../../src/browser/sync");

function join(source, hosts) {
  const output = fs.mkdtempSync(path.join(os.tmpdir(), "sync-join-"));
  const run = spawnSync("python3", [path.join(SOURCE, "join.py"), source, output].concat(hosts), { encoding: "utf8" });
  return { output, run };
}

test("a hostile host stays a text", () => {
  const hostile = 'evil"+alert(1)+"\\</script>\u2028x';
  const { output, run } = join(SOURCE, ["douyin.creator=" + hostile]);
  assert.equal(run.status, 0, run.stderr);
  const text = fs.readFileSync(path.join(output, "douyin.js"), "utf8");
  const hosts = JSON.parse(/^const HOSTS = (.*);$/m.exec(text)[1]);
  assert.deepEqual(hosts, { creator: hostile });
  const page = makePage("https://creator.example/creator-micro/data-center/operation");
  assert.deepEqual(JSON.parse(JSON.stringify(page.window.eval("(" + text + ")(7)"))), { status: "unsupported" });
  const inc = fs.readFileSync(path.join(output, "sync_scripts.inc"), "utf8");
  assert.equal((inc.match(/constexpr std::string_view script_/g) || []).length, 6);
  fs.rmSync(output, { recursive: true });
});

test("a source holding the raw-string delimiter is refused", () => {
  const source = fs.mkdtempSync(path.join(os.tmpdir(), "sync-source-"));
  for (const file of fs.readdirSync(SOURCE)) fs.copyFileSync(path.join(SOURCE, file), path.join(source, file));
  fs.appendFileSync(path.join(source, "taobao.js"), '\n// )tavrelin_js"\n');
  const { output, run } = join(source, []);
  assert.notEqual(run.status, 0);
  assert.match(run.stderr, /taobao/);
  assert.equal(fs.existsSync(path.join(output, "sync_scripts.inc")), false);
  fs.rmSync(source, { recursive: true });
  fs.rmSync(output, { recursive: true });
});
