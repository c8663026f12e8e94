// The plugins screen: adds or removes a community plugin of the local agent service through
// `manage_community_plugin` and shows the answer: whether the change was made, whether the service
// runs again, and the error text exactly as sent. The name is passed as typed; the native side
// checks it. Texts from outside reach the page only through textContent, and the API token is
// removed should one ever carry it.
//
// The pure helper is exported for `node --test`; the screen itself runs only when mounted.

import { available, errorText, invoke } from "../lib/bridge.js";
import { busyGuard, statusLine } from "../lib/busy.js";
import { byId } from "../lib/dom.js";
import { settle } from "../lib/helpers.js";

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

let field;
let buttons;
let errorBox;
// A change runs: adding and removing wait for it.
const busy = busyGuard(() => buttons);
const say = statusLine(() => byId("plugins-result"));
// The status line's kind for each kind of outcome.
const SAID = { done: "done", failed: "error", error: "error" };

function change(action) {
  if (!available()) {
    say("The application bridge is not available.", "error");
    return undefined;
  }
  return busy.run(() => changeNow(action));
}

async function changeNow(action) {
  say(action === "add" ? "Adding… the local service restarts." : "Removing… the local service restarts.");
  errorBox.textContent = "";
  const outcome = await settle(invoke("manage_community_plugin", { action, packageName: field.value }));
  const view = outcomeView(action, outcome);
  say(view.summary, SAID[view.kind]);
  errorBox.textContent = view.error;
  errorBox.hidden = view.error === "";
}

export const screen = {
  name: "plugins",
  mount() {
    field = byId("plugins-package");
    buttons = [byId("plugins-add"), byId("plugins-remove")];
    errorBox = byId("plugins-error");
    byId("plugins-form").addEventListener("submit", (event) => {
      event.preventDefault();
      change("add");
    });
    byId("plugins-remove").addEventListener("click", () => change("remove"));
  },
};
