// The organizer screen's pure helpers; run with `node --test`.

import assert from "node:assert/strict";
import { test } from "node:test";

import { fileName, groupByCategory, planSummary, reasonText, rootProblem } from "../../web/screens/organizer.js";

const item = (name, category, status = "ready", reason = null) => ({
  source: `/home/u/in/${name}`,
  destination: `/home/u/in/${category}/${name}`,
  category,
  size_bytes: 1,
  modified_unix_ms: 0,
  status,
  reason,
});

test("groups keep the plan's order inside, sort by name outside and put Other last", () => {
  const groups = groupByCategory([
    item("B.txt", "Documents"),
    item("Makefile", "Other"),
    item("a.png", "Images", "conflict", "destination_exists"),
    item("a.txt", "Documents"),
    item("b.png", "Images"),
    item("clip.mp4", "Video"),
  ]);
  assert.deepEqual(
    groups.map((g) => [g.category, g.items.map((i) => fileName(i.source)), g.conflicts]),
    [
      ["Documents", ["B.txt", "a.txt"], 0],
      ["Images", ["a.png", "b.png"], 1],
      ["Video", ["clip.mp4"], 0],
      ["Other", ["Makefile"], 0],
    ],
  );
  assert.deepEqual(groupByCategory([]), []);
});

test("file names are the last part of a path, markup included as plain text", () => {
  assert.equal(fileName("/a/b/<img src=x onerror=alert(1)>.png"), "<img src=x onerror=alert(1)>.png");
  assert.equal(fileName("/a/b/"), "b");
  assert.equal(fileName("plain"), "plain");
});

test("the summary counts in words, singular and plural", () => {
  assert.equal(
    planSummary({ ready_count: 1, conflict_count: 0, skipped_count: 2 }),
    "1 file ready to move, 0 conflicts, 2 entries left alone",
  );
  assert.equal(
    planSummary({ ready_count: 3, conflict_count: 1, skipped_count: 1 }),
    "3 files ready to move, 1 conflict, 1 entry left alone",
  );
});

test("conflict reasons are explained and unknown ones shown as sent", () => {
  assert.match(reasonText("destination_exists"), /already/);
  assert.match(reasonText("category_unavailable"), /not a folder/);
  assert.equal(reasonText("something_new"), "something_new");
});

test("only full paths are previewed; a relative path and a leading ~ are refused in words", () => {
  assert.equal(rootProblem("/home/u/Downloads"), null);
  assert.equal(rootProblem("  /home/u/Downloads\n"), null, "blanks around the path are the command's to trim");
  for (const typed of ["Downloads", "./Downloads", "../u", "home/u"]) {
    assert.match(rootProblem(typed), /is not a full path/, typed);
  }
  for (const typed of ["~", "~/Downloads", "~u/Downloads"]) {
    assert.match(rootProblem(typed), /starting with "~" cannot be used/, typed);
  }
  assert.match(rootProblem("   "), /full path/);
});

// The screen itself in jsdom: what the status says while files move, and where the keyboard focus
// is after an action that drew its control again or opened the save panel.
test("the status says files are moving while they move, and the focus stays on the control that acted", async () => {
  const { fakeBridge, held, loadPage, settle } = await import("./page.js");
  const run = (id, moved) => ({ root: "/d", moved_count: moved, completed_unix_ms: 0, journal_id: id });
  let history = [run("j2", 2), run("j1", 1)];
  const moving = held();
  const saving = held();
  const bridge = fakeBridge({
    get_file_organizer_history: () => history,
    plan_file_organization: {
      plan_id: "p", root: "/d", ready_count: 1, conflict_count: 0, skipped_count: 0,
      items: [{ source: "/d/a.pdf", category: "Documents", status: "ready" }],
    },
    execute_file_organization: () => moving.promise,
    undo_file_organization: () => {
      history = history.slice(1);
      return 2;
    },
    save_media_result: () => saving.promise,
  });
  loadPage(bridge);
  const { screen } = await import("../../web/screens/organizer.js");
  const byId = (id) => document.getElementById(id);
  byId("screen-organizer").hidden = false;
  screen.mount();
  await screen.show();
  await settle();

  byId("organizer-root").value = "/d";
  byId("organizer-preview").click();
  await settle();
  assert.equal(byId("organizer-status").textContent, "Preview ready. Nothing has moved yet.");
  byId("organizer-run").click();
  await settle();
  assert.equal(byId("organizer-status").textContent, "Moving the files…");
  history = [run("j3", 1), ...history];
  moving.resolve({ moves: [{}] });
  await settle();
  assert.equal(byId("organizer-status").textContent, "Moved 1 file.");

  // Undo draws the history again: the focus goes to the Undo of the run that is now the newest.
  const undo = () => byId("organizer-history").querySelector("button");
  undo().focus();
  undo().click();
  await settle();
  assert.equal(byId("organizer-status").textContent, "Restored 2 files.");
  assert.equal(document.activeElement, undo());
  assert.equal(bridge.calls.at(-1).name, "get_file_organizer_history");

  // A save panel that is cancelled: the focus comes back to the save button (the panel took it).
  const save = byId("organizer-export");
  save.focus();
  save.click();
  await settle();
  document.activeElement.blur();
  saving.resolve(null);
  await settle();
  assert.equal(document.activeElement, save);

  // Nothing left to undo or save: the folder's preview button takes it.
  history = [run("j1", 1)];
  await screen.show();
  await settle();
  undo().focus();
  undo().click();
  await settle();
  assert.equal(byId("organizer-history").querySelector("button"), null);
  assert.equal(document.activeElement, byId("organizer-preview"));
});
