#!/usr/bin/env python3
"""End-to-end tests of the application's life after start-up, with the real program on a display.

Run on a display (tests/e2e/with-display.sh does that under Xvfb):
    lifecycle_e2e.py PATH/TO/pinuva-e2e close-and-relaunch
    lifecycle_e2e.py PATH/TO/pinuva-e2e tray-settings
    lifecycle_e2e.py PATH/TO/pinuva-e2e sigterm-cleanup [--fwh PATH/TO/fwh]
    lifecycle_e2e.py PATH/TO/pinuva-e2e restart-in-place

Each starts the test build with a fresh state folder and steers it through the test build's
requests on standard input (TAVRELIN_E2E_CONTROL):
  close-and-relaunch  asks the main window to close as its close button does: it is hidden (no
                      longer mapped) and the process lives on; a second launch with the same state
                      and runtime folders exits 0 and the main window is mapped again.
  tray-settings       with the main window closed, activates the tray menu's "settings" item as a
                      click does: the window is shown again, the page received exactly one
                      tavrelin:open-settings event (and no tavrelin:new-session) and shows its
                      settings screen.
  sigterm-cleanup     starts with keep-awake on (desktop.json) and a stand-in systemd-inhibit on
                      the search path that leaves a child in its process group; after SIGTERM the
                      program exits 0 and that whole process group is gone. With --fwh the stand-in
                      local service runs too, with a child in its group, and no process of it may
                      be left either.
  restart-in-place    with TAVRELIN_E2E_RESTART, the end of the event loop restarts the program in
                      place as an installed update does; the new image (the same process id) says
                      what it inherited: no descriptor beyond 0-2 and no child, and none of the
                      old image's children (WebKit's processes) is left.
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time

from app_e2e import MAIN_TITLE, TOKEN, Output, find_windows

HANG_GUARD = 60  # seconds; only a hung program reaches it

FAKE_INHIBITOR = """#!/bin/sh
# Stands in for systemd-inhibit: leaves a child in its own process group and records both pids.
sleep 600 &
echo "$$ $!" > "$E2E_INHIBITOR_RECORD.part"
mv "$E2E_INHIBITOR_RECORD.part" "$E2E_INHIBITOR_RECORD"
wait
"""


def running(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def processes_with(marker, executable=None):
    """The live processes whose environment holds `marker` (this test's own), of `executable` when
    it is given, else of any program."""
    wanted = os.path.realpath(executable) if executable else None
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and running(int(entry)):
            try:
                if wanted and os.readlink("/proc/%s/exe" % entry) != wanted:
                    continue
                with open("/proc/%s/environ" % entry, "rb") as environ:
                    if marker.encode() in environ.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                pass
    return found


def wait_until(predicate, seconds=HANG_GUARD, step=0.1):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def one_line(script):
    """A script written over several lines as one line, as the test build's requests carry it."""
    return " ".join(line.strip() for line in script.splitlines())


def shoot(shots, name):
    """Keeps a picture of the whole screen as FOLDER/name when a folder for pictures was given."""
    if shots:
        subprocess.run(["import", "-window", "root", "png:" + os.path.join(shots, name)], check=True)


def shots_folder(args):
    """The folder of `--shots FOLDER` at the end of the arguments (made when missing), and the
    arguments before it; None when they do not end so."""
    if len(args) >= 2 and args[-2] == "--shots":
        folder = os.path.abspath(args[-1])
        os.makedirs(folder, exist_ok=True)
        return folder, args[:-2]
    return None, args


class Session:
    """One run of the program with a fresh state folder, steered through its standard input."""

    def __init__(self, program, root, extra_env=None):
        self.program = program
        runtime = os.path.join(root, "runtime")
        os.mkdir(runtime, 0o700)
        self.state = os.path.join(root, "state")
        os.makedirs(self.state, exist_ok=True)
        self.env = dict(os.environ)
        self.env.update({
            "TAVRELIN_STATE_DIR": self.state,
            "HOME": os.path.join(root, "home"),
            "XDG_CONFIG_HOME": os.path.join(root, "config"),
            "XDG_CACHE_HOME": os.path.join(root, "cache"),
            "XDG_DATA_HOME": os.path.join(root, "data"),
            "XDG_RUNTIME_DIR": runtime,
        })
        self.env.update(extra_env or {})
        self.failures = []
        self.child = None
        self.code = "running"

    def check(self, condition, message):
        print(("ok   " if condition else "FAIL ") + message, flush=True)
        if not condition:
            self.failures.append(message)
        return condition

    def start(self):
        env = dict(self.env, TAVRELIN_E2E_CONTROL="1")
        self.child = subprocess.Popen([self.program], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, start_new_session=True)
        self.out = Output(self.child.stdout, "stdout")
        self.err = Output(self.child.stderr, "stderr")
        self.mark = 0
        loaded = self.out.wait_for(lambda l: l == "[e2e] loaded main", time.monotonic() + HANG_GUARD)
        shown = wait_until(lambda: len(find_windows(MAIN_TITLE)) == 1)
        return self.check(loaded is not None and shown, "the main window is shown and its page loaded")

    def ask(self, request, answer_prefix):
        """Sends one request and returns the rest of the first line after it that starts with the
        prefix ("error ..." when the program refused the request)."""
        start = len(self.out.lines)
        self.child.stdin.write((request + "\n").encode("utf-8"))
        self.child.stdin.flush()
        deadline = time.monotonic() + HANG_GUARD
        with self.out.cond:
            while True:
                for line in self.out.lines[start:]:
                    if line.startswith(answer_prefix):
                        return line[len(answer_prefix):]
                    if line.startswith("[e2e] error "):
                        return line[len("[e2e] "):]
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.child.poll() is not None:
                    return None
                self.out.cond.wait(min(remaining, 0.5))

    def page_value(self, tag, expression):
        return self.ask("eval %s main %s" % (tag, expression), "[e2e] value %s " % tag)

    def alive(self):
        return self.child.poll() is None

    def stop(self):
        """SIGTERM, as the system sends at logout; the exit code (None when it had to be killed)."""
        if self.code != "running":
            return self.code
        if self.child.poll() is None:
            self.child.send_signal(signal.SIGTERM)
        try:
            code = self.child.wait(timeout=HANG_GUARD)
        except subprocess.TimeoutExpired:
            os.killpg(self.child.pid, signal.SIGKILL)
            self.child.wait()
            code = None
        self.ended = time.monotonic()
        self.end_leftovers()
        try:
            self.child.stdin.close()
        except OSError:
            pass
        self.out.thread.join(5)
        self.err.thread.join(5)
        self.code = code
        return code

    def end_leftovers(self):
        """Ends what the run left behind once the program is gone: a program that was killed, or
        that never got as far as stopping them, leaves its local service (in a process group of its
        own) running for good. Everything started from this session carries its state folder in
        its environment; the web engine's processes, which end by themselves, get a few seconds."""
        marker = "TAVRELIN_STATE_DIR=" + self.state
        if wait_until(lambda: not processes_with(marker), seconds=5):
            return
        left = processes_with(marker)
        names = [process_table().get(pid, (0, "?"))[1] for pid in left]
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        wait_until(lambda: not processes_with(marker), seconds=5)
        self.check(False, "nothing the run started is left once the program has ended (ended %s)" % ", ".join(names))

    def run_page(self, body):
        """Starts the program, waits until its page is ready, runs body(self), then ends the program
        with SIGTERM, expecting exit code 0, and reports."""
        try:
            if self.start():
                self.check(wait_until(lambda: self.page_value("ready", "document.readyState") == "complete"),
                           "the page is ready")
                body(self)
            code = self.stop()
            self.check(code == 0, "the program ended with exit code 0 (%s)" % code)
        finally:
            self.report()
        return 1 if self.failures else 0

    def report(self):
        if not self.child:
            return
        self.stop()
        lines = self.out.lines + self.err.lines
        self.check(not [l for l in lines if TOKEN.search(l)], "no API token in stdout or stderr")
        if self.failures:
            print("--- stdout ---\n" + TOKEN.sub("<64 hex>", "\n".join(self.out.lines)))
            print("--- stderr ---\n" + TOKEN.sub("<64 hex>", "\n".join(self.err.lines)))


def close_and_relaunch(session):
    if not session.start():
        return
    session.check(session.ask("close main", "[e2e] done close ") == "main", "the close request reached main")
    session.check(wait_until(lambda: not find_windows(MAIN_TITLE)), "closing main hides its window")
    session.check(session.ask("visible main", "[e2e] visible main ") == "0",
                  "the window is hidden, not destroyed (it still exists, invisible)")
    session.check(session.alive(), "the process lives on after the close")

    second = subprocess.run([session.program], env=session.env, stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=HANG_GUARD)
    session.check(second.returncode == 0, "a second launch exits 0 (got %s)" % second.returncode)
    session.check(wait_until(lambda: len(find_windows(MAIN_TITLE)) == 1),
                  "the second launch brings the main window back on screen")
    session.check(session.ask("visible main", "[e2e] visible main ") == "1", "main is visible again")
    session.check(session.alive(), "the first process still runs")
    code = session.stop()
    session.check(code == 0, "SIGTERM then ends it with code 0 (got %s)" % code)


def tray_settings(session):
    if not session.start():
        return
    # Loaded, with its module scripts (and so the page's event listeners) run.
    session.check(wait_until(lambda: session.page_value("ready", "document.readyState") == "complete"),
                  "the page is ready")
    # The test counts the menu events itself, beside the page's own listeners.
    session.check(session.page_value("listen", "(window.__e2eEvents = {settings: 0, session: 0}, "
                                     "addEventListener('tavrelin:open-settings', () => __e2eEvents.settings++), "
                                     "addEventListener('tavrelin:new-session', () => __e2eEvents.session++), "
                                     "'listening')") == "listening", "the test listens to the menu events")
    shown = "document.getElementById('screen-settings').hidden ? 'hidden' : 'shown'"
    session.check(session.page_value("before", shown) == "hidden", "the settings screen is not shown yet")
    session.ask("close main", "[e2e] done close ")
    session.check(wait_until(lambda: not find_windows(MAIN_TITLE)), "main is hidden before the tray is used")

    answer = session.ask("menu tavrelin-tray settings", "[e2e] done menu ")
    session.check(answer == "tavrelin-tray settings", "the tray menu's settings item was activated: %s" % answer)
    # Scripts run in the page in the order they were sent, so these read the page after the event.
    session.check(session.page_value("after", "__e2eEvents.settings") == "1",
                  "the page received exactly one tavrelin:open-settings")
    session.check(session.page_value("sessions", "__e2eEvents.session") == "0", "and no tavrelin:new-session")
    session.check(session.page_value("screen", shown) == "shown", "the page shows its settings screen")
    session.check(wait_until(lambda: len(find_windows(MAIN_TITLE)) == 1), "the settings item shows main again")
    code = session.stop()
    session.check(code == 0, "SIGTERM ends it with code 0 (got %s)" % code)


def sigterm_cleanup(session, root, fwh):
    record = os.path.join(root, "inhibitor-pids")
    bin_dir = os.path.join(root, "bin")
    os.mkdir(bin_dir)
    fake = os.path.join(bin_dir, "systemd-inhibit")
    with open(fake, "w") as script:
        script.write(FAKE_INHIBITOR)
    os.chmod(fake, 0o755)
    with open(os.path.join(session.state, "desktop.json"), "w") as prefs:
        json.dump({"keep_awake": True}, prefs)
    session.env.update({"PATH": bin_dir + os.pathsep + session.env.get("PATH", ""),
                        "E2E_INHIBITOR_RECORD": record})
    # Each entry: a name and how to list that helper's live processes.
    helpers = [("keep-awake", lambda: [pid for pid in inhibitor_pids(record) if running(pid)])]
    if fwh:
        # Its child stays in its process group: only the clean-up's stop of the whole group ends it
        # (the service itself would also leave when the program's end closes its input).
        session.env.update({"TAVRELIN_FWH_BIN": fwh, "FWH_TEST_CHILD": "1"})
        marker = "TAVRELIN_STATE_DIR=" + session.state
        helpers.append(("local service", lambda: processes_with(marker, fwh)))

    if not session.start():
        return
    for name, live in helpers:
        session.check(len(wait_until(live)) >= 2, "the %s process and its child run" % name)
    signalled = time.monotonic()
    code = session.stop()
    print("     the program ended %.2f s after SIGTERM" % (session.ended - signalled))
    session.check(code == 0, "SIGTERM ends the program with code 0 (got %s)" % code)
    for name, live in helpers:
        left = wait_until(lambda: not live(), seconds=HANG_GUARD / 2)
        leftover = live()
        session.check(left, "the exit clean-up ended the %s process group (left: %s)" % (name, leftover))
        for pid in leftover:  # a failed run leaves nothing behind either
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
    session.check(not [l for l in session.err.lines if "failed to stop local service" in l],
                  "stopping the local service reported no failure")


def process_table():
    """Every live process (zombies left out): {pid: (parent pid, name)}."""
    table = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    head, _, rest = stat.read().rpartition(")")
                fields = rest.split()
                if fields[0] != "Z":
                    table[int(entry)] = (int(fields[1]), head.split("(", 1)[1])
            except (OSError, ValueError, IndexError):
                pass
    return table


def children_of(pid):
    """The live children of `pid`."""
    return [child for child, (parent, _) in process_table().items() if parent == pid]


def descendants_of(pid):
    """The live descendants of `pid`, with their names: [(pid, name)]."""
    table = process_table()
    kids = {}
    for child, (parent, name) in table.items():
        kids.setdefault(parent, []).append((child, name))
    found, todo = [], list(kids.get(pid, []))
    while todo:
        child = todo.pop()
        found.append(child)
        todo += kids.get(child[0], [])
    return found


def restart_in_place(session):
    session.env["TAVRELIN_E2E_RESTART"] = "1"
    if not session.start():
        return
    pid = session.child.pid
    old_children = wait_until(lambda: children_of(pid))
    session.check(len(old_children) >= 1, "WebKit's processes run as children of the program: %s" % old_children)
    signalled = time.monotonic()
    code = session.stop()
    print("     the restarted image ended %.2f s after SIGTERM" % (session.ended - signalled))
    session.check(code == 0, "the restarted image exits 0 (got %s)" % code)
    restarted = [l for l in session.out.lines if l.startswith("[e2e] restarted ")]
    session.check(restarted == ["[e2e] restarted pid %d fds 0 children 0" % pid],
                  "the new image, in the same process, inherited no descriptor beyond 0-2 and no child: %s" % restarted)
    session.check(not [p for p in old_children if running(p)], "none of the old image's children is left")


def inhibitor_pids(record):
    try:
        with open(record) as pids:
            return [int(pid) for pid in pids.read().split()]
    except (OSError, ValueError):
        return []


def main():
    args = sys.argv[1:]
    scenarios = ("close-and-relaunch", "tray-settings", "sigterm-cleanup", "restart-in-place")
    if len(args) < 2 or args[1] not in scenarios or (len(args) not in (2, 4)) or (len(args) == 4 and args[2] != "--fwh"):
        print(__doc__)
        return 2
    program, scenario = args[0], args[1]
    fwh = args[3] if len(args) == 4 else None
    with tempfile.TemporaryDirectory(prefix="pinuva-e2e-") as root:
        session = Session(program, root)
        try:
            if scenario == "close-and-relaunch":
                close_and_relaunch(session)
            elif scenario == "tray-settings":
                tray_settings(session)
            elif scenario == "restart-in-place":
                restart_in_place(session)
            else:
                sigterm_cleanup(session, root, fwh)
        finally:
            session.report()
    return 1 if session.failures else 0


if __name__ == "__main__":
    sys.exit(main())
