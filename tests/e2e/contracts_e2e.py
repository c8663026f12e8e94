#!/usr/bin/env python3
"""End-to-end test of the contracts screen with the real program and the stand-in local service.

Run on a display (tests/e2e/with-display.sh does that under Xvfb):
    contracts_e2e.py PATH/TO/pinuva-e2e PATH/TO/fwh configured [--shots FOLDER]
    contracts_e2e.py PATH/TO/pinuva-e2e PATH/TO/fwh none [--shots FOLDER]

Each starts the test build with a fresh state folder and the stand-in service (TAVRELIN_FWH_BIN),
and steers its page through the test build's requests on standard input:
  configured  the stand-in names its own portal page: showing the contracts screen opens the portal
              window ("tavrelin-fwh · Contract Management") by itself, nothing typed, and the screen
              says the portal's origin; showing the screen again brings the same window forward
              (still one window); closed by its own close button, the window goes and the screen
              says so and offers to open it again, which opens it;
  none        the stand-in has no portal (FWH_LEGAL_PORTAL_URL empty): the screen says so and no
              portal window opens.
Both end the program with SIGTERM and expect exit code 0. With --shots, pictures of the whole
screen are kept in FOLDER (taken with `import -window root`).
"""

import sys
import tempfile

from app_e2e import find_windows
from lifecycle_e2e import Session, shoot, shots_folder, wait_until

PORTAL_TITLE = "tavrelin-fwh · Contract Management"
SHOWN_WITHIN = 10  # seconds; the window is built before the command answers, only mapping it waits


def portal(session):
    """The program's own portal window: "1" shown, "0" hidden, "missing" when it has none."""
    return session.ask("visible contract-portal", "[e2e] visible contract-portal ")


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


def one_portal_shown(session):
    """The program's one portal window is shown, and it is the one window of that title on screen."""
    return wait_until(lambda: portal(session) == "1" and len(find_windows(PORTAL_TITLE)) == 1, seconds=SHOWN_WITHIN)


def configured(session, shots):
    session.check(click(session, "nav-contracts"), "the contracts screen was shown")
    said = settled(session)
    session.check(said.startswith("The contract portal is open on http://127.0.0.1:"),
                  "the screen says where the portal opened: %s" % said)
    session.check(wait_until(lambda: len(find_windows(PORTAL_TITLE)) == 1),
                  "the portal window opened by itself")
    session.check(click(session, "nav-startup") and click(session, "nav-contracts"), "the contracts screen was shown again")
    again = settled(session)
    session.check(again.startswith("The contract portal is open on") and one_portal_shown(session),
                  "showing it again brings the same window forward: %s" % again)
    shoot(shots, "contracts-portal-open.png")

    # Closed by its own close button: the screen follows the window.
    session.check(session.ask("close contract-portal", "[e2e] done close ") == "contract-portal",
                  "the portal window was asked to close as its close button does")
    gone = wait_until(lambda: status(session) == "The contract portal window is closed." and portal(session) == "missing"
                      and len(find_windows(PORTAL_TITLE)) == 0, seconds=SHOWN_WITHIN)
    session.check(gone, "the screen says the portal window is closed: %s" % status(session))
    offer = session.page_value("offer", "(() => { const b = document.getElementById('contracts-open');"
                                        " return b.disabled ? 'disabled' : b.textContent; })()")
    session.check(offer == "Open the contract portal again", "it offers to open it again: %s" % offer)
    shoot(shots, "contracts-portal-closed.png")
    session.check(click(session, "contracts-open"), "the offer was taken")
    reopened = settled(session)
    session.check(reopened.startswith("The contract portal is open on") and one_portal_shown(session),
                  "the portal window opened again: %s" % reopened)


def none(session, shots):
    session.check(click(session, "nav-contracts"), "the contracts screen was shown")
    said = settled(session)
    session.check(said == "No contract portal is configured for your company.", "the screen says: %s" % said)
    # The command was never sent: the program has no portal window, and none is on screen.
    session.check(portal(session) == "missing" and len(find_windows(PORTAL_TITLE)) == 0, "no portal window opened")
    shoot(shots, "contracts-none.png")


def main():
    shots, args = shots_folder(sys.argv[1:])
    if len(args) != 3 or args[2] not in ("configured", "none"):
        print(__doc__)
        return 2
    program, fwh, scenario = args
    with tempfile.TemporaryDirectory(prefix="pinuva-e2e-") as root:
        extra = {"TAVRELIN_FWH_BIN": fwh}
        if scenario == "none":
            extra["FWH_LEGAL_PORTAL_URL"] = ""
        return Session(program, root, extra).run_page(lambda session: (configured if scenario == "configured" else none)(
            session, shots))


if __name__ == "__main__":
    sys.exit(main())
