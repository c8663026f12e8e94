// The platforms screen's pure helpers; run with `node --test`.

import assert from "node:assert/strict";
import { test } from "node:test";

import { boundsOf, failureText, newViewId, portalEntry } from "../../web/screens/platforms.js";

test("platform failures are put in words, with a detail when one came", () => {
  assert.match(failureText({ code: "company_unavailable" }), /company/);
  assert.match(failureText({ code: "reopen" }), /Open it again/);
  assert.equal(failureText({ code: "something_new" }), "The platform view failed (something_new).");
  assert.match(failureText({ code: "browser", detail: "x is not available in this build" }), /not available in this build$/);
  assert.equal(failureText("Invalid contract portal URL"), "Invalid contract portal URL");
  assert.equal(failureText(undefined), "The request failed.");
});

test("the view follows the area and is hidden while the screen is not shown", () => {
  const rect = { left: 10.5, top: 20, width: 300, height: 200 };
  assert.deepEqual(boundsOf(rect), { x: 10.5, y: 20, width: 300, height: 200 });
  assert.equal(boundsOf(rect, false), null);
  assert.equal(boundsOf(null), null);
});

test("the portal entry trims the address and keeps one origin a line", () => {
  assert.deepEqual(portalEntry("  https://portal.test/app ", "https://a.test\n\n  http://10.0.0.5:8080/ \n"), {
    schema_version: 1,
    kind: "web",
    url: "https://portal.test/app",
    auth_mode: "external",
    allowed_origins: ["https://a.test", "http://10.0.0.5:8080/"],
  });
  assert.deepEqual(portalEntry("https://p.test/", "").allowed_origins, []);
});

test("every open gets a view id of its own", () => {
  let n = 0;
  const fake = { randomUUID: () => `id-${++n}` };
  assert.equal(newViewId(fake), "id-1");
  assert.equal(newViewId(fake), "id-2");
  assert.match(newViewId(), /^[0-9a-f-]{36}$/);
});
