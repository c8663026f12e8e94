// The plugins screen: adds or removes a community plugin of the local agent service through
// `manage_community_plugin` and shows the answer: whether the change was made, whether the service
// runs again, and the error text exactly as sent. The name is passed as typed; the native side
// checks it. Texts from outside reach the page only through textContent, and the API token is
// removed should one ever carry it.
//
// The pure helper is exported for `node --test`; the screen itself runs only when mounted.

import { available, errorText, invoke } from "../lib/bridge.js";
import { busyGuard } from "../lib/busy.js";
import { byId } from "../lib/dom.js";

const DONE = { add: "Plugin added.", remove: "Plugin removed." };

// What to show for one request: `kind` ("done", "failed" or "error"), a one-line `summary`, and
// the `error` text as sent ("" when there is none). `outcome` is {resolved, value} of the call;
// `token` (the launch's API token when left out) is removed from the texts.
export function outcomeView(action, outcome, token) {
  const clean = (value) => errorText(value, token);
  if (!outcome.resolved) return { kind: "error", summary: "Nothing was changed.", error: clean(outcome.value) };
  const answer = outcome.value ?? {};
  const service = answer.restarted === true ? "The local service is running again." : "The local service could not be started again.";
  if (answer.ok === true) return { kind: "done", summary: `${DONE[action] ?? "Done."} ${service}`, error: "" };
  const error = answer.error === null || answer.error === undefined ? "" : clean(answer.error);
  return { kind: "failed", summary: `The plugin manager did not make the change. ${service}`, error };
}

let screenNode;
let field;
let buttons;
let summary;
let errorBox;
// A change runs: adding and removing wait for it.
const busy = busyGuard(() => buttons);

function change(action) {
  if (!available()) {
    summary.textContent = "The application bridge is not available.";
    return undefined;
  }
  return busy.run(() => changeNow(action));
}

async function changeNow(action) {
  screenNode.dataset.state = "working";
  summary.textContent = action === "add" ? "Adding… the local service restarts." : "Removing… the local service restarts.";
  errorBox.textContent = "";
  let outcome;
  try {
    outcome = { resolved: true, value: await invoke("manage_community_plugin", { action, packageName: field.value }) };
  } catch (error) {
    outcome = { resolved: false, value: error };
  }
  const view = outcomeView(action, outcome);
  summary.textContent = view.summary;
  errorBox.textContent = view.error;
  errorBox.hidden = view.error === "";
  screenNode.dataset.state = view.kind;
}

export const screen = {
  name: "plugins",
  mount() {
    screenNode = byId("screen-plugins");
    field = byId("plugins-package");
    buttons = [byId("plugins-add"), byId("plugins-remove")];
    summary = byId("plugins-result");
    errorBox = byId("plugins-error");
    byId("plugins-form").addEventListener("submit", (event) => {
      event.preventDefault();
      change("add");
    });
    byId("plugins-remove").addEventListener("click", () => change("remove"));
  },
};
