#!/usr/bin/env python3
"""End-to-end test of the run folder, with the real program on a display.

Run on a display (tests/e2e/with-display.sh does that under Xvfb):
    run_folder_e2e.py PATH/TO/pinuva-e2e

Without $XDG_RUNTIME_DIR the instance lock and its socket go to `run` in
the state folder. Each case puts something there and starts the program:
  a link to an outside folder, a FIFO, a link to /dev/zero, a file
                      the program starts all the same (window shown, page loaded), says on standard
                      error which path it refused for the single instance (the tray keeps its icon
                      in the program's own runtime folder), and nothing outside the state folder is
                      written or has its mode changed; SIGTERM ends it with code 0.
  nothing             `run` is made private (0700), a second launch hands over to the first and
                      exits 0, and at the exit nothing of the instance or the tray is left in it.
                      The web engine gets a private runtime folder of the program's own, removed at
                      the exit: nothing of its sandbox lands in the cache folder. The window's web
                      data is in the state folder, none in the user's data or cache folder.
"""

import os
import stat
import subprocess
import sys
import tempfile

from lifecycle_e2e import HANG_GUARD, Session, descendants_of, wait_until
from app_e2e import MAIN_TITLE, find_windows


def refused_case(program, root, label, place):
    outside = os.path.join(root, "outside")
    os.mkdir(outside)
    os.chmod(outside, 0o755)
    kept = os.path.join(outside, "kept.txt")
    with open(kept, "w") as file:
        file.write("the user's\n")
    os.chmod(kept, 0o644)
    session = Session(program, root)
    del session.env["XDG_RUNTIME_DIR"]
    run = os.path.join(session.state, "run")
    place(run, outside)
    print("---- %s" % label, flush=True)
    try:
        session.check(session.start(), "the program starts with %s at state/run" % label)
        said = "\n".join(session.err.lines)
        session.check("[tavrelin] single instance unavailable: %s " % run in said,
                      "the single instance names the refused path")
        session.check("the tray shows the stock icon" not in said,
                      "the tray keeps its icon in the program's own runtime folder, away from the refused path")
        code = session.stop()
        session.check(code == 0, "SIGTERM ends it with code 0 (got %s)" % code)
        session.check(stat.S_IMODE(os.stat(outside).st_mode) == 0o755, "the outside folder keeps its mode")
        session.check(sorted(os.listdir(outside)) == ["kept.txt"], "nothing was written in the outside folder: %s"
                      % sorted(os.listdir(outside)))
        with open(kept) as file:
            session.check(file.read() == "the user's\n" and stat.S_IMODE(os.stat(kept).st_mode) == 0o644,
                          "the outside file is as it was")
        session.check(os.path.lexists(run), "what was at state/run is left there")
    finally:
        session.report()
    return session.failures


def runtime_dir_of(pid):
    """The XDG_RUNTIME_DIR a process was started with, or None."""
    try:
        with open("/proc/%d/environ" % pid, "rb") as environ:
            for variable in environ.read().split(b"\0"):
                if variable.startswith(b"XDG_RUNTIME_DIR="):
                    return variable[len(b"XDG_RUNTIME_DIR="):].decode()
    except OSError:
        pass
    return None


def private_case(program, root):
    session = Session(program, root)
    del session.env["XDG_RUNTIME_DIR"]
    run = os.path.join(session.state, "run")
    print("---- nothing", flush=True)
    try:
        if not session.start():
            return session.failures
        session.check(stat.S_IMODE(os.lstat(run).st_mode) == 0o700 and os.path.isdir(run),
                      "state/run is a private folder")
        # The program's own runtime folder, private in the temporary folder: the web engine and the
        # tray's icons use it.
        engine = [pid for pid, _ in descendants_of(session.child.pid)]
        given = sorted({runtime_dir_of(pid) for pid in engine} - {None})
        own = given[0] if len(given) == 1 else ""
        session.check(os.path.basename(own).startswith("pinuva-runtime-") and os.path.isdir(own) and
                      stat.S_IMODE(os.lstat(own).st_mode) == 0o700,
                      "the web engine's processes were given a private runtime folder of the program's: %s" % given)
        session.check(own != "" and any(name.startswith("tavrelin-icons-") for name in os.listdir(own)),
                      "the tray's icon folder is in it")
        session.ask("close main", "[e2e] done close ")
        session.check(wait_until(lambda: not find_windows(MAIN_TITLE)), "main is hidden")
        second = subprocess.run([program], env=session.env, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=HANG_GUARD)
        session.check(second.returncode == 0, "a second launch hands over and exits 0 (got %s)" % second.returncode)
        session.check(wait_until(lambda: len(find_windows(MAIN_TITLE)) == 1),
                      "the second launch brings the main window back")
        code = session.stop()
        session.check(code == 0, "SIGTERM ends it with code 0 (got %s)" % code)
        left = [name for name in os.listdir(run) if not name.endswith(".lock")]
        session.check(left == [], "the socket is gone at the exit: %s" % left)
        session.check(own == "" or not os.path.exists(own), "the runtime folder is gone at the exit")
        outside = []
        for folder in ("home", "cache", "data"):
            for place, folders, files in os.walk(os.path.join(root, folder)):
                outside += [os.path.relpath(os.path.join(place, name), root) for name in folders + files
                            if name == ".flatpak" or name.lower().startswith("pinuva")]
        session.check(outside == [], "no web engine data in the home, cache or data folders: %s" % outside)
        session.check(os.path.isdir(os.path.join(session.state, "webkit")),
                      "the window's web data is kept in the state folder")
    finally:
        session.report()
    return session.failures


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    program = sys.argv[1]
    cases = [
        ("a link to an outside folder", lambda run, outside: os.symlink(outside, run)),
        ("a FIFO", lambda run, outside: os.mkfifo(run, 0o600)),
        ("a link to /dev/zero", lambda run, outside: os.symlink("/dev/zero", run)),
        ("a file", lambda run, outside: open(run, "w").close()),
    ]
    failures = []
    for label, place in cases:
        with tempfile.TemporaryDirectory(prefix="pinuva-e2e-") as root:
            failures += refused_case(program, root, label, place)
    with tempfile.TemporaryDirectory(prefix="pinuva-e2e-") as root:
        failures += private_case(program, root)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
