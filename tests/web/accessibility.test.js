// The page's controls and references for assistive technology, over index.html and every screen as
// it renders with data, and the keyboard focus on navigation; in jsdom, run with `node --test`.
//   - Every control has a name: its text, a label, aria-label or aria-labelledby.
//   - Every id that an aria-* attribute or a label's `for` names exists, and ids are unique.
//   - Each screen is named by its heading, and showing a screen moves the focus to that heading.

import assert from "node:assert/strict";
import { test } from "node:test";

import { fakeBridge, loadPage, settle } from "./page.js";

const DIAGNOSIS = {
  code: "local_config_invalid",
  detail: "exit status 78",
  server_path: "/opt/pinuva/farowend",
  log_path: "/home/you/.local/state/pinuva/logs/farowend.log",
  previous_log_path: "/home/you/.local/state/pinuva/logs/farowend.previous.log",
  log_available: true,
  port: 48123,
  repairable_files: ["/home/you/.config/pinuva/settings.json"],
};

const bridge = fakeBridge({
  get_native_computer_permission_status: {},
  get_startup_diagnostics: DIAGNOSIS,
  get_update_channel: { channel: "stable", active_channel: "stable", can_switch: true },
  check_for_update: { version: "2.0.0", notes: "Fixes" },
  get_dictation_status: {
    supported: true, device_summary: "This computer", model_name: "Voice model", model_bytes: 141_100_000,
    model_installed: true, model_verified: true, test_passed: true,
  },
  get_keep_awake: false,
  get_autostart: true,
  get_file_organizer_history: [{ root: "/home/you/Downloads", moved_count: 3, completed_unix_ms: 1_700_000_000_000, journal_id: "j1" }],
  plan_file_organization: {
    plan_id: "p1", root: "/home/you/Downloads", ready_count: 1, conflict_count: 1, skipped_count: 0,
    items: [
      { source: "/home/you/Downloads/a.pdf", category: "Documents", status: "ready" },
      { source: "/home/you/Downloads/b.png", category: "Pictures", status: "conflict", reason: "destination_exists" },
    ],
  },
  marketing_browser: ({ request }) =>
    request.action === "capture"
      ? { captures: [{ name: "Overview", period: "7 days", text: "Visitors: 12", tables: [{ headers: ["Work", "Views"], rows: [["A", "3"]] }] }] }
      : { ok: true },
});
const window = loadPage(bridge);
const { document } = window;

const { createRouter } = await import("../../web/lib/router.js");
const { serviceMonitor } = await import("../../web/lib/service_monitor.js");
const SCREENS = ["startup", "settings", "diagnostics", "organizer", "plugins", "brand", "platforms", "contracts", "exports"];
const modules = {
  startup: "startup.js", settings: "settings.js", diagnostics: "diagnostics.js", organizer: "organizer.js",
  plugins: "plugins.js", brand: "brand.js", platforms: "platforms.js", contracts: "contracts.js", exports: "exports.js",
};
const router = createRouter(document);
for (const name of SCREENS) {
  router.register({ name, load: () => import(`../../web/screens/${modules[name]}`).then((module) => module.screen) });
}
// As the frame does: the wait for the service (here it has no address, so it is diagnosed), and
// the first screen.
serviceMonitor().begin();
router.start("startup");
await settle();

// What a screen shows once used: a preview, a capture with its tables, a plugin's error.
const USE = {
  organizer: async () => {
    document.getElementById("organizer-root").value = "/home/you/Downloads";
    document.getElementById("organizer-form").requestSubmit();
  },
  platforms: async () => {
    document.getElementById("platforms-platform").value = "douyin";
    document.getElementById("platforms-form").requestSubmit();
    await settle();
    document.getElementById("platforms-capture").click();
  },
  diagnostics: async () => document.getElementById("diagnostics-full-check").click(),
};

const REFERENCES = ["aria-labelledby", "aria-describedby", "aria-controls", "aria-owns", "aria-details",
  "aria-errormessage", "aria-flowto", "aria-activedescendant"];
const CONTROLS = "button, input:not([type=hidden]), select, textarea, meter, progress, [role=button], [tabindex]:not([tabindex='-1'])";

const text = (node) => (node?.textContent ?? "").replace(/\s+/g, " ").trim();

// A control's accessible name, from the sources the page uses; "" when it has none.
function nameOf(control) {
  const ids = control.getAttribute("aria-labelledby");
  if (ids) return ids.split(/\s+/).map((id) => text(document.getElementById(id))).join(" ").trim();
  const label = control.getAttribute("aria-label");
  if (label && label.trim()) return label.trim();
  const labels = [...(control.labels ?? [])].map(text).join(" ").trim();
  if (labels) return labels;
  return control.matches("button, [role=button]") ? text(control) : "";
}

// Every fault of the document as it is now, as words.
function faults() {
  const found = [];
  const where = (node) => node.id || `${node.tagName.toLowerCase()}.${node.className}`;
  for (const control of document.querySelectorAll(CONTROLS)) {
    if (nameOf(control) === "") found.push(`${where(control)} has no name`);
  }
  for (const name of REFERENCES) {
    for (const node of document.querySelectorAll(`[${name}]`)) {
      for (const id of node.getAttribute(name).split(/\s+/).filter(Boolean)) {
        if (!document.getElementById(id)) found.push(`${where(node)} ${name} names ${id}, which does not exist`);
      }
    }
  }
  for (const label of document.querySelectorAll("label[for]")) {
    if (!document.getElementById(label.htmlFor)) found.push(`the label "${text(label)}" is for ${label.htmlFor}, which does not exist`);
  }
  const seen = new Set();
  for (const node of document.querySelectorAll("[id]")) {
    if (seen.has(node.id)) found.push(`the id ${node.id} is used twice`);
    seen.add(node.id);
  }
  return found;
}

test("every control of index.html has a name and every reference resolves", () => {
  assert.deepEqual(faults(), []);
});

test("each screen is named by its heading, which takes the focus when the screen is shown", async () => {
  for (const name of SCREENS) {
    const section = document.getElementById(`screen-${name}`);
    const heading = section.querySelector("h1");
    assert.equal(section.getAttribute("aria-labelledby"), heading.id, name);
    assert.equal(heading.getAttribute("tabindex"), "-1", name);
  }
  // The first screen leaves the focus where the window put it.
  assert.equal(document.activeElement, document.body);
  for (const name of [...SCREENS.slice(1), "startup"]) {
    document.getElementById(`nav-${name}`).click();
    assert.equal(document.activeElement?.id, `${name}-heading`, `after the ${name} button`);
    await settle();
  }
  // A screen opened by the native side (the tray's settings item) takes the focus the same way.
  router.show("settings");
  assert.equal(document.activeElement?.id, "settings-heading");
});

test("every screen, rendered with data and used, keeps names on its controls and its references", async () => {
  for (const name of SCREENS) {
    router.show(name);
    await settle();
    await USE[name]?.();
    await settle(30);
    assert.deepEqual(faults(), [], name);
  }
  // What was rendered is there: otherwise the check above saw less than a user does.
  assert.ok(document.querySelector("#organizer-history button"), "the history's undo button");
  assert.ok(document.querySelector("#organizer-groups .organizer-group"), "the preview's groups");
  assert.ok(document.querySelector("#platforms-results table"), "the capture's tables");
  assert.ok(document.querySelector("#diagnostics-facts dt"), "the diagnosis's facts");
  assert.equal(document.getElementById("diagnostics-repair-panel").hidden, false, "the repair offer");
});
