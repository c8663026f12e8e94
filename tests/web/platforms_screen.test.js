// The platforms screen's pure helpers; run with `node --test`.

import assert from "node:assert/strict";
import { test } from "node:test";

import {
  boundsOf,
  capturedView,
  failureText,
  newViewId,
  syncGoesOn,
  syncStateText,
} from "../../web/screens/platforms.js";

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

test("every open gets a view id of its own", () => {
  let n = 0;
  const fake = { randomUUID: () => `id-${++n}` };
  assert.equal(newViewId(fake), "id-1");
  assert.equal(newViewId(fake), "id-2");
  assert.match(newViewId(), /^[0-9a-f-]{36}$/);
});

test("a running synchronisation is asked again while it reads or waits for a sign-in", () => {
  assert.equal(syncGoesOn({ ok: true, sync: "running" }), true);
  assert.equal(syncGoesOn({ ok: true, sync: "login" }), true);
  assert.equal(syncGoesOn({ ok: true, sync: "ready" }), false);
  assert.equal(syncGoesOn({ ok: true, action: "capture" }), false);
  assert.equal(syncGoesOn(null), false);
  assert.match(syncStateText({ ok: true, sync: "running" }), /Synchronising/);
  assert.match(syncStateText({ ok: true, sync: "login" }), /Sign in/);
  assert.equal(syncStateText({ ok: true, sync: "other" }), "Synchronisation: other.");
  assert.equal(syncStateText({ ok: true, captures: [] }), null);
  assert.match(failureText({ code: "sync_failed", detail: "works/format-cursor//-1" }), /works\/format-cursor\/\/-1$/);
});

test("the kept captures become the period, the metric lines and the tables", () => {
  const view = capturedView({
    ok: true,
    captures: [
      {
        name: "小店",
        period: "2026-12-06 至 2026-12-12",
        text: "观看数: 28\n点赞数: 3\nnot a metric",
        tables: [{ headers: ["日期", "观看数"], rows: [["2026-12-06", "4"]], covers: [""] }, { headers: "bad" }],
      },
      "bad",
    ],
  });
  assert.deepEqual(view, [
    {
      name: "小店",
      period: "2026-12-06 至 2026-12-12",
      metrics: [
        ["观看数", "28"],
        ["点赞数", "3"],
      ],
      tables: [{ headers: ["日期", "观看数"], rows: [["2026-12-06", "4"]] }],
    },
  ]);
  assert.deepEqual(capturedView({ ok: true }), []);
  assert.equal(capturedView({ captures: [{ reportName: "报表", name: "x" }] })[0].name, "报表");
});
