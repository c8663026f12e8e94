#!/usr/bin/env python3
"""The main thread while a file picker opens: the first one of a run and the ones after it.

Starts the test build of the program (its control channel evaluates scripts in the page and says
how long the main loop went without turning) with the stand-in service, then, --openings times per
session, has the page call one picker command and waits for the picker's window. Each opening gives
  - shown: from the page's call to the picker's window on screen (xdotool sees it mapped);
  - open stall: the longest stretch the main loop did not turn from the call until 0.3 s after the
    window showed (the program's "stall" request, a 4 ms tick);
  - close stall: the same from the cancel until the page had its answer.
The picker is cancelled through the control channel (GTK's own chooser, in this process) or, with
--portal, with Escape sent to the portal's window (the chooser then runs in another process).
Sessions are interleaved across variants (--variant NAME=VALUE starts one more with that
environment; --portal adds GTK_USE_PORTAL=1 with a portal on the session bus), each session on a
session bus of its own, so a portal starts afresh with each.
Run it on a display; see bench/README.md.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from app_e2e import find_windows  # noqa: E402
from lifecycle_e2e import Session, wait_until  # noqa: E402

# The page's command, its arguments and the title of the picker it shows.
KINDS = {
    "folder": ("pick_folder", "{}", "Choose a Folder"),
    "files": ("pick_material_files", "{}", "Open"),
    "save": ("save_transcript", '{name: "bench.txt", text: "x"}', "Save"),
}
SETTLE_S = 0.3


def stall_ms(session):
    answer = session.ask("stall", "[e2e] stall ")
    if answer is None or not answer.endswith(" ms"):
        raise RuntimeError(f"the program did not say its stall: {answer!r}")
    return float(answer[:-3])


class NoPicker(RuntimeError):
    pass


def one_opening(session, kind, tag, portal):
    command, args, title = KINDS[kind]
    stall_ms(session)  # from here
    start = time.monotonic()
    sent = session.page_value(tag, "(() => { window.__pick = 'waiting'; window.__TAVRELIN_SHELL__.invoke(%r, %s)"
                                   ".then(() => { window.__pick = 'answered'; }, () => { window.__pick = 'failed'; });"
                                   " return 'sent'; })()" % (command, args))
    if sent != "sent":
        raise RuntimeError(f"the page did not call {command}: {sent!r}")
    # GTK's own chooser is a window of this process. The portal's is another process's: a window of that
    # title that was there before (the portal's picker of a session before, going away) is not this one.
    # This process's own picker of the opening before is gone by now, and X may give its number again.
    owner = None if portal else session.child.pid
    earlier = set(find_windows(title)) if portal else set()
    windows = []
    if not wait_until(lambda: windows.extend(set(find_windows(title, owner)) - earlier) or windows, seconds=30,
                      step=0.005):
        raise NoPicker(f"no picker titled {title!r} showed; the page's call: {session.page_value(tag + 'w', 'window.__pick')}")
    shown = time.monotonic() - start
    time.sleep(SETTLE_S)
    opened = stall_ms(session)
    if portal:
        # The chooser's toplevel is one of the windows of that title (GTK maps a helper window too).
        for window in windows:
            subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", "--window", window, "Escape"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        answer = session.ask("savepanel /nonexistent -", "[e2e] savepanel ")
        if answer is None or answer.startswith("error"):
            raise RuntimeError(f"the picker could not be cancelled: {answer!r}")
    if not wait_until(lambda: session.page_value(tag + "a", "window.__pick") != "waiting", seconds=30, step=0.01):
        raise RuntimeError("the page had no answer after the cancel")
    time.sleep(SETTLE_S)
    closed = stall_ms(session)
    wait_until(lambda: not set(windows) & set(find_windows(title)), seconds=10, step=0.02)
    return shown * 1000, opened, closed


def check_portal():
    """The session bus starts the portal and its GTK backend when asked (their D-Bus service files)."""
    for program in ("/usr/libexec/xdg-desktop-portal-gtk", "/usr/libexec/xdg-desktop-portal"):
        if not os.path.exists(program):
            sys.exit(f"--portal needs {program} (Debian: xdg-desktop-portal, xdg-desktop-portal-gtk)")


class PrivateBus:
    """A session bus of one session's own: the portal it starts (on demand) ends with it, so no
    session meets the portal, or a picker, of another."""

    def __init__(self):
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.daemon.stdout.readline().strip()
        if not self.address:
            self.end()
            raise RuntimeError("the private session bus did not start")

    def end(self):
        self.daemon.terminate()
        try:
            self.daemon.wait(10)
        except subprocess.TimeoutExpired:
            self.daemon.kill()
            self.daemon.wait()


def summary(xs):
    return f"{min(xs):7.1f} {statistics.median(xs):7.1f} {max(xs):7.1f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(ROOT / "build/release"), help="the build folder (pinuva-e2e, fwh)")
    ap.add_argument("-n", "--sessions", type=int, default=5, help="sessions per variant")
    ap.add_argument("--openings", type=int, default=4, help="pickers opened one after another in a session")
    ap.add_argument("--kind", choices=sorted(KINDS), default="save", help="which picker")
    ap.add_argument("--variant", action="append", default=[], metavar="NAME=VALUE",
                    help="one more variant with this environment (repeatable)")
    ap.add_argument("--portal", action="store_true",
                    help="one more variant with GTK_USE_PORTAL=1: the desktop portal's chooser (its GTK backend)")
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("run.py needs a display: tests/e2e/with-display.sh python3 bench/picker/run.py")
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        sys.exit("run.py needs a session bus (tests/e2e/with-display.sh starts one)")
    build = Path(opts.build)
    program, fwh = build / "tests/e2e/pinuva-e2e", build / "tools/fwh/fwh"
    for f in (program, fwh):
        if not f.exists():
            sys.exit(f"missing {f}: cmake --build {build} --target pinuva-e2e fwh")

    variants = [("GTK chooser", {}, False)]
    for item in opts.variant:
        name, _, value = item.partition("=")
        variants.append((item, {name: value}, False))
    if opts.portal:
        check_portal()
        variants.append(("portal chooser", {"GTK_USE_PORTAL": "1"}, True))

    results = {name: [] for name, _, _ in variants}
    with open("/proc/loadavg") as f:
        print(f"load before: {f.read().split()[:3]}", flush=True)
    for round_number in range(opts.sessions):
        for name, env, portal in variants:
            root = tempfile.mkdtemp(prefix="pinuva-picker-")
            bus = PrivateBus()
            session = Session(str(program), root, dict(env, TAVRELIN_FWH_BIN=str(fwh),
                                                       DBUS_SESSION_BUS_ADDRESS=bus.address))
            try:
                if not session.start():
                    raise RuntimeError("the program did not start")
                time.sleep(1.0)
                rows = []
                for i in range(opts.openings):
                    try:
                        rows.append(one_opening(session, opts.kind, f"p{i}", portal))
                    except NoPicker as missing:
                        # The portal now and then answers a request without showing its window;
                        # that opening is left out (and said), the session goes on.
                        print(f"session {round_number + 1:2d} {name}: opening {i + 1} left out: {missing}",
                              flush=True)
                        if not portal:
                            raise
                        rows.append(None)
            finally:
                session.stop()
                bus.end()
                shutil.rmtree(root, ignore_errors=True)
            results[name].append(rows)
            print(f"session {round_number + 1:2d} {name:28s} " + "  ".join(
                "[none]" if row is None else "[shown %6.1f open %6.1f close %5.1f]" % row for row in rows), flush=True)
    with open("/proc/loadavg") as f:
        print(f"load after: {f.read().split()[:3]}")

    print(f"\n{opts.kind} picker, ms (min median max) over {opts.sessions} sessions")
    print(f"{'variant':28s} {'which':7s} {'shown':>23s} {'open stall':>23s} {'close stall':>23s}")
    for name, _, _ in variants:
        for label, pick in (("first", lambda rows: rows[:1]), ("later", lambda rows: rows[1:])):
            picked = [row for rows in results[name] for row in pick(rows) if row is not None]
            if not picked:
                continue
            cols = [summary([row[k] for row in picked]) for k in range(3)]
            print(f"{name:28s} {label:7s} {cols[0]:>23s} {cols[1]:>23s} {cols[2]:>23s}")


if __name__ == "__main__":
    main()
