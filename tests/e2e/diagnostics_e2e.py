#!/usr/bin/env python3
"""End-to-end tests of the diagnostics screen and the settings toggles, with the real program.

Run on a display (tests/e2e/with-display.sh does that under Xvfb):
    diagnostics_e2e.py PATH/TO/pinuva-e2e healthy PATH/TO/fwh
    diagnostics_e2e.py PATH/TO/pinuva-e2e missing

Each starts the test build with a fresh state folder and steers its page through the test build's
requests on standard input (TAVRELIN_E2E_CONTROL), reading the page's elements back:
  healthy  the stand-in local service runs (TAVRELIN_FWH_BIN): the diagnostics screen answers
           "sidecar_unreachable" (the code of a running service) with the launch's port, the page
           shows no token, and the service log gained the diagnosis's records, the loopback probe
           having received status 200 from the health endpoint.
  missing  TAVRELIN_FWH_BIN names no file: the screen answers "sidecar_missing", and the repair
           button shows the command's refusal as sent. The settings toggles show what their
           commands answer: launch at login turns on (the autostart file appears) and off again;
           keep-awake stays off, with a note, when the keep-awake tool refuses at once.
"""

import json
import os
import sys
import tempfile

from lifecycle_e2e import Session, wait_until

REFUSED_REPAIR = "Configuration repair requires an exited local service"

REFUSING_INHIBITOR = """#!/bin/sh
# Stands in for a systemd-inhibit that cannot reach the session's login manager.
exit 1
"""


def text_of(session, tag, element_id):
    return session.page_value(tag, "document.getElementById('%s').textContent" % element_id)


def click(session, element_id):
    return session.page_value("click", "(document.getElementById('%s').click(), 'clicked')" % element_id) == "clicked"


def open_diagnostics(session, expected_code):
    session.check(wait_until(lambda: session.page_value("ready", "document.readyState") == "complete"),
                  "the page is ready")
    session.check(click(session, "nav-diagnostics"), "the diagnostics button was clicked")
    shown = wait_until(lambda: session.page_value(
        "state", "document.getElementById('screen-diagnostics').dataset.state") in ("ready", "error"))
    code = text_of(session, "code", "diagnostics-code")
    session.check(shown and code == expected_code, "the diagnostics screen answers %s (got %s)" % (expected_code, code))
    session.check(session.page_value("visible", "document.getElementById('screen-diagnostics').hidden") == "false",
                  "the diagnostics screen is the one shown")
    explanation = text_of(session, "explanation", "diagnostics-explanation")
    session.check(bool(explanation) and not explanation.startswith("Unknown"), "the code is explained: %s" % explanation)
    # Compared inside the page, so the token itself never passes through this test's output.
    session.check(session.page_value(
        "token", "document.body.textContent.includes(window.__TAVRELIN_API_TOKEN__)") == "false",
        "the page shows no API token")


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
    open_diagnostics(session, "sidecar_unreachable")
    port = session.page_value("port", "new URL(window.__TAVRELIN_HTTP__).port")
    facts = text_of(session, "facts", "diagnostics-facts") or ""
    session.check(bool(port) and port in facts, "the facts show the service's port %s: %s" % (port, facts))
    session.check(fwh in facts, "the facts show the service program's path")
    session.check("farowend-harness.log.old" in facts, "the facts show the previous log's path")

    phases = [record.get("phase") for record in log_records(session.state)]
    session.check("startup_failure" in phases and phases[-1] == "loopback_probe",
                  "the diagnosis left its records in the service log: %s" % phases[-3:])
    probe = [record for record in log_records(session.state) if record.get("phase") == "loopback_probe"]
    http = probe[-1].get("result", {}).get("http") if probe else None
    session.check(http == {"outcome": "headers_received", "status": 200},
                  "the loopback probe found the service healthy: %s" % http)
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
    open_diagnostics(session, "sidecar_missing")
    session.check(click(session, "diagnostics-repair"), "the repair button was clicked")
    result = wait_until(lambda: (text_of(session, "repair", "diagnostics-repair-result") or "").replace("Repairing…", ""))
    session.check(result == REFUSED_REPAIR, "the repair shows the command's refusal: %s" % result)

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
