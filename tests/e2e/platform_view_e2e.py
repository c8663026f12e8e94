#!/usr/bin/env python3
"""The platform view in the real window stays on the visible part of its area.

Run on a display (tests/e2e/with-display.sh gives one under Xvfb):
    platform_view_e2e.py PATH/TO/pinuva-e2e PATH/TO/fwh [--sizes 1280x800,1024x768] [--shots FOLDER]

It starts the test build with a fresh state folder and the stand-in service, whose platform address
(https://douyin.invalid/) loads nowhere: the view exists and shows an error page, which is all
placing needs. At each window size it opens the view from the Platforms screen, then makes the page
taller than the window (a long synchronised table), changes the status line (one line, then several)
and scrolls the page to a row of offsets. After each step the view's rectangle as GTK placed it
(the test hooks' "children" request) must come to be exactly the visible part of the view area below
the header, hidden when none is left, and must never intersect the header (with its navigation) or
the status line. With GDK_DPI_SCALE set (large text) the page is zoomed and the view is placed in
the zoomed page's points. With --shots, pictures of the whole screen are kept as
FOLDER/platforms-WIDTHxHEIGHT-STEP.png (taken with `import -window root`).
"""

import json
import math
import os
import subprocess
import sys
import tempfile

from app_e2e import MAIN_TITLE, find_windows
from lifecycle_e2e import Session, one_line, shoot, wait_until
from screens_e2e import window_width

PLACED_WITHIN = 10  # seconds; a placement takes a few frames, only a lost one reaches this

# Evaluated in the page: the rectangles that matter, in the page's coordinates.
GEOMETRY = """(() => {
  const box = (node) => { const r = node.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
  const page = document.documentElement;
  return JSON.stringify({
    header: box(document.getElementById('titlebar')),
    nav: [...document.querySelectorAll('.titlebar__nav button')].map(box),
    status: box(document.getElementById('platforms-status')),
    statusText: document.getElementById('platforms-status').textContent,
    area: box(document.getElementById('platforms-view')),
    viewport: [page.clientWidth, page.clientHeight],
    scroll: window.scrollY,
    scrollable: page.scrollHeight - page.clientHeight,
  });
})()"""

# A long synchronised table, as a platform with many works gives one.
LONG_TABLE = """(() => {
  const results = document.getElementById('platforms-results');
  const table = document.createElement('table');
  table.className = 'platforms-table';
  for (let i = 0; i < 120; i++) table.insertRow().insertCell().textContent = 'work ' + i;
  results.replaceChildren(table);
  return 'grown';
})()"""


def intersects(a, b):
    """Whether two [left, top, right, bottom] rectangles share any area."""
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def expected_view(geometry, zoom):
    """The visible part of the area below the header, in whole page points inward, in the window's
    pixels (the page is zoomed by `zoom`); None when hidden."""
    area, header, (width, height) = geometry["area"], geometry["header"], geometry["viewport"]
    left, top = max(area[0], 0), max(area[1], header[3], 0)
    right, bottom = min(area[2], width), min(area[3], height)
    left, top = -(-left // 1), -(-top // 1)
    right, bottom = right // 1, bottom // 1
    if right - left < 1 or bottom - top < 1:
        return None
    pixels = lambda points: math.floor(points * zoom + 0.5)  # as the window shell rounds
    return [pixels(left), pixels(top), pixels(left) + pixels(right - left), pixels(top) + pixels(bottom - top)]


def same_place(view, want, zoom):
    """Exactly the same, or for a zoomed page within the pixel that rounding either way gives."""
    if not isinstance(view, list) or not isinstance(want, list):
        return view == want
    slack = 0 if zoom == 1 else 1
    return all(abs(a - b) <= slack for a, b in zip(view, want))


def in_pixels(box, zoom):
    return [edge * zoom for edge in box]


class Window:
    def __init__(self, session):
        self.session = session
        self.zoom = 1.0

    def geometry(self):
        answer = self.session.page_value("geometry", one_line(GEOMETRY))
        return json.loads(answer) if answer and not answer.startswith("error") else None

    def view(self):
        """The one child view as [left, top, right, bottom], None when hidden, "absent" without one."""
        answer = self.session.ask("children main", "[e2e] children ")
        words = (answer or "").split()
        if not words or words[0] != "1":
            return "absent"
        x, y, w, h, mapped = (int(n) for n in words[1].split(","))
        return [x, y, x + w, y + h] if mapped else None

    def settled(self):
        """Waits until the view lies on the visible part of its area; answers (geometry, view)."""
        seen = {}

        def matches():
            seen["geometry"], seen["view"] = self.geometry(), self.view()
            return seen["geometry"] is not None and same_place(seen["view"], expected_view(seen["geometry"], self.zoom),
                                                               self.zoom)

        wait_until(matches, seconds=PLACED_WITHIN, step=0.05)
        return seen["geometry"], seen["view"]


def check_placed(session, window, label):
    geometry, view = window.settled()
    zoom = window.zoom
    want = expected_view(geometry, zoom) if geometry else "?"
    session.check(same_place(view, want, zoom), "%s: the view lies on the visible part of its area (%s, expected %s)" % (label, view, want))
    if isinstance(view, list) and geometry:
        # Sub-pixel rounding of a zoomed page is no overlap: the view's edges are cut by half a pixel.
        inner = [view[0] + 0.5, view[1] + 0.5, view[2] - 0.5, view[3] - 0.5] if zoom != 1 else view
        header = in_pixels(geometry["header"], zoom)
        session.check(not intersects(inner, header), "%s: the view %s is below the header %s" % (label, view, header))
        covered = [n for n, button in enumerate(geometry["nav"]) if intersects(inner, in_pixels(button, zoom))]
        session.check(not covered, "%s: no navigation button under the view (%s)" % (label, covered))
        status = in_pixels(geometry["status"], zoom)
        session.check(not intersects(inner, status),
                      "%s: the view %s leaves the status line %s free" % (label, view, status))
    return geometry


def run(session, sizes, shots):
    session.check(wait_until(lambda: session.page_value("ready", "document.readyState") == "complete"),
                  "the page is ready")
    window_id = find_windows(MAIN_TITLE)[0]
    window = Window(session)
    window.zoom = window_width(window_id) / max(1.0, float(session.page_value("w", "window.innerWidth") or 0))
    print("     the page's zoom: %.2f" % window.zoom)
    session.page_value("nav", "(document.getElementById('nav-platforms').click(), 'clicked')")
    for width, height in sizes:
        size = "%dx%d" % (width, height)
        subprocess.run(["xdotool", "windowmove", window_id, "0", "0"], check=True)
        subprocess.run(["xdotool", "windowsize", window_id, str(width), str(height)], check=True)
        # Large text (GDK_DPI_SCALE) zooms the page: its points are then that many window pixels.
        session.check(wait_until(lambda: abs(float(session.page_value("w", "window.innerWidth") or 0) * window.zoom - width)
                                 <= 2, seconds=20), "%s: the window has its size" % size)
        session.page_value("top", "(window.scrollTo(0, 0), 'top')")
        session.page_value("short", "(document.getElementById('platforms-results').replaceChildren(), 'short')")
        # Open, as the user does; the stand-in service may still be starting at first.
        def opened():
            status = session.page_value("status", "document.getElementById('platforms-status').textContent")
            if status == "Opening the platform: done.":
                return True
            if status != "Opening the platform…":
                session.page_value("open", "(document.getElementById('platforms-platform').value = 'douyin', "
                                           "document.getElementById('platforms-open').click(), 'clicked')")
            wait_until(lambda: False, seconds=0.5)
            return False
        session.check(wait_until(opened, seconds=60, step=0), "%s: the platform view opened" % size)
        check_placed(session, window, "%s after Open" % size)
        shoot(shots, "platforms-%s-opened.png" % size)

        # A status that changes: a long error wraps onto several lines and pushes the area down.
        long_status = "The synchronisation could not complete. " * 8
        session.page_value("say", "(document.getElementById('platforms-status').textContent = %s, 'said')"
                           % json.dumps(long_status))
        check_placed(session, window, "%s with a long status" % size)
        session.page_value("say", "(document.getElementById('platforms-status').textContent = 'Reloading: done.', 'said')")
        check_placed(session, window, "%s with a short status" % size)

        # A page that scrolls: the view follows, shrinks under the header and goes when nothing is left.
        session.page_value("grow", one_line(LONG_TABLE))
        geometry = check_placed(session, window, "%s with a long table" % size)
        scrollable = geometry["scrollable"] if geometry else 0
        session.check(scrollable > height, "%s: the page scrolls (%s px)" % (size, scrollable))
        area_top = int(geometry["area"][1]) if geometry else 0
        for offset in [120, area_top - 100, area_top, area_top + 200, area_top + 600, scrollable, 40, 0]:
            session.page_value("scroll", "(window.scrollTo(0, %d), 'scrolled')" % max(0, offset))
            check_placed(session, window, "%s scrolled to %d" % (size, max(0, offset)))
            if offset == area_top - 100:
                # Part of the area under the header, with a status shown.
                session.page_value("say", "(document.getElementById('platforms-status').textContent = "
                                          "'Synchronising: the platform\\'s data is being read…', 'said')")
                check_placed(session, window, "%s scrolled with a status" % size)
                shoot(shots, "platforms-%s-scrolled-status.png" % size)
            if offset == area_top + 200:
                shoot(shots, "platforms-%s-scrolled-under-header.png" % size)
        # Scrolled with a long status, then the window made smaller and larger again.
        session.page_value("scroll", "(window.scrollTo(0, 150), 'scrolled')")
        session.page_value("say", "(document.getElementById('platforms-status').textContent = %s, 'said')"
                           % json.dumps(long_status))
        check_placed(session, window, "%s scrolled with a long status" % size)
        shoot(shots, "platforms-%s-scrolled-long-status.png" % size)
        subprocess.run(["xdotool", "windowsize", window_id, str(width - 200), str(height - 150)], check=True)
        check_placed(session, window, "%s made smaller" % size)
        subprocess.run(["xdotool", "windowsize", window_id, str(width), str(height)], check=True)
        check_placed(session, window, "%s made larger again" % size)


def main():
    args = sys.argv[1:]
    if len(args) < 2:
        print(__doc__)
        return 2
    program, fwh, rest = args[0], args[1], args[2:]
    sizes = [(1280, 800), (1024, 768)]
    shots = None
    while rest:
        if rest[0] == "--sizes" and len(rest) > 1:
            sizes = [tuple(int(n) for n in size.split("x")) for size in rest[1].split(",")]
        elif rest[0] == "--shots" and len(rest) > 1:
            shots = os.path.abspath(rest[1])
            os.makedirs(shots, exist_ok=True)
        else:
            print(__doc__)
            return 2
        rest = rest[2:]
    with tempfile.TemporaryDirectory(prefix="pinuva-platform-view-e2e-") as root:
        session = Session(program, root, {"TAVRELIN_FWH_BIN": fwh})
        try:
            if session.start():
                run(session, sizes, shots)
        finally:
            session.report()
    return 1 if session.failures else 0


if __name__ == "__main__":
    sys.exit(main())
