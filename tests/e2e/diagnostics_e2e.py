#!/usr/bin/env python3
"""End-to-end tests of the diagnostics screen and the settings toggles, with the real program.

Run on a display (tests/e2e/with-display.sh does that under Xvfb):
    diagnostics_e2e.py PATH/TO/pinuva-e2e healthy PATH/TO/fwh
    diagnostics_e2e.py PATH/TO/pinuva-e2e missing

Each starts the test build with a fresh state folder and steers its page through the test build's
requests on standard input (TAVRELIN_E2E_CONTROL), reading the page's elements back:
  healthy  the stand-in local service runs (TAVRELIN_FWH_BIN): the diagnostics screen says the
           service is running, and opening it twice leaves no diagnosis record in the service log.
           A full check then shows the service program, the log and the port, the page still says
           running and shows no token, and the log gained the diagnosis's records, the loopback
           probe having received status 200 from the health endpoint. When the service is killed,
           the start-up screen says it stopped and how, and its restart button brings it back.
  missing  TAVRELIN_FWH_BIN names no file: the start-up screen and the diagnostics screen say in
           words that the program is missing and where the log is, no repair is offered, and the
           restart shows the command's refusal as sent. The settings toggles show what their
           commands answer: launch at login turns on (the autostart file appears) and off again;
           keep-awake stays off, with a note, when the keep-awake tool refuses at once.
"""

import json
import os
import signal
import sys
import tempfile

from lifecycle_e2e import Session, processes_with, wait_until

REFUSED_RESTART = "the local service executable is missing"

REFUSING_INHIBITOR = """#!/bin/sh
# Stands in for a systemd-inhibit that cannot reach the session's login manager.
exit 1
"""


def text_of(session, tag, element_id):
    return session.page_value(tag, "document.getElementById('%s').textContent" % element_id)


def click(session, element_id):
    return session.page_value("click", "(document.getElementById('%s').click(), 'clicked')" % element_id) == "clicked"


def page_state(session):
    return session.page_value("state", "document.getElementById('screen-diagnostics').dataset.state")


def open_diagnostics(session, expected_phase, expected_title):
    session.check(wait_until(lambda: session.page_value("ready", "document.readyState") == "complete"),
                  "the page is ready")
    session.check(click(session, "nav-diagnostics"), "the diagnostics button was clicked")
    shown = wait_until(lambda: page_state(session) == expected_phase)
    title = text_of(session, "title", "diagnostics-title")
    session.check(shown and title == expected_title, "the diagnostics screen says: %s (state %s)" % (title, page_state(session)))
    session.check(session.page_value("visible", "document.getElementById('screen-diagnostics').hidden") == "false",
                  "the diagnostics screen is the one shown")
    check_page_words(session)


def check_page_words(session):
    # Compared inside the page, so the token itself never passes through this test's output.
    session.check(session.page_value(
        "token", "document.body.textContent.includes(window.__TAVRELIN_API_TOKEN__)") == "false",
        "the page shows no API token")
    shown = session.page_value("words", "document.getElementById('screen-diagnostics').innerText") or ""
    session.check(bool(shown) and "sidecar_" not in shown and "_config_" not in shown,
                  "the screen speaks in words, not codes: %s" % shown[:300])


def log_records(state):
    records = []
    try:
        with open(os.path.join(state, "logs", "farowend-harness.log"), encoding="utf-8", errors="replace") as log:
            for line in log:
                if line.startswith("[tavrelin-startup] "):
                    records.append(json.loads(line[len("[tavrelin-startup] "):]))
    except OSError:
        pass
    return records


def healthy(session, fwh):
    session.env["TAVRELIN_FWH_BIN"] = fwh
    if not session.start():
        return
    open_diagnostics(session, "running", "The local service is running.")
    session.check(click(session, "nav-startup"), "the start-up screen was shown again")
    session.check(click(session, "nav-diagnostics"), "the diagnostics screen was opened a second time")
    session.check(wait_until(lambda: page_state(session) == "running"), "it still says running")
    phases = [record.get("phase") for record in log_records(session.state)]
    session.check("startup_failure" not in phases and "loopback_probe" not in phases,
                  "opening the screen left no diagnosis in the service log: %s" % phases)

    session.check(click(session, "diagnostics-full-check"), "a full check was asked for")
    port = session.page_value("port", "new URL(window.__TAVRELIN_HTTP__).port")
    facts = wait_until(lambda: text_of(session, "facts", "diagnostics-facts")) or ""
    session.check(bool(port) and port in facts, "the facts show the service's port %s: %s" % (port, facts))
    session.check(fwh in facts, "the facts show the service program's path")
    session.check("farowend-harness.log.old" in facts, "the facts show the previous log's path")
    log = text_of(session, "log", "diagnostics-log") or ""
    session.check(log.startswith("The service's log: ") and log.endswith("farowend-harness.log"),
                  "the panel says where the log is: %s" % log)
    session.check(wait_until(lambda: page_state(session) == "running") and
                  text_of(session, "title", "diagnostics-title") == "The local service is running.",
                  "after the full check the service still reads as running")
    check_page_words(session)

    records = wait_until(lambda: [r for r in log_records(session.state) if r.get("phase") == "loopback_probe"] and
                         log_records(session.state)) or []
    phases = [record.get("phase") for record in records]
    session.check(phases.count("startup_failure") == 1 and phases[-1] == "loopback_probe",
                  "the full check left its records in the service log: %s" % phases[-3:])
    probe = [record for record in records if record.get("phase") == "loopback_probe"]
    http = probe[-1].get("result", {}).get("http") if probe else None
    session.check(http == {"outcome": "headers_received", "status": 200},
                  "the loopback probe found the service healthy: %s" % http)

    # The service dies: the screen shown follows, and the restart brings it back.
    session.check(click(session, "nav-startup"), "the start-up screen was shown")
    service = processes_with("TAVRELIN_STATE_DIR=" + session.state, fwh)
    session.check(len(service) == 1, "the stand-in service runs: %s" % service)
    for pid in service:
        os.kill(pid, signal.SIGKILL)
    stopped = "The local service stopped."
    session.check(wait_until(lambda: text_of(session, "startup", "startup-title") == stopped),
                  "the start-up screen notices the service stopped: %s" % text_of(session, "startup", "startup-title"))
    advice = text_of(session, "advice", "startup-advice") or ""
    session.check("signal 9 (SIGKILL)" in advice, "and says how it ended: %s" % advice)
    session.check(click(session, "startup-restart"), "the restart button was clicked")
    session.check(wait_until(lambda: session.page_value(
        "step", "document.querySelector('#step-service .step__state').textContent") == "running"),
        "after the restart the service runs again")
    session.check(session.page_value("panel", "document.getElementById('startup-service').hidden") == "true",
                  "and the start-up screen no longer shows a problem")
    restarted = processes_with("TAVRELIN_STATE_DIR=" + session.state, fwh)
    session.check(len(restarted) == 1 and restarted != service, "a new service process runs: %s" % restarted)
    code = session.stop()
    session.check(code == 0, "SIGTERM ends it with code 0 (got %s)" % code)


def missing(session, root):
    bin_dir = os.path.join(root, "bin")
    os.mkdir(bin_dir)
    fake = os.path.join(bin_dir, "systemd-inhibit")
    with open(fake, "w") as script:
        script.write(REFUSING_INHIBITOR)
    os.chmod(fake, 0o755)
    session.env.update({"TAVRELIN_FWH_BIN": os.path.join(root, "absent", "fwh"),
                        "PATH": bin_dir + os.pathsep + session.env.get("PATH", "")})
    if not session.start():
        return
    missing_title = "The local service program is missing."
    session.check(wait_until(lambda: text_of(session, "startup", "startup-title") == missing_title),
                  "the start-up screen says the program is missing: %s" % text_of(session, "startup", "startup-title"))
    step = session.page_value("step", "document.querySelector('#step-service .step__state').textContent")
    session.check(step == "not answering", "the start-up step no longer waits: %s" % step)
    startup_log = text_of(session, "startup-log", "startup-log") or ""
    session.check(startup_log.startswith("The service's log: ") and "farowend-harness.log" in startup_log,
                  "the start-up screen says where the log is: %s" % startup_log)
    open_diagnostics(session, "down", missing_title)
    session.check(session.page_value("code", "document.getElementById('screen-diagnostics').dataset.code") ==
                  "sidecar_missing", "the diagnosis found the program missing")
    session.check(session.page_value("repair", "document.getElementById('diagnostics-repair-panel').hidden") == "true",
                  "no repair is offered for a missing program")
    session.check(click(session, "diagnostics-restart"), "the restart button was clicked")
    expected = "The restart failed: " + REFUSED_RESTART
    result = wait_until(lambda: text_of(session, "restart", "diagnostics-restart-status") == expected)
    session.check(result, "the restart shows the command's refusal: %s" %
                  text_of(session, "restart", "diagnostics-restart-status"))
    # The screen checks the service again after the refusal; wait for that check to settle.
    session.check(wait_until(lambda: text_of(session, "title", "diagnostics-title") == missing_title),
                  "and the program is still missing: %s" % text_of(session, "title", "diagnostics-title"))

    session.check(click(session, "nav-settings"), "the settings button was clicked")
    for toggle in ("pref-keep-awake", "pref-autostart"):
        state = wait_until(lambda: text_of(session, toggle, toggle + "-state") in ("On", "Off"))
        session.check(state and text_of(session, toggle, toggle + "-state") == "Off", "%s starts off" % toggle)

    autostart = os.path.join(session.env["XDG_CONFIG_HOME"], "autostart")
    session.check(click(session, "pref-autostart"), "launch at login was switched")
    session.check(wait_until(lambda: text_of(session, "on", "pref-autostart-state") == "On"),
                  "launch at login shows On")
    session.check(bool(os.listdir(autostart)) if os.path.isdir(autostart) else False, "an autostart entry was written")
    session.check(click(session, "pref-autostart"), "launch at login was switched back")
    session.check(wait_until(lambda: text_of(session, "off", "pref-autostart-state") == "Off"),
                  "launch at login shows Off again")
    session.check(not os.path.isdir(autostart) or not os.listdir(autostart), "the autostart entry is gone")

    session.check(click(session, "pref-keep-awake"), "keep-awake was switched")
    note = wait_until(lambda: text_of(session, "note", "pref-keep-awake-note"))
    session.check(note == "Keep-awake could not be turned on on this system.", "keep-awake says it stayed off: %s" % note)
    session.check(text_of(session, "awake", "pref-keep-awake-state") == "Off", "keep-awake shows the answered Off")
    code = session.stop()
    session.check(code == 0, "SIGTERM ends it with code 0 (got %s)" % code)


def main():
    args = sys.argv[1:]
    if len(args) < 2 or (args[1], len(args)) not in (("healthy", 3), ("missing", 2)):
        print(__doc__)
        return 2
    program, scenario = args[0], args[1]
    with tempfile.TemporaryDirectory(prefix="pinuva-e2e-") as root:
        session = Session(program, root)
        try:
            if scenario == "healthy":
                healthy(session, args[2])
            else:
                missing(session, root)
        finally:
            session.report()
    return 1 if session.failures else 0


if __name__ == "__main__":
    sys.exit(main())
