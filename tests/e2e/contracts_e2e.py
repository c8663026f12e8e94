#!/usr/bin/env python3
"""End-to-end test of the contracts screen with the real program and the stand-in local service.

Run on a display (tests/e2e/with-display.sh does that under Xvfb):
    contracts_e2e.py PATH/TO/pinuva-e2e PATH/TO/fwh configured
    contracts_e2e.py PATH/TO/pinuva-e2e PATH/TO/fwh none

Each starts the test build with a fresh state folder and the stand-in service (TAVRELIN_FWH_BIN),
and steers its page through the test build's requests on standard input:
  configured  the stand-in names its own portal page: showing the contracts screen opens the portal
              window ("tavrelin-fwh · Contract Management") by itself, nothing typed, and the screen
              says the portal's origin; showing the screen again brings the same window forward
              (still one window);
  none        the stand-in has no portal (FWH_LEGAL_PORTAL_URL empty): the screen says so and no
              portal window opens.
Both end the program with SIGTERM and expect exit code 0.
"""

import sys
import tempfile
import time

from app_e2e import find_windows
from lifecycle_e2e import Session, wait_until

PORTAL_TITLE = "tavrelin-fwh · Contract Management"


def status(session):
    return session.page_value("status", "document.getElementById('contracts-status').textContent") or ""


def click(session, element_id):
    return session.page_value("click", "(document.getElementById('%s').click(), 'clicked')" % element_id) == "clicked"


def settled(session):
    """The status once the screen has finished asking; a service still starting is asked again, as
    the user would by the screen's button."""
    def finished():
        text = status(session)
        if "cannot be reached" in text or "did not answer" in text:
            click(session, "contracts-open")
            return None
        return text if text and not text.endswith("…") else None
    return wait_until(finished, step=0.3) or status(session)


def configured(session):
    session.check(click(session, "nav-contracts"), "the contracts screen was shown")
    said = settled(session)
    session.check(said.startswith("The contract portal is open on http://127.0.0.1:"),
                  "the screen says where the portal opened: %s" % said)
    session.check(wait_until(lambda: len(find_windows(PORTAL_TITLE)) == 1),
                  "the portal window opened by itself")
    session.check(click(session, "nav-startup") and click(session, "nav-contracts"), "the contracts screen was shown again")
    again = settled(session)
    time.sleep(1)
    session.check(again.startswith("The contract portal is open on") and len(find_windows(PORTAL_TITLE)) == 1,
                  "showing it again brings the same window forward: %s" % again)


def none(session):
    session.check(click(session, "nav-contracts"), "the contracts screen was shown")
    said = settled(session)
    session.check(said == "No contract portal is configured for your company.", "the screen says: %s" % said)
    time.sleep(1)
    session.check(len(find_windows(PORTAL_TITLE)) == 0, "no portal window opened")


def main():
    args = sys.argv[1:]
    if len(args) != 3 or args[2] not in ("configured", "none"):
        print(__doc__)
        return 2
    program, fwh, scenario = args
    with tempfile.TemporaryDirectory(prefix="pinuva-e2e-") as root:
        extra = {"TAVRELIN_FWH_BIN": fwh}
        if scenario == "none":
            extra["FWH_LEGAL_PORTAL_URL"] = ""
        session = Session(program, root, extra)
        try:
            if session.start():
                session.check(wait_until(lambda: session.page_value("ready", "document.readyState") == "complete"),
                              "the page is ready")
                configured(session) if scenario == "configured" else none(session)
            code = session.stop()
            session.check(code == 0, "the program ended with exit code 0 (%s)" % code)
        finally:
            session.report()
    return 1 if session.failures else 0


if __name__ == "__main__":
    sys.exit(main())
