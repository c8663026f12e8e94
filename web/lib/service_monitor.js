// The live state of the local agent service, shared by the start-up and diagnostics screens.
//
// After the start-up wait, the service's health endpoint is polled while at least one screen
// watches (a screen watches from its show() to its hide()). Health checks have no side effect; the
// native diagnosis (get_startup_diagnostics) does: every call appends a "startup_failure" record to
// the service's log. So the diagnosis runs only when the service stops answering (once per outage,
// again only while it still reports a running but silent process), or when the user asks for it.
//
// State, as handed to subscribers:
//   phase       "starting" (the start-up wait, or the wait after a restart), "running", "down",
//               "restarting"
//   diagnosis   the latest diagnosis of the current outage, or null
//   diagnosing  a diagnosis is under way
//   diagnosisError  why the diagnosis could not be had (text), or null
//   restartError    the restart's error text as sent, or null
//   files       {server_path, log_path, previous_log_path, log_available, port} of the latest
//               diagnosis, kept after the outage ends (the paths are fixed for the program's run)
//
// The factory takes its effects as functions so node tests drive it without a window.

import { available, errorText, invoke } from "./bridge.js";
import { apiToken, serviceAddress } from "./globals.js";
import { checkHealth, waitForService } from "./service.js";

export const POLL_INTERVAL_MS = 3000;
// While the service runs but does not answer, its state may still change (it may exit): the
// diagnosis is repeated, at most this often.
export const REDIAGNOSE_INTERVAL_MS = 30000;
// A service that has not answered this long into the start-up wait is diagnosed once; when it is
// not running at all, the wait ends there instead of at its limit.
export const EARLY_DIAGNOSIS_MS = 3000;

export function createServiceMonitor({
  check,
  waitForStart,
  diagnose,
  restart,
  describeError = (error) => String(error),
  intervalMs = POLL_INTERVAL_MS,
  rediagnoseMs = REDIAGNOSE_INTERVAL_MS,
  earlyMs = EARLY_DIAGNOSIS_MS,
  now = () => Date.now(),
  timers = { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id) },
}) {
  const state = {
    phase: "starting",
    diagnosis: null,
    diagnosing: false,
    diagnosisError: null,
    restartError: null,
    files: null,
  };
  const subscribers = new Set();
  let watchers = 0;
  let timer = null;
  let busy = false; // a check, a diagnosis or a restart is under way
  let diagnosedAt = 0;

  function publish() {
    const snapshot = { ...state };
    for (const subscriber of subscribers) subscriber(snapshot);
  }

  async function runDiagnosis() {
    state.diagnosing = true;
    state.diagnosisError = null;
    publish();
    try {
      const answer = await diagnose();
      diagnosedAt = now();
      state.diagnosis = answer;
      state.files = {
        server_path: answer.server_path,
        log_path: answer.log_path,
        previous_log_path: answer.previous_log_path,
        log_available: answer.log_available,
        port: answer.port,
      };
    } catch (error) {
      state.diagnosisError = describeError(error);
    } finally {
      state.diagnosing = false;
    }
  }

  // Applies one health result; `explicit` diagnoses a silent service whatever was known before.
  async function apply(result, explicit = false) {
    if (result.outcome === "ok") {
      state.phase = "running";
      state.diagnosis = null;
      state.diagnosisError = null;
      publish();
      return;
    }
    const outage = state.phase !== "down" || (state.diagnosis === null && state.diagnosisError === null);
    const stillSilent =
      state.diagnosis?.code === "sidecar_unreachable" && now() - diagnosedAt >= rediagnoseMs;
    state.phase = "down";
    if (explicit || outage || stillSilent) await runDiagnosis();
    publish();
  }

  // Runs `work` after whatever runs now, so a click made during a poll is not lost.
  let chain = Promise.resolve();
  function exclusive(work) {
    const run = chain.then(async () => {
      busy = true;
      try {
        await work();
      } finally {
        busy = false;
      }
    });
    chain = run.catch(() => {});
    return run;
  }

  function schedule() {
    if (timer !== null || watchers === 0) return;
    timer = timers.setTimeout(tick, intervalMs);
  }

  async function tick() {
    timer = null;
    if (watchers === 0) return;
    await poll();
    schedule();
  }

  // A poll is skipped while other work runs; that work settles the state itself.
  async function poll() {
    if (busy || (state.phase !== "running" && state.phase !== "down")) return;
    await exclusive(async () => {
      if (state.phase === "running" || state.phase === "down") await apply(await check());
    });
  }

  return {
    get state() {
      return { ...state };
    },

    // Calls `subscriber` with the state now and after every change; returns the unsubscribe.
    subscribe(subscriber) {
      subscribers.add(subscriber);
      subscriber({ ...state });
      return () => subscribers.delete(subscriber);
    },

    // The start-up wait; its result settles the first state.
    async begin() {
      await exclusive(async () => {
        state.phase = "starting";
        publish();
        let early = false;
        const giveUp = async (elapsedMs) => {
          if (early || elapsedMs < earlyMs) return false;
          early = true;
          await runDiagnosis();
          publish();
          return state.diagnosis !== null && state.diagnosis.code !== "sidecar_unreachable";
        };
        const result = await waitForStart(giveUp);
        if (result.outcome !== "ok" && state.diagnosis !== null && state.diagnosis.code !== "sidecar_unreachable") {
          state.phase = "down";
          publish();
        } else {
          await apply(result, early);
        }
      });
      schedule();
    },

    // A screen is shown: check now, then keep polling until every watcher has stopped.
    watch() {
      watchers += 1;
      poll().then(schedule);
    },

    // A screen is hidden.
    unwatch() {
      watchers = Math.max(0, watchers - 1);
      if (watchers === 0 && timer !== null) {
        timers.clearTimeout(timer);
        timer = null;
      }
    },

    // "Check again": health now, and a diagnosis when the service does not answer.
    checkNow() {
      return exclusive(async () => apply(await check(), true));
    },

    // A full check asked for by the user: the diagnosis whatever the health (it names the log).
    diagnoseNow() {
      return exclusive(async () => {
        const result = await check();
        await runDiagnosis();
        if (result.outcome === "ok") {
          state.phase = "running";
          state.diagnosis = null;
        } else {
          state.phase = "down";
        }
        publish();
      });
    },

    // Restarts the service, then waits for it as at start-up. A refused restart keeps its text as
    // sent; the health then tells whether the old service still runs.
    restart() {
      return exclusive(async () => {
        state.phase = "restarting";
        state.restartError = null;
        publish();
        try {
          await restart();
        } catch (error) {
          state.restartError = describeError(error);
          state.phase = "down";
          state.diagnosis = null;
          state.diagnosisError = null;
          await apply(await check(), true);
          return;
        }
        state.phase = "starting";
        state.diagnosis = null;
        state.diagnosisError = null;
        publish();
        await apply(await waitForStart(), true);
      });
    },
  };
}

// A stopped service's exit text ("exit status: 1", "exit status: signal: 9 (SIGKILL)") as a sentence.
export function exitWords(detail) {
  if (typeof detail !== "string" || detail === "") return "It ended unexpectedly.";
  const code = /^exit status: (\d+)$/.exec(detail);
  if (code) return `It ended with exit code ${code[1]}.`;
  const signal = /^exit status: signal: (\d+)(?: \((\w+)\))?( \(core dumped\))?$/.exec(detail);
  if (signal) return `It was ended by signal ${signal[1]}${signal[2] ? ` (${signal[2]})` : ""}.`;
  return `The system said: ${detail}.`;
}

const CODE_VIEWS = {
  sidecar_missing: () => ({
    title: "The local service program is missing.",
    advice: "The application's files are incomplete. Reinstall the application to restore it.",
  }),
  sidecar_spawn_failed: (detail) => ({
    title: "The local service could not be started.",
    advice: `The system said: ${detail || "nothing more"}. Restart the service to try again.`,
  }),
  sidecar_not_running: () => ({
    title: "The local service is not running.",
    advice: "It has been stopped. Restart the service to start it again.",
  }),
  sidecar_status_failed: (detail) => ({
    title: "The state of the local service could not be checked.",
    advice: `The system said: ${detail || "nothing more"}. Check again in a moment, or restart the service.`,
  }),
  sidecar_unreachable: () => ({
    title: "The local service is running but does not answer.",
    advice: "It may still be starting; this page keeps checking. If it stays like this, restart the service.",
  }),
  sidecar_exited: (detail) => ({
    title: "The local service stopped.",
    advice: `${exitWords(detail)} Restart the service; if it stops again, its log says why.`,
  }),
  local_config_invalid: () => ({
    title: "The local service stopped because some of its settings files are damaged.",
    advice: "Repair the configuration (the damaged files are moved into a backup folder, nothing is deleted), then restart the service.",
  }),
};

// The codes get_startup_diagnostics can answer.
export const DIAGNOSIS_CODES = Object.keys(CODE_VIEWS);

// What a diagnosis says, in words: {title, advice}.
export function diagnosisView(answer) {
  const view = CODE_VIEWS[answer?.code];
  if (view) return view(typeof answer.detail === "string" ? answer.detail : "");
  return {
    title: "The local service does not answer.",
    advice: "Restart the service. If it still does not answer, its log may say why.",
  };
}

// What the screens say about the service: {tone ("ok", "busy", "bad"), title, advice}.
export function describeService(state) {
  if (state.phase === "starting") {
    return { tone: "busy", title: "The local service is starting…", advice: "This usually takes a few seconds." };
  }
  if (state.phase === "restarting") {
    return { tone: "busy", title: "Restarting the local service…", advice: "The service is stopped and started again." };
  }
  if (state.phase === "running") {
    return { tone: "ok", title: "The local service is running.", advice: "" };
  }
  if (state.diagnosis) return { tone: "bad", ...diagnosisView(state.diagnosis) };
  if (state.diagnosing) return { tone: "bad", title: "The local service does not answer.", advice: "Finding out why…" };
  const why = state.diagnosisError ? ` Why could not be found out: ${state.diagnosisError}` : "";
  return { tone: "bad", title: "The local service does not answer.", advice: `Restart the service.${why}` };
}

let shared = null;

// The program's one monitor, wired to the bridge and the start-up globals.
export function serviceMonitor() {
  if (shared) return shared;
  const target = () => ({ http: serviceAddress(), token: apiToken() });
  const usable = ({ http, token }) => typeof http === "string" && http !== "" && typeof token === "string";
  const bridged = (name) => {
    if (!available()) return Promise.reject("The application bridge is not available.");
    return invoke(name);
  };
  shared = createServiceMonitor({
    check: async () => (usable(target()) ? checkHealth(target().http, target().token) : { outcome: "network_error" }),
    // Each wait for the service is recorded in its log, beside the service's own output.
    waitForStart: async (giveUp) => {
      const { http, token } = target();
      if (!usable({ http, token })) return { outcome: "network_error" };
      const report = (event) => {
        if (available()) invoke("record_startup_event", { event }).catch(() => {});
      };
      return waitForService({ http, token, report, giveUp });
    },
    diagnose: () => bridged("get_startup_diagnostics"),
    restart: () => bridged("restart_sidecar"),
    describeError: (error) => errorText(error),
  });
  return shared;
}
