#!/usr/bin/env python3
"""End-to-end test of the main window's web data store, with the real program on a display.

Run on a display (tests/e2e/with-display.sh does that under Xvfb):
    web_store_e2e.py PATH/TO/pinuva-e2e

The main window keeps its web data in `webkit` in the state folder. Each case puts something there
and starts the program:
  the HSTS database hard-linked to an outside file, or linked to it; the store a link to an outside
  folder; the store of another user (as root only)
                      the window comes up with its page loaded; standard error names the refused
                      path and where the store was moved (`webkit.refused-*`, in the state folder);
                      a new private store is used; the outside file and folder are as they were
                      once the program and its web engine have ended (SIGTERM, code 0).
  a store open to everyone, with a file of its own
                      the store is kept, made private (0700), and nothing is said about it.
"""

import os
import stat
import sys
import tempfile

from lifecycle_e2e import Session

NOTICE = "[tavrelin] the main window's web data: "


def hard_link(webkit, outside):
    os.makedirs(os.path.join(webkit, "cache"))
    os.link(os.path.join(outside, "victim"), os.path.join(webkit, "cache", "hsts-storage.sqlite"))
    return "/cache/hsts-storage.sqlite has more than one link and is not used"


def symbolic_link(webkit, outside):
    os.makedirs(os.path.join(webkit, "cache"))
    os.symlink(os.path.join(outside, "victim"), os.path.join(webkit, "cache", "hsts-storage.sqlite"))
    return "/cache/hsts-storage.sqlite is a symbolic link and is not followed"


def linked_store(webkit, outside):
    os.symlink(outside, webkit)
    return " is a symbolic link and is not followed"


def other_users_store(webkit, outside):
    os.mkdir(webkit, 0o755)
    os.chown(webkit, 65534, 65534)
    return " belongs to another user"


def open_store(webkit, outside):
    os.makedirs(os.path.join(webkit, "storage"))
    with open(os.path.join(webkit, "storage", "salt"), "wb") as file:
        file.write(os.urandom(8))
    for folder in (webkit, os.path.join(webkit, "storage")):
        os.chmod(folder, 0o777)
    return None


def run_case(program, root, label, place):
    outside = os.path.join(root, "outside")
    os.mkdir(outside)
    os.chmod(outside, 0o755)
    victim = os.path.join(outside, "victim")
    open(victim, "w").close()
    os.chmod(victim, 0o644)
    session = Session(program, root)
    webkit = os.path.join(session.state, "webkit")
    reason = place(webkit, outside)
    print("---- %s" % label, flush=True)
    try:
        if not session.start():
            return session.failures
        code = session.stop()
        session.check(code == 0, "SIGTERM ends it with code 0 (got %s)" % code)
        said = [line for line in session.err.lines if line.startswith(NOTICE)]
        aside = sorted(name for name in os.listdir(session.state) if name.startswith("webkit."))
        info = os.lstat(webkit)
        session.check(stat.S_ISDIR(info.st_mode) and stat.S_IMODE(info.st_mode) == 0o700 and
                      info.st_uid == os.getuid(), "the window's store is a private folder of the user's")
        if reason is None:
            session.check(said == [], "nothing is said of a store that is used: %s" % said)
            session.check(aside == [], "nothing is set aside: %s" % aside)
            session.check(stat.S_IMODE(os.stat(os.path.join(webkit, "storage")).st_mode) == 0o700,
                          "its folders are private too")
            session.check(os.path.isfile(os.path.join(webkit, "storage", "salt")), "its file is kept")
        else:
            session.check(len(aside) == 1 and aside[0].startswith("webkit.refused-"),
                          "the refused store is set aside in the state folder: %s" % aside)
            moved = os.path.join(session.state, aside[0]) if aside else ""
            expected = "%s%s%s; the store %s was moved to %s and a new one is used" % (
                NOTICE, webkit, reason, webkit, moved)
            session.check(said == [expected], "standard error says which path was refused and where the store went: "
                          "%s" % said)
        session.check(os.path.getsize(victim) == 0 and stat.S_IMODE(os.stat(victim).st_mode) == 0o644,
                      "the outside file was not written (%d bytes)" % os.path.getsize(victim))
        session.check(stat.S_IMODE(os.stat(outside).st_mode) == 0o755, "the outside folder keeps its mode")
        session.check(sorted(os.listdir(outside)) == ["victim"],
                      "nothing was made in the outside folder: %s" % sorted(os.listdir(outside)))
    finally:
        session.report()
    return session.failures


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    program = sys.argv[1]
    cases = [
        ("the HSTS database hard-linked to an outside file", hard_link),
        ("the HSTS database linked to an outside file", symbolic_link),
        ("the store a link to an outside folder", linked_store),
        ("a store open to everyone", open_store),
    ]
    if os.getuid() == 0:
        cases.append(("the store of another user", other_users_store))
    failures = []
    for label, place in cases:
        with tempfile.TemporaryDirectory(prefix="pinuva-e2e-") as root:
            failures += run_case(program, root, label, place)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
