#!/usr/bin/env python3
"""End-to-end test of what the Platforms screen says and acts on, and of presses made before a
screen's code is there, with the real program and the stand-in local service.

Run on a display (tests/e2e/with-display.sh gives one under Xvfb):
    platforms_e2e.py PATH/TO/pinuva-e2e PATH/TO/fwh SCENARIO [--shots FOLDER]

Each scenario starts the test build with a fresh state folder and the stand-in service, whose
platform addresses (https://PLATFORM.invalid/) load nowhere: a view shows an error page, which is
all these checks need.
  early-presses  each screen with a form is shown for the first time and its submit button pressed
                 in the same turn, before the screen's code has arrived: the submission is stopped,
                 the screen's content is inert until the code is there, the page is not loaded
                 again (it stays on that screen, its own state kept), and nothing is opened.
  open-platform  Douyin is opened; a pick of Taobao in the list is not taken while it is open (the
                 list shows Douyin); a capture is labelled Douyin; a second Open pressed while one
                 runs is refused in words; after Close the list is free again.
  addresses      a connection whose address its own allowed domain does not cover is said to be
                 refused (not "replaced"); connections whose address and allowed domain are the
                 same upper-case ASCII or international name open.
With --shots, pictures of the whole screen are kept in FOLDER (taken with `import -window root`).
"""

import json
import sys
import tempfile

from lifecycle_e2e import Session, one_line, shoot, shots_folder, wait_until

SETTLED_WITHIN = 60  # seconds; the stand-in service may still be starting at first
OPENED = "Opening the platform: done."
REFUSED_PRESS = "Opening the platform is still under way: this press was not taken."

# The screens with a form: the form's submit button, and the field a valid form needs filled.
FORMS = [("organizer", "organizer-preview", ("organizer-root", "/tmp")),
         ("plugins", "plugins-add", ("plugins-package", "@scope/plugin@1.0.0")),
         ("brand", "brandform-save", None),
         ("platforms", "platforms-open", None)]

# Shows a screen for the first time and presses its form's submit button in the same turn, before
# the screen's code has arrived (it is fetched after this script has run). Answers whether the
# screen's content was inert then, and how each submission the press made ended: "prevented", or
# "native" when nothing stopped it and the page would be loaded again.
EARLY_PRESS = """(() => {
  const submits = [];
  const seen = (event) => submits.push(event.defaultPrevented ? 'prevented' : 'native');
  window.addEventListener('submit', seen);
  const fill = %(fill)s;
  if (fill) document.getElementById(fill[0]).value = fill[1];
  document.getElementById('nav-%(screen)s').click();
  const inert = document.querySelector('#screen-%(screen)s .panel').inert;
  document.getElementById('%(submit)s').click();
  window.removeEventListener('submit', seen);
  return JSON.stringify({inert, submits});
})()"""


def value(session, tag, expression):
    return session.page_value(tag, expression)


def status(session):
    return value(session, "status", "document.getElementById('platforms-status').textContent") or ""


def early_presses(session, shots):
    value(session, "mark", "(window.__e2eKept = 'kept', 'marked')")
    for screen, submit, fill in FORMS:
        answer = value(session, "press-" + screen, one_line(EARLY_PRESS % {
            "screen": screen, "submit": submit, "fill": json.dumps(fill)}))
        pressed = json.loads(answer) if answer and answer.startswith("{") else {}
        session.check(pressed.get("inert") is True, "%s: its content is inert until its code is there (%s)" % (screen, answer))
        session.check(pressed.get("submits") == ["prevented"],
                      "%s: the early press submitted nothing natively (%s)" % (screen, answer))
        ready = wait_until(lambda: value(session, "ready-" + screen,
                                         "document.querySelector('#screen-%s .panel').inert" % screen) == "false",
                           seconds=20)
        session.check(ready, "%s: its content takes input once its code is there" % screen)
        kept = value(session, "kept", "window.__e2eKept")
        current = value(session, "current", "document.querySelector('[aria-current=page]').dataset.target")
        session.check(kept == "kept" and current == screen,
                      "%s: the early press loaded nothing again: still on %s, the page's state kept (%s)"
                      % (screen, current, kept))
        if screen == "platforms":
            shoot(shots, "early-press-platforms.png")
            session.check(status(session) == "" and view_count(session) == 0,
                          "platforms: the early press opened nothing (status %r)" % status(session))


def view_count(session):
    answer = session.ask("children main", "[e2e] children ") or ""
    words = answer.split()
    return int(words[0]) if words and words[0].isdigit() else -1


def choose(session, platform):
    """Picks a platform in the list as a user can: only while the list takes input. A platform the
    list does not offer is added to it first (the stand-in's scripted connections)."""
    return value(session, "choose",
                 "(() => { const list = document.getElementById('platforms-platform');"
                 " if (!list.disabled) {"
                 "   if (![...list.options].some((o) => o.value === %s)) list.add(new Option(%s, %s));"
                 "   list.value = %s; list.dispatchEvent(new Event('change')); }"
                 " return list.value; })()" % ((json.dumps(platform),) * 4))


def settled_status(session, seconds=SETTLED_WITHIN):
    """The status once the action under way has answered (a press refused meanwhile is no answer)."""
    def answered():
        text = status(session)
        return text if text and not text.endswith("…") and text != REFUSED_PRESS else None
    return wait_until(answered, seconds=seconds, step=0.2) or status(session)


def press(session, element_id):
    return value(session, "press", "(document.getElementById('%s').click(), 'pressed')" % element_id) == "pressed"


def open_platform(session, platform):
    """Opens `platform` with Open; while the stand-in service is still starting, Open is pressed
    again. Answers the status it settled on."""
    choose(session, platform)

    def opened():
        press(session, "platforms-open")
        said = settled_status(session, seconds=20)
        return said if said == OPENED or ("cannot" not in said and "could not" not in said) else None
    return wait_until(opened, seconds=SETTLED_WITHIN, step=0.5) or status(session)


def show_platforms(session):
    """Shows the Platforms screen and waits until its code has mounted it (the module is there and
    the turns after it have run) and it takes input."""
    value(session, "show", "(document.getElementById('nav-platforms').click(), import('./screens/platforms.js')"
                           ".then(() => setTimeout(() => (window.__e2eMounted = 'yes'))), 'shown')")
    ready = "window.__e2eMounted === 'yes' && !document.querySelector('#screen-platforms .panel').inert"
    session.check(wait_until(lambda: value(session, "ready", ready) == "true", seconds=20),
                  "the Platforms screen is shown")


def open_platform_checks(session, shots):
    show_platforms(session)
    value(session, "identity", "(document.getElementById('platforms-identity').value = 'ada', 'set')")
    said = open_platform(session, "douyin")
    session.check(said == OPENED, "Douyin opened: %s" % said)
    session.check(wait_until(lambda: view_count(session) == 1, seconds=10), "its view is in the window")
    # The user picks Taobao in the list without pressing Open.
    shown = choose(session, "taobao")
    session.check(shown == "douyin", "the list shows the open platform, Douyin, not a later pick (%s)" % shown)
    locked = value(session, "locked", "document.getElementById('platforms-platform').disabled")
    session.check(locked == "true", "the list is locked while the platform is open")
    press(session, "platforms-capture")
    said = settled_status(session)
    headings = value(session, "headings",
                     "JSON.stringify([...document.querySelectorAll('#platforms-results h2')].map((h) => h.textContent))")
    session.check(said == "Capturing the page: done." and headings == '["douyin"]',
                  "the capture is labelled with the open platform: %s, results %s" % (said, headings))
    shoot(shots, "capture-labelled-douyin.png")
    # A second Open pressed while the first runs.
    during = value(session, "twice",
                   "(() => { const form = document.getElementById('platforms-form');"
                   " form.requestSubmit(); form.requestSubmit();"
                   " return document.getElementById('platforms-status').textContent; })()")
    session.check(during == REFUSED_PRESS, "a second Open while one runs is refused in words: %r" % during)
    shoot(shots, "second-open-refused.png")
    said = settled_status(session)
    session.check(said == OPENED, "the first Open went on: %s" % said)
    press(session, "platforms-close")
    session.check(settled_status(session) == "Closing: done.", "the platform is closed")
    free = wait_until(lambda: value(session, "free", "document.getElementById('platforms-platform').disabled") == "false",
                      seconds=10)
    session.check(free, "after Close the list is free again")


def address_checks(session, shots):
    show_platforms(session)
    said = open_platform(session, "fwh-outside-platform.invalid")
    session.check("address was refused" in said and "allowed domains" in said,
                  "an address its own allowed domains refuse is said so: %s" % said)
    session.check(view_count(session) == 0, "no view was opened for it")
    shoot(shots, "address-refused.png")
    for host in ["EXAMPLE.invalid", "БАНК.РФ"]:
        said = open_platform(session, "fwh-host-" + host)
        session.check(said == OPENED, "an address on %s, with %s allowed as written, opens: %s" % (host, host, said))
        if host == "EXAMPLE.invalid":
            shoot(shots, "upper-case-domain-opened.png")
        press(session, "platforms-close")
        session.check(settled_status(session) == "Closing: done.", "%s is closed" % host)
        wait_until(lambda: value(session, "free", "document.getElementById('platforms-platform').disabled") == "false",
                   seconds=10)


SCENARIOS = {"early-presses": early_presses, "open-platform": open_platform_checks, "addresses": address_checks}


def main():
    shots, args = shots_folder(sys.argv[1:])
    if len(args) != 3 or args[2] not in SCENARIOS:
        print(__doc__)
        return 2
    program, fwh, scenario = args
    with tempfile.TemporaryDirectory(prefix="pinuva-platforms-e2e-") as root:
        return Session(program, root, {"TAVRELIN_FWH_BIN": fwh}).run_page(
            lambda session: SCENARIOS[scenario](session, shots))


if __name__ == "__main__":
    sys.exit(main())
