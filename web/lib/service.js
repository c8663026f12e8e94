// Waits for the local agent service: polls its health endpoint with the launch's token, shows the
// outcome in the start-up area, and reports the wait to the native side for the service's log.

const POLL_INTERVAL_MS = 500;
const REQUEST_TIMEOUT_MS = 2000;
const WAIT_LIMIT_MS = 30000;

// One health request: "ok", or the failure kind with the status when there was one.
export async function checkHealth(http, token, fetchImpl = fetch) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
  try {
    const response = await fetchImpl(`${http}/v1/health`, {
      headers: { "X-Tavrelin-Token": token },
      signal: controller.signal,
      cache: "no-store",
    });
    if (!response.ok) return { outcome: "http_error", status: response.status };
    const body = await response.json().catch(() => null);
    return body && typeof body === "object" ? { outcome: "ok" } : { outcome: "invalid_response" };
  } catch (error) {
    return { outcome: controller.signal.aborted ? "timeout" : "network_error" };
  } finally {
    clearTimeout(timer);
  }
}

// Polls until the service answers or the wait limit passes; `report` receives each start-up event
// (begin, then the final outcome). `giveUp(elapsedMs)`, when given, is asked after each failed
// check and ends the wait early when it resolves true (the service is known not to be coming).
// Resolves with the final check.
export async function waitForService({ http, token, report, now = () => Date.now(), sleep, fetchImpl = fetch, giveUp }) {
  const pause = sleep ?? ((ms) => new Promise((resolve) => setTimeout(resolve, ms)));
  const started = now();
  const event = (outcome, attempt, status = null) => ({
    stage: "health",
    outcome,
    attempt,
    elapsed_ms: Math.max(0, Math.round(now() - started)),
    status,
  });
  report(event("begin", 1));
  let attempt = 0;
  for (;;) {
    attempt += 1;
    const result = await checkHealth(http, token, fetchImpl);
    if (result.outcome === "ok" || now() - started >= WAIT_LIMIT_MS || (giveUp && (await giveUp(now() - started)))) {
      report(event(result.outcome, attempt, result.status ?? null));
      return { ...result, attempt };
    }
    await pause(POLL_INTERVAL_MS);
  }
}
