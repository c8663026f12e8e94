#!/usr/bin/env python3
"""Every screen of the real program at the window sizes people use, laid out by the real WebKit.

Run on a display of at least 1600x1000 (tests/e2e/with-display.sh gives one under Xvfb):
    screens_e2e.py PATH/TO/pinuva-e2e [--shots FOLDER]
With GDK_DPI_SCALE set (large text), the page is zoomed as the user's desktop zooms it.

It starts the test build with a fresh state folder and, for each window size (1024x768, 1200x800,
1600x1000), resizes the main window and opens every screen with its navigation button. Each time:
  - every navigation button lies inside the window, and is what the window shows at its middle
    (nothing cut off, nothing laid over it);
  - the page is no wider than the window, and every visible control of the shown screen lies
    inside it horizontally;
  - the keyboard focus is on the shown screen's heading.
With --shots, a picture of the window is kept for each screen and size, as
FOLDER/SCREEN-WIDTHxHEIGHT.png.
"""

import json
import os
import subprocess
import sys
import tempfile

from app_e2e import MAIN_TITLE, find_windows
from lifecycle_e2e import Session, wait_until

SIZES = [(1024, 768), (1200, 800), (1600, 1000)]
SCREENS = ["startup", "settings", "diagnostics", "organizer", "plugins", "brand", "platforms", "contracts", "exports"]

# Evaluated in the page: the window's inner size, and what is out of reach or cut off.
LAYOUT = """(() => {
  const width = window.innerWidth + 1;  /* a zoomed page's widths round either way */
  const problems = [];
  const where = (node) => node.id || node.tagName.toLowerCase() + '.' + node.className;
  for (const button of document.querySelectorAll('.titlebar__nav button')) {
    const box = button.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    if (box.left < 0 || box.right > width || box.top < 0 || box.bottom > window.innerHeight)
      problems.push(`navigation ${button.id} at ${Math.round(box.left)}..${Math.round(box.right)} of ${width}`);
    else if (!hit || !button.contains(hit))
      problems.push(`navigation ${button.id} is covered by ${hit ? where(hit) : 'nothing'}`);
  }
  const page = document.documentElement.scrollWidth;
  if (page > width) problems.push(`the page is ${page} px wide in a ${width} px window`);
  const shown = document.querySelector('.screen:not([hidden])');
  for (const control of shown.querySelectorAll('button, input, select, textarea, progress, meter')) {
    if (control.getClientRects().length === 0) continue;
    const box = control.getBoundingClientRect();
    if (box.left < 0 || box.right > width)
      problems.push(`${where(control)} at ${Math.round(box.left)}..${Math.round(box.right)} of ${width}`);
  }
  return JSON.stringify({ width, height: window.innerHeight, focus: document.activeElement && document.activeElement.id,
                          shown: shown.id, problems });
})()"""
LAYOUT = " ".join(line.strip() for line in LAYOUT.splitlines())  # one request is one line


def main():
    args = sys.argv[1:]
    shots = None
    if len(args) == 3 and args[1] == "--shots":
        shots = os.path.abspath(args[2])
        os.makedirs(shots, exist_ok=True)
    elif len(args) != 1:
        print(__doc__)
        return 2
    with tempfile.TemporaryDirectory(prefix="pinuva-screens-e2e-") as root:
        session = Session(args[0], root)
        try:
            if session.start():
                run(session, shots)
        finally:
            session.report()
    return 1 if session.failures else 0


def window_width(window):
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True,
                              check=True).stdout
    return int(dict(line.split("=", 1) for line in geometry.split())["WIDTH"])


def run(session, shots):
    session.check(wait_until(lambda: session.page_value("ready", "document.readyState") == "complete"),
                  "the page is ready")
    window = find_windows(MAIN_TITLE)[0]
    # Large text (GDK_DPI_SCALE) zooms the page: its pixels are then that much wider than the screen's.
    inner = lambda: int(session.page_value("width", "window.innerWidth") or 0)
    zoom = window_width(window) / max(1, inner())
    print("     the page's zoom: %.2f" % zoom)
    for width, height in SIZES:
        subprocess.run(["xdotool", "windowmove", window, "0", "0"], check=True)
        subprocess.run(["xdotool", "windowsize", window, str(width), str(height)], check=True)
        resized = wait_until(lambda: abs(inner() * zoom - width) <= 2, seconds=20)
        session.check(resized, "the window is %d wide, its page %d" % (width, inner()))
        for name in SCREENS:
            clicked = session.page_value("click", "(document.getElementById('nav-%s').click(), 'clicked')" % name)
            session.check(clicked == "clicked", "the %s button was clicked" % name)
            # The screen's code arrives after its first click; the layout is read once it settled.
            wait_until(lambda: False, seconds=0.5)
            answer = session.page_value("layout", LAYOUT)
            layout = json.loads(answer) if answer and not answer.startswith("error") else None
            label = "%s at %dx%d" % (name, width, height)
            session.check(layout is not None and layout["shown"] == "screen-" + name,
                          "%s: the screen is shown (%s)" % (label, answer))
            if layout is None:
                continue
            session.check(not layout["problems"], "%s: nothing out of reach or cut off %s" % (label, layout["problems"]))
            session.check(layout["focus"] == name + "-heading",
                          "%s: the focus is on the screen's heading (%s)" % (label, layout["focus"]))
            if shots:
                path = os.path.join(shots, "%s-%dx%d.png" % (name, width, height))
                subprocess.run(["import", "-window", window, "png:" + path], check=True)


if __name__ == "__main__":
    sys.exit(main())
