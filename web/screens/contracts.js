// The contracts screen: the contract portal, the company's contract management web application,
// in a window of its own. The portal's entry comes from the local service's legal module and goes
// to `open_contract_portal` unchanged; the screen opens the portal by itself each time it is shown,
// and again whenever the user asks. The native side says when the portal window has gone; the
// screen then says so and offers to open it again. Texts from outside reach the page only through
// textContent, with the API token removed.
//
// The pure helpers are exported for `node --test`; the screen itself runs only when mounted.

import { available, errorText, invoke, listen } from "../lib/bridge.js";
import { busyGuard, statusLine } from "../lib/busy.js";
import { byId } from "../lib/dom.js";
import { apiToken, serviceAddress } from "../lib/globals.js";

const REQUEST_TIMEOUT_MS = 10000;
// Sent by the native side once the portal window has gone (closed by the user, or with the main window).
const CLOSED_EVENT = "contract-portal-closed";
const OPEN_LABEL = "Open the contract portal";
const REOPEN_LABEL = "Open the contract portal again";
const CLOSED_TEXT = "The contract portal window is closed.";
const UNUSABLE = "The service's answer about the contract portal could not be used.";

// Asks the local service whether a contract portal is configured: {configured: false}, or
// {configured: true, entry} with the entry as the service sent it. Throws a text on failure.
export async function fetchPortalEntry(http, token, fetchImpl = fetch) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
  let response;
  try {
    response = await fetchImpl(`${http}/v1/modules/legal/entry`, {
      headers: { "X-Tavrelin-Token": token },
      signal: controller.signal,
      cache: "no-store",
    });
  } catch {
    throw controller.signal.aborted ? "The local service did not answer in time." : "The local service cannot be reached.";
  } finally {
    clearTimeout(timer);
  }
  if (!response.ok) throw `The local service refused the contract portal request (HTTP ${response.status}).`;
  const body = await response.json().catch(() => null);
  if (!body || typeof body !== "object" || typeof body.configured !== "boolean") throw UNUSABLE;
  if (!body.configured) return { configured: false };
  if (!body.entry || typeof body.entry !== "object" || Array.isArray(body.entry)) throw UNUSABLE;
  return { configured: true, entry: body.entry };
}

// Asks for the entry and opens the portal with it; the outcome as {kind, text} for the status line,
// with `configured` false when the service said no portal is configured.
export async function openPortal({ fetchEntry, open }) {
  try {
    const answer = await fetchEntry();
    if (!answer.configured) {
      return { kind: "info", text: "No contract portal is configured for your company.", configured: false };
    }
    const opened = await open(answer.entry);
    return { kind: "done", text: `The contract portal is open on ${opened.origin}.`, configured: true };
  } catch (error) {
    return { kind: "error", text: errorText(error), configured: null };
  }
}

let button;
// Whether the last answer said a portal is configured (null: not known). Without one the button
// stays disabled until the screen is shown again and the service asked again.
let configured = null;
// The portal opens once at a time: the button waits for it.
const busy = busyGuard(
  () => [button],
  (running) => {
    button.disabled = running || configured === false;
  },
);
const say = statusLine(() => byId("contracts-status"));

function openNow() {
  if (!available()) {
    say("The application bridge is not available.", "error");
    return undefined;
  }
  return busy.run(async () => {
    say("Opening the contract portal…");
    const outcome = await openPortal({
      fetchEntry: () => fetchPortalEntry(serviceAddress(), apiToken()),
      open: (entry) => invoke("open_contract_portal", { entry }),
    });
    configured = outcome.configured;
    say(outcome.text, outcome.kind);
    if (outcome.kind === "done") button.textContent = OPEN_LABEL;
  });
}

function closed() {
  say(CLOSED_TEXT);
  button.textContent = REOPEN_LABEL;
}

function mount() {
  button = byId("contracts-open");
  button.addEventListener("click", openNow);
  if (available()) listen(CLOSED_EVENT, closed).catch(() => {});
}

export const screen = {
  name: "contracts",
  mount,
  show() {
    openNow();
  },
};
