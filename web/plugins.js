// The plugins screen: adds or removes a community plugin of the local agent service through
// `manage_community_plugin` and shows the answer: whether the change was made, whether the service
// runs again, and the error text exactly as sent. The name is passed as typed; the native side
// checks it. Texts from outside reach the page only through textContent, and the API token is
// removed should one ever carry it.
//
// The pure helper is exported for `node --test`; the screen starts itself only in a document.

import { describe, redact } from "./helpers.js";

const DONE = { add: "Plugin added.", remove: "Plugin removed." };

// What to show for one request: `kind` ("done", "failed" or "error"), a one-line `summary`, and
// the `error` text as sent ("" when there is none). `outcome` is {resolved, value} of the call.
export function outcomeView(action, outcome, token) {
  const clean = (value) => redact(typeof value === "string" ? value : describe(value), token);
  if (!outcome.resolved) return { kind: "error", summary: "Nothing was changed.", error: clean(outcome.value) };
  const answer = outcome.value ?? {};
  const service = answer.restarted === true ? "The local service is running again." : "The local service could not be started again.";
  if (answer.ok === true) return { kind: "done", summary: `${DONE[action] ?? "Done."} ${service}`, error: "" };
  const error = answer.error === null || answer.error === undefined ? "" : clean(answer.error);
  return { kind: "failed", summary: `The plugin manager did not make the change. ${service}`, error };
}

function startScreen() {
  const byId = (id) => document.getElementById(id);
  const screen = byId("screen-plugins");
  if (!screen) return;
  const shell = window.__TAVRELIN_SHELL__;
  const hasBridge = Boolean(shell) && typeof shell.invoke === "function";
  const token = window.__TAVRELIN_API_TOKEN__;
  const field = byId("plugins-package");
  const buttons = [byId("plugins-add"), byId("plugins-remove")];
  const summary = byId("plugins-result");
  const errorText = byId("plugins-error");
  let busy = false;

  const invoke = (name, args) => Promise.resolve().then(() => shell.invoke(name, args));

  async function change(action) {
    if (busy) return;
    if (!hasBridge) {
      summary.textContent = "The application bridge is not available.";
      return;
    }
    busy = true;
    for (const button of buttons) button.disabled = true;
    screen.dataset.state = "working";
    summary.textContent = action === "add" ? "Adding… the local service restarts." : "Removing… the local service restarts.";
    errorText.textContent = "";
    let outcome;
    try {
      outcome = { resolved: true, value: await invoke("manage_community_plugin", { action, packageName: field.value }) };
    } catch (error) {
      outcome = { resolved: false, value: error };
    }
    const view = outcomeView(action, outcome, token);
    summary.textContent = view.summary;
    errorText.textContent = view.error;
    errorText.hidden = view.error === "";
    screen.dataset.state = view.kind;
    busy = false;
    for (const button of buttons) button.disabled = false;
  }

  byId("plugins-form").addEventListener("submit", (event) => {
    event.preventDefault();
    change("add");
  });
  byId("plugins-remove").addEventListener("click", () => change("remove"));
}

if (typeof document !== "undefined") startScreen();
