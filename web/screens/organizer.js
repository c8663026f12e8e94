// The file organizer screen: preview a folder (chosen in the native folder picker, or typed as a
// full path), move its files into category folders, list the past runs, undo the newest one and
// save the history as a JSON file. Texts from outside (paths, names, errors) only ever reach the
// page through textContent. The history is read each time the screen is shown, not at start-up.
//
// The pure helpers are exported for `node --test`; the screen itself runs only when mounted.

import { available, invoke } from "../lib/bridge.js";
import { busyGuard, performer, statusLine } from "../lib/busy.js";
import { byId, element } from "../lib/dom.js";
import { jsonBytes, saveMedia } from "../lib/exports.js";

// How many file names each category shows before "and N more".
export const NAMES_PER_CATEGORY = 100;

const REASONS = {
  category_unavailable: "something that is not a folder has the category's name",
  destination_exists: "a file of that name is already in the category folder",
};

// The last part of a path ("/a/b/c.txt" gives "c.txt").
export function fileName(path) {
  const text = String(path);
  const trimmed = text.endsWith("/") ? text.slice(0, -1) : text;
  return trimmed.slice(trimmed.lastIndexOf("/") + 1);
}

export function plural(count, one, many) {
  return `${count} ${count === 1 ? one : many}`;
}

// Why an item cannot be moved, in words.
export function reasonText(reason) {
  return REASONS[reason] ?? String(reason);
}

// The plan's items by category, categories in alphabetical order with "Other" last; items keep the
// plan's order. Each group: {category, items, conflicts}.
export function groupByCategory(items) {
  const groups = new Map();
  for (const item of items) {
    if (!groups.has(item.category)) groups.set(item.category, { category: item.category, items: [], conflicts: 0 });
    const group = groups.get(item.category);
    group.items.push(item);
    if (item.status === "conflict") group.conflicts += 1;
  }
  const rank = (name) => (name === "Other" ? 1 : 0);
  return [...groups.values()].sort(
    (a, b) => rank(a.category) - rank(b.category) || (a.category < b.category ? -1 : a.category > b.category ? 1 : 0),
  );
}

// Why a typed folder path cannot be previewed, or null when it can. The command takes a full path;
// a relative one would be read from wherever the program was started, and the page does not know
// the home folder that "~" stands for.
export function rootProblem(text) {
  const root = String(text).trim();
  const example = "such as /home/you/Downloads";
  if (root === "") return `Type the folder's full path, ${example}.`;
  if (root.startsWith("~")) {
    return `A path starting with "~" cannot be used here: type the folder's full path, ${example}.`;
  }
  if (!root.startsWith("/")) return `"${root}" is not a full path. Type the folder's full path, starting with "/", ${example}.`;
  return null;
}

// "3 files ready to move, 1 conflict, 2 entries left alone".
export function planSummary(plan) {
  return [
    plural(plan.ready_count, "file ready to move", "files ready to move"),
    plural(plan.conflict_count, "conflict", "conflicts"),
    plural(plan.skipped_count, "entry left alone", "entries left alone"),
  ].join(", ");
}

let form;
let rootField;
let previewButton;
let planPanel;
let summary;
let groupsBox;
let runButton;
let historyList;
let historyEmpty;
let pickButton;
let exportButton;
let historyRows = [];
let planId = null;
// One command at a time: every action of the screen waits for it. Moving needs a plan with files
// to move, and the export a history.
const busy = busyGuard(
  () => [previewButton, pickButton, runButton, exportButton, ...historyList.querySelectorAll("button")],
  (running) => {
    runButton.disabled = running || planId === null;
    exportButton.disabled = running || historyRows.length === 0;
  },
  // After an undo the history is drawn again: the focus goes to the next run's Undo, or to the
  // history's save button, or to the folder's preview when nothing is left to undo or save.
  () => historyList.querySelector("button") ?? (exportButton.disabled ? previewButton : exportButton),
);
const say = statusLine(() => byId("organizer-status"));
const perform = performer(busy, say);

function clearPlan() {
  planId = null;
  planPanel.hidden = true;
  groupsBox.replaceChildren();
}

function showPlan(plan) {
  planId = plan.ready_count > 0 ? plan.plan_id : null;
  summary.textContent = `${plan.root}: ${planSummary(plan)}`;
  groupsBox.replaceChildren();
  for (const group of groupByCategory(plan.items)) {
    const box = element("section", "organizer-group");
    const heading = element("h3", "organizer-group__title", `${group.category} (${group.items.length})`);
    if (group.conflicts > 0) heading.append(element("span", "organizer-badge", plural(group.conflicts, "conflict", "conflicts")));
    const list = element("ul", "organizer-items");
    for (const item of group.items.slice(0, NAMES_PER_CATEGORY)) {
      const row = element("li", "organizer-item", fileName(item.source));
      if (item.status === "conflict") {
        row.classList.add("organizer-item--conflict");
        row.append(element("span", "organizer-item__reason", `not moved: ${reasonText(item.reason)}`));
      }
      list.append(row);
    }
    box.append(heading, list);
    const hidden = group.items.length - NAMES_PER_CATEGORY;
    if (hidden > 0) box.append(element("p", "muted", `and ${hidden} more`));
    groupsBox.append(box);
  }
  if (plan.items.length === 0) groupsBox.append(element("p", "muted", "No files to organize in this folder."));
  runButton.textContent = plan.ready_count > 0 ? `Move ${plural(plan.ready_count, "file", "files")}` : "Nothing to move";
  planPanel.hidden = false;
}

function showHistory(rows) {
  historyRows = rows;
  exportButton.disabled = busy.running || rows.length === 0;
  historyList.replaceChildren();
  historyEmpty.hidden = rows.length > 0;
  rows.forEach((row, index) => {
    const item = element("li", "organizer-run");
    const when = new Date(row.completed_unix_ms).toLocaleString();
    item.append(
      element("span", "organizer-run__root", String(row.root)),
      element("span", "muted", `${plural(row.moved_count, "file", "files")} moved · ${when}`),
    );
    // Only the newest run is offered for undo.
    if (index === 0) {
      const undo = element("button", "button", "Undo");
      undo.type = "button";
      undo.addEventListener("click", () =>
        perform(async () => {
          const restored = await invoke("undo_file_organization", { journalId: row.journal_id });
          say(`Restored ${plural(restored, "file", "files")}.`, "done");
          clearPlan();
          showHistory(await invoke("get_file_organizer_history"));
        }),
      );
      item.append(undo);
    }
    historyList.append(item);
  });
}

function mount() {
  form = byId("organizer-form");
  rootField = byId("organizer-root");
  previewButton = byId("organizer-preview");
  planPanel = byId("organizer-plan");
  summary = byId("organizer-summary");
  groupsBox = byId("organizer-groups");
  runButton = byId("organizer-run");
  historyList = byId("organizer-history");
  historyEmpty = byId("organizer-history-empty");
  pickButton = byId("organizer-pick");
  exportButton = byId("organizer-export");

  // The chosen folder fills the path field (which stays for typing) and is previewed at once.
  pickButton.addEventListener("click", async () => {
    let picked = false;
    await perform(async () => {
      const folder = await invoke("pick_folder");
      if (folder === null) return;
      rootField.value = folder;
      picked = true;
    });
    if (picked) form.requestSubmit();
  });

  exportButton.addEventListener("click", () =>
    perform(async () => {
      const path = await saveMedia(invoke, "organizer-history.json", jsonBytes(historyRows));
      if (path !== null) say(`History saved to ${path}`, "done");
    }),
  );

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const problem = rootProblem(rootField.value);
    if (problem !== null) {
      clearPlan();
      say(problem, "error");
      rootField.focus();
      return;
    }
    perform(async () => {
      clearPlan();
      say("Reading the folder…");
      const plan = await invoke("plan_file_organization", { root: rootField.value });
      showPlan(plan);
      say("Preview ready. Nothing has moved yet.");
    });
  });

  runButton.addEventListener("click", () =>
    perform(async () => {
      if (planId === null) return;
      const id = planId;
      say("Moving the files…");
      clearPlan();
      const journal = await invoke("execute_file_organization", { planId: id });
      say(`Moved ${plural(journal.moves.length, "file", "files")}.`, "done");
      showHistory(await invoke("get_file_organizer_history"));
    }),
  );

  if (!available()) {
    say("The native bridge is not available.", "error");
    busy.hold();
    return;
  }
  clearPlan();
}

export const screen = {
  name: "organizer",
  mount,
  show: () => perform(async () => showHistory(await invoke("get_file_organizer_history"))),
};
