// The local service's state as the start-up and diagnostics screens show it: a sentence on what is
// wrong, one on what to do, the log's place when it is known, and "Restart the service" with its
// progress and its error as sent. The elements carry the screen's prefix: PREFIX-service (the box,
// data-tone "ok", "busy" or "bad"), PREFIX-title, PREFIX-advice, PREFIX-log, PREFIX-restart and
// PREFIX-restart-status. Texts reach the page only through textContent, the token removed.

import { statusLine } from "../lib/busy.js";
import { byId } from "../lib/dom.js";
import { apiToken } from "../lib/globals.js";
import { redact } from "../lib/helpers.js";
import { describeService } from "../lib/service_monitor.js";

// The line that says where the log is, or "" while it is not known.
export function logLine(files) {
  if (!files || typeof files.log_path !== "string") return "";
  const opened = files.log_available === false ? " (the latest start could not open it)" : "";
  return `The service's log: ${files.log_path}${opened}`;
}

// The text beside the restart button.
export function restartStatus(state) {
  if (state.phase === "restarting") return "Restarting…";
  if (state.restartError !== null) return `The restart failed: ${state.restartError}`;
  return "";
}

// Binds the panel to the monitor; returns a function that renders a state.
export function bindServicePanel(prefix, monitor) {
  const box = byId(`${prefix}-service`);
  const title = byId(`${prefix}-title`);
  const advice = byId(`${prefix}-advice`);
  const log = byId(`${prefix}-log`);
  const button = byId(`${prefix}-restart`);
  const status = byId(`${prefix}-restart-status`);
  const say = statusLine(() => status);
  button.addEventListener("click", () => monitor.restart());
  return (state) => {
    const token = apiToken();
    const view = describeService(state);
    box.dataset.tone = view.tone;
    title.textContent = redact(view.title, token);
    advice.textContent = redact(view.advice, token);
    advice.hidden = view.advice === "";
    const line = logLine(state.files);
    log.textContent = redact(line, token);
    log.hidden = line === "";
    button.disabled = state.phase === "restarting" || state.phase === "starting";
    const text = restartStatus(state);
    say(redact(text, token), state.restartError !== null && state.phase !== "restarting" ? "error" : "info");
  };
}
