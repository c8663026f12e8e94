#!/usr/bin/env python3
"""End-to-end tests of quitting while children hang, with the real program on a display.

Run on a display (tests/e2e/with-display.sh does that under Xvfb):
    quit_e2e.py PATH/TO/pinuva-e2e PATH/TO/fwh CASE PATH/TO/e2e-tray-host

Each case starts the test build with the stand-in service, a fresh state folder and a hostile
child, quits it through the tray's quit item and, in a second run, with SIGTERM, and checks that:
the program ends (within a bound only a hang reaches; the time is printed), its windows are gone
first, nothing it started is left running (the opener excepted: it is the desktop's program and
is left alone), and a later launch shows its window. The service is not ours to cut short: at quit
it keeps its whole stop (its input closed, up to 6 s, TERM, up to 1 s, KILL). Cases:
  plugin-manager  a community plugin manager that leaves a daemon and then never ends (TERM ignored)
  opener          a desktop opener (`gio` first on the search path) that never ends (TERM ignored);
                  a second launch made right after the quit waits for the exit and shows its window
  stalled-service a service that ignores the end of its input and SIGTERM; also quit while the
                  restart command's stop of such a service is under way
  installer       the built-in workflow package's installer never ends (TERM ignored), on a fresh
                  state folder: the window shows all the same
  all             at once: an opener, a stalled service stopped by a plugin change whose manager
                  then hangs with a daemon, and a restart queued behind it; then, from a fresh
                  state folder, the installer hanging with a daemon, an opener, and a plugin change
                  queued behind the start
  service-graces  with a stand-in tray on the session bus (e2e-tray-host): a service that saves for
                  2 s once its input ends does so to the end, unsignalled, before the program ends;
                  one that ignores the end of its input and TERM gets TERM no sooner than 6 s after
                  its input closed and KILL no sooner than 1 s after that, while no window and no
                  tray icon of the program is on screen; a launch made 1 s into that exit shows
                  its window once the exit has ended
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

import threading

from app_e2e import MAIN_TITLE, Output, find_windows
from lifecycle_e2e import HANG_GUARD, Session, processes_with, running, wait_until

# seconds: a quit lasts as long as the service's stop (about 7 s for one that ignores its input's
# end and TERM, 11 s at most) and the end of what it left; only a hang reaches this
QUIT_BOUND = 30
HIDE_BOUND = 5  # seconds: the windows go first, at once, well before the service's graces run out
EXIT_GRACE = 6  # seconds the service has from its input's end to TERM
KILL_GRACE = 1  # seconds from TERM to KILL
NOTED = 1  # seconds a loaded machine may take to note an event in the service log or here

FAKE_OPENER = """#!/bin/sh
# Stands in for the desktop's opener: never ends, and ignores SIGTERM (sleep inherits that).
trap '' TERM
echo $$ >> "$E2E_OPENER_RECORD"
exec sleep 100000
"""


def live_pids_with(entry):
    """Live processes (zombies left out) whose environment holds `entry`."""
    wanted = entry.encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if not running(int(name)):
                continue
            with open("/proc/%s/environ" % name, "rb") as environ:
                if wanted in environ.read().split(b"\0"):
                    found.append(int(name))
        except OSError:
            pass
    return found


def read_pids(path):
    try:
        with open(path) as record:
            return [int(word) for word in record.read().split()]
    except (OSError, ValueError):
        return []


def visible_windows(pid):
    """The windows of process `pid` that are on screen (mapped)."""
    result = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", ""],
                            capture_output=True, text=True)
    return result.stdout.split()


class TrayHost:
    """The stand-in tray on this run's session bus (e2e-tray-host): which tray icons it shows."""

    def __init__(self, program):
        self.child = subprocess.Popen([program], stdout=subprocess.PIPE, start_new_session=True)
        self.out = Output(self.child.stdout, "tray")
        self.ready = self.out.wait_for(lambda line: line == "ready", time.monotonic() + HANG_GUARD) is not None

    def shown(self):
        """Bus names of the programs whose icon is on screen: registered, not passive, still there."""
        with self.out.cond:
            lines = list(self.out.lines)
        on = {}
        for line in lines:
            words = line.split()
            if len(words) >= 2 and words[0] in ("registered", "gone"):
                on[words[1]] = words[0] == "registered"
            elif len(words) == 3 and words[0] == "status":
                on[words[1]] = words[2] != "Passive"
        return [name for name, shown in on.items() if shown]

    def stop(self):
        self.child.kill()
        self.child.wait()


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


class Trial:
    """One run of the program in `root`, with this trial's own mark in its environment."""

    def __init__(self, program, fwh, root, name):
        self.root = root
        os.makedirs(root, exist_ok=True)
        self.mark = "E2E_QUIT_RUN=" + uuid.uuid4().hex
        self.bin = os.path.join(root, "bin")
        os.makedirs(self.bin, exist_ok=True)
        self.opener_record = os.path.join(root, "opener-pids")
        self.hang = os.path.join(root, "hang")
        self.daemon = os.path.join(root, "daemon-pid")
        self.session = Session(program, root)
        self.session.env.update({
            "TAVRELIN_FWH_BIN": fwh,
            "E2E_QUIT_RUN": self.mark.split("=", 1)[1],
            "PATH": self.bin + os.pathsep + self.session.env.get("PATH", ""),
            "E2E_OPENER_RECORD": self.opener_record,
            "FWH_TEST_PLUGIN_HANG": self.hang,
        })
        self.name = name
        self.failures = self.session.failures

    def check(self, condition, message):
        return self.session.check(condition, "%s: %s" % (self.name, message))

    def start(self):
        """Starts the program; when its window does not come, ends it and all it started."""
        if self.session.start():
            return True
        self.session.stop()
        kill_all(live_pids_with(self.mark))
        return False

    def hostile_opener(self):
        path = os.path.join(self.bin, "gio")
        with open(path, "w") as script:
            script.write(FAKE_OPENER)
        os.chmod(path, 0o755)

    def invoke(self, tag, command, args):
        """Starts a command from the page without waiting for its answer."""
        expression = ("(window.__e2e_%s = 'pending', window.__TAVRELIN_SHELL__.invoke(%s, %s).then("
                      "v => window.__e2e_%s = 'ok', e => window.__e2e_%s = 'error'), 'sent')"
                      % (tag, json.dumps(command), json.dumps(args), tag, tag))
        return self.check(self.session.page_value(tag, expression) == "sent", "the page sent %s" % command)

    def hanging(self):
        """Process ids of the plugin manager calls that hang now."""
        folder, prefix = os.path.dirname(self.hang), os.path.basename(self.hang) + "."
        pids = []
        for name in os.listdir(folder):
            rest = name[len(prefix):] if name.startswith(prefix) else ""
            if rest.isdigit():
                pids.append(int(rest))
        return [pid for pid in pids if running(pid)]

    def daemons(self):
        folder, prefix = os.path.dirname(self.hang), os.path.basename(self.hang) + ".daemon-"
        pids = []
        for name in os.listdir(folder):
            if name.startswith(prefix):
                pids += read_pids(os.path.join(folder, name))
        return [pid for pid in pids if running(pid)]

    def service_log(self):
        try:
            with open(os.path.join(self.session.state, "logs", "farowend-harness.log"), errors="replace") as log:
                return log.read()
        except OSError:
            return ""

    def quit(self, how, watch=None):
        """Quits through the tray's quit item or SIGTERM; checks the bound, the hidden window and what is left.
        `watch(now)` is called every poll until the program has ended, and once more then."""
        session = self.session
        openers = [pid for pid in read_pids(self.opener_record) if running(pid)]
        started = time.monotonic()
        if how == "tray":
            session.child.stdin.write(b"menu tavrelin-tray quit\n")
            session.child.stdin.flush()
        else:
            session.child.send_signal(signal.SIGTERM)
        hidden_after = None
        while True:
            now = time.monotonic()
            if hidden_after is None and not find_windows(MAIN_TITLE):
                hidden_after = now - started
            ended = session.child.poll() is not None
            if watch:
                watch(now)
            if ended or now - started > HANG_GUARD:
                break
            time.sleep(0.02)
        hidden = hidden_after is not None
        hidden_after = hidden_after if hidden else time.monotonic() - started
        try:
            code = session.child.wait(timeout=HANG_GUARD)
        except subprocess.TimeoutExpired:
            os.killpg(session.child.pid, signal.SIGKILL)
            code = session.child.wait()
        took = time.monotonic() - started
        session.code = code
        session.ended = time.monotonic()
        print("     %s: quit by %s: window hidden after %.2f s, program ended after %.2f s"
              % (self.name, how, hidden_after, took), flush=True)
        self.check(hidden and hidden_after < HIDE_BOUND, "the window goes first (%.2f s)" % hidden_after)
        self.check(code == 0 and took < QUIT_BOUND, "the program ends with 0 within %d s (%s after %.2f s)"
                   % (QUIT_BOUND, code, took))
        # Whatever it started ends with it (WebKit's processes may take a moment); the opener is
        # the desktop's and stays.
        left = wait_until(lambda: not [p for p in live_pids_with(self.mark) if p not in openers], seconds=5)
        leftover = [p for p in live_pids_with(self.mark) if p not in openers]
        self.check(left, "nothing the program started is left (left: %s)" % leftover)
        kill_all(leftover)
        if openers:
            self.check(all(running(pid) for pid in openers), "the opener was left to the desktop")
        kill_all(openers)
        if self.failures:
            print("--- stderr (last lines) ---\n" + "\n".join(session.err.lines[-40:]), flush=True)
        try:
            os.remove(self.opener_record)
        except OSError:
            pass

    def relaunch_shows_window(self):
        """A later launch runs as the first instance and shows its window; then ends by SIGTERM."""
        os.makedirs(self.root + "-next")
        later = Session(self.session.program, self.root + "-next")
        later.env = dict(self.session.env)
        shown = later.start()
        self.check(shown, "the next launch shows its window")
        later.stop()
        self.failures += later.failures
        kill_all(live_pids_with(self.mark))


def fresh_trial(program, fwh, base, name, extra=None):
    root = tempfile.mkdtemp(prefix=name.replace("/", "-") + "-", dir=base)
    trial = Trial(program, fwh, root, name)
    trial.session.env.update(extra or {})
    return trial


def plugin_manager(program, fwh, base):
    for how in ("tray", "sigterm"):
        trial = fresh_trial(program, fwh, base, "plugin-manager/" + how,
                            {"FWH_TEST_PLUGIN_DAEMON": os.path.join(base, "unused-daemon-pid")})
        if not trial.start():
            return trial.failures
        open(trial.hang, "w").close()
        trial.invoke("plugin", "manage_community_plugin", {"action": "add", "packageName": "e2e-hang"})
        trial.check(wait_until(trial.hanging) and wait_until(trial.daemons),
                    "the plugin manager left a daemon and hangs")
        trial.quit(how)
        trial.check(not trial.daemons(), "its daemon is gone")
        trial.relaunch_shows_window()
        if trial.failures:
            return trial.failures
    return []


def opener(program, fwh, base):
    for how in ("tray", "sigterm"):
        trial = fresh_trial(program, fwh, base, "opener/" + how)
        trial.hostile_opener()
        if not trial.start():
            return trial.failures
        trial.invoke("open", "open_external_url", {"url": "https://example.invalid/"})
        trial.invoke("folder", "open_project_directory", {"path": trial.root})
        trial.check(len(wait_until(lambda: [p for p in read_pids(trial.opener_record) if running(p)]
                                   if len(read_pids(trial.opener_record)) >= 2 else [])) >= 2,
                    "both openers run and do not end")
        # Their answers come once they have run a while: the openers are left to run.
        trial.check(wait_until(lambda: trial.session.page_value("a", "window.__e2e_open") == "ok"),
                    "open_external_url answers once the opener has run a while")
        # A launch made while this one quits waits for it and then shows its own window.
        quitting = trial.session
        os.makedirs(trial.root + "-during")
        later = Session(program, trial.root + "-during")
        later.env = dict(quitting.env)
        second = None
        if how == "sigterm":
            quitting.child.send_signal(signal.SIGTERM)
            second = later
            second_started = time.monotonic()
            shown = second.start()
            print("     opener/sigterm: the launch made during the exit showed its window after %.2f s"
                  % (time.monotonic() - second_started), flush=True)
            trial.check(shown, "a launch made during the exit shows its window")
            trial.check(quitting.child.wait(timeout=HANG_GUARD) == 0, "the quitting program ended with 0")
            second.stop()
            trial.failures += second.failures
            kill_all([p for p in read_pids(trial.opener_record)])
            kill_all(live_pids_with(trial.mark))
        else:
            trial.quit(how)
            trial.relaunch_shows_window()
        if trial.failures:
            return trial.failures
    return []


def stalled_service(program, fwh, base):
    stall = {"FWH_TEST_IGNORE_EOF": "1", "FWH_TEST_IGNORE_TERM": "1", "FWH_TEST_CHILD": "1"}
    for how in ("tray", "sigterm", "during-restart"):
        trial = fresh_trial(program, fwh, base, "stalled-service/" + how, stall)
        if not trial.start():
            return trial.failures
        trial.check(len(wait_until(lambda: processes_with(trial.mark, fwh))) >= 2, "the service and its child run")
        if how == "during-restart":
            # The restart's stop waits out the service's grace; the quit comes in the middle of it,
            # once the service has seen its input end.
            trial.invoke("restart", "restart_sidecar", {})
            trial.check(wait_until(lambda: "fwh: standard input closed, ignored" in trial.service_log(), step=0.02),
                        "the restart's stop has closed the service's input")
        closed = time.monotonic()
        term = []

        def watch(now):
            if not term and "fwh: SIGTERM received, ignored" in trial.service_log():
                term.append(now)

        trial.quit("sigterm" if how == "during-restart" else how, watch)
        if how == "during-restart":
            # The stop under way on the pool is not cut short by the exit's join.
            trial.check(bool(term) and term[0] - closed >= EXIT_GRACE - NOTED,
                        "the restart's stop kept its grace through the quit (TERM %s s after the input closed)"
                        % ("%.2f" % (term[0] - closed) if term else "never"))
        trial.relaunch_shows_window()
        if trial.failures:
            return trial.failures
    return []


def installer(program, fwh, base):
    for how in ("tray", "sigterm"):
        trial = fresh_trial(program, fwh, base, "installer/" + how)
        open(trial.hang, "w").close()
        if not trial.start():
            return trial.failures
        trial.check(wait_until(trial.hanging), "the installer hangs while the window is up")
        trial.quit(how)
        os.remove(trial.hang)
        trial.relaunch_shows_window()
        if trial.failures:
            return trial.failures
    return []


def all_at_once(program, fwh, base):
    daemon = {"FWH_TEST_PLUGIN_DAEMON": os.path.join(base, "unused-daemon-pid")}
    stall = {"FWH_TEST_IGNORE_EOF": "1", "FWH_TEST_IGNORE_TERM": "1", "FWH_TEST_CHILD": "1"}
    # A stalled service, stopped by a plugin change whose manager then hangs with a daemon, a
    # restart queued behind that change, and an opener.
    trial = fresh_trial(program, fwh, base, "all/running", dict(daemon, **stall))
    trial.hostile_opener()
    if not trial.start():
        return trial.failures
    open(trial.hang, "w").close()
    trial.invoke("open", "open_external_url", {"url": "https://example.invalid/"})
    trial.invoke("plugin", "manage_community_plugin", {"action": "add", "packageName": "e2e-hang"})
    trial.invoke("restart", "restart_sidecar", {})
    trial.check(wait_until(trial.hanging) and wait_until(trial.daemons),
                "the plugin manager hangs with a daemon once the stalled service was stopped")
    trial.check(bool(read_pids(trial.opener_record)), "the opener runs")
    trial.quit("sigterm")
    trial.check(not trial.daemons(), "the daemon is gone")
    os.remove(trial.hang)
    trial.relaunch_shows_window()
    if trial.failures:
        return trial.failures
    # From a fresh state folder: the installer hangs with a daemon, an opener, a plugin change
    # queued behind the start, and the service would stall.
    trial = fresh_trial(program, fwh, base, "all/starting", dict(daemon, **stall))
    trial.hostile_opener()
    open(trial.hang, "w").close()
    if not trial.start():
        return trial.failures
    trial.invoke("open", "open_external_url", {"url": "https://example.invalid/"})
    trial.invoke("plugin", "manage_community_plugin", {"action": "add", "packageName": "e2e-hang"})
    trial.check(wait_until(trial.hanging) and wait_until(trial.daemons), "the installer hangs with a daemon")
    trial.check(bool(wait_until(lambda: read_pids(trial.opener_record))), "the opener runs")
    trial.quit("tray")
    trial.check(not trial.daemons(), "the daemon is gone")
    os.remove(trial.hang)
    trial.relaunch_shows_window()
    return trial.failures


def service_graces(program, fwh, base, tray_program):
    tray = TrayHost(tray_program)
    try:
        return service_graces_with_tray(program, fwh, base, tray)
    finally:
        tray.stop()


def service_graces_with_tray(program, fwh, base, tray):
    failures = []
    if not tray.ready:
        return ["the stand-in tray did not start"]
    # A service that saves for 2 s once its input ends: the program waits for it to end by itself.
    trial = fresh_trial(program, fwh, base, "service-graces/saving", {"FWH_TEST_SAVE_MS": "2000"})
    if not trial.start():
        return trial.failures
    at_end = []

    def log_at_end(now):
        if trial.session.child.poll() is not None:
            at_end.append(trial.service_log())

    trial.quit("tray", log_at_end)
    log = at_end[0] if at_end else ""
    # A TERM or KILL would have ended it before its second line.
    trial.check("fwh: standard input closed, saving\nfwh: saved\n" in log,
                "the service saved to the end, unsignalled, before the program ended")
    failures += trial.failures

    # A service that ignores the end of its input and TERM: its graces run out in full, with
    # nothing of the program on screen, and a launch made meanwhile waits for the exit to end.
    stall = {"FWH_TEST_IGNORE_EOF": "1", "FWH_TEST_IGNORE_TERM": "1"}
    trial = fresh_trial(program, fwh, base, "service-graces/stalled", stall)
    if not trial.start():
        return failures + trial.failures
    ours = wait_until(tray.shown)
    trial.check(len(ours) == 1, "the tray shows the program's icon: %s" % ours)
    trial.check(bool(visible_windows(trial.session.child.pid)), "the program's window is on screen")
    services = wait_until(lambda: processes_with(trial.mark, fwh))
    trial.check(len(services) == 1, "the service runs: %s" % services)
    if len(ours) != 1 or len(services) != 1:
        trial.session.stop()
        return failures + trial.failures
    first = trial.session.child
    seen = {}  # event -> time.monotonic() it was first seen
    on_screen = []  # what of the program was on screen after everything had gone
    os.makedirs(trial.root + "-during")
    later = Session(program, trial.root + "-during")
    later.env = {name: value for name, value in trial.session.env.items() if name not in stall}
    later.env["E2E_QUIT_RUN"] = uuid.uuid4().hex  # what it starts is not the quitting run's
    later_shown = []

    def launch_later():
        later_shown.append(later.start())
        seen.setdefault("later shown", time.monotonic())

    def watch(now):
        log = trial.service_log()
        if "fwh: standard input closed, ignored" in log:
            seen.setdefault("input closed", now)
        if "fwh: SIGTERM received, ignored" in log:
            seen.setdefault("TERM", now)
        if not running(services[0]):
            seen.setdefault("service gone", now)
        if first.poll() is not None:
            seen.setdefault("program ended", now)
            return
        windows, icons = visible_windows(first.pid), [name for name in tray.shown() if name in ours]
        if not windows and not icons:
            seen.setdefault("nothing on screen", now)
        elif "nothing on screen" in seen:
            on_screen.append("%.2f s: windows %s, tray icons %s" % (now - seen["nothing on screen"], windows, icons))
        if "input closed" in seen and now >= seen["input closed"] + 1 and "later launched" not in seen:
            seen["later launched"] = now
            threading.Thread(target=launch_later, daemon=True).start()

    trial.quit("tray", watch)
    trial.check(wait_until(lambda: "later shown" in seen), "the launch made during the exit has ended its start")
    times = sorted(seen.items(), key=lambda item: item[1])
    start = seen.get("input closed", 0)
    print("     service-graces/stalled: " + ", ".join("%s %+.2f s" % (name, at - start) for name, at in times), flush=True)
    order = [name for name, _ in times]
    trial.check(all(name in seen for name in ("nothing on screen", "input closed", "TERM", "service gone")),
                "the exit hid everything, closed the service's input, sent TERM and the service went: %s" % order)
    if all(name in seen for name in ("nothing on screen", "input closed", "TERM", "service gone")):
        trial.check(seen["nothing on screen"] < seen["TERM"], "nothing of the program was on screen before the TERM")
        trial.check(not on_screen, "nothing of the program came back on screen: %s" % on_screen)
        # Lower bounds only: the stop may be slow on a loaded machine, never early.
        trial.check(seen["TERM"] - seen["input closed"] >= EXIT_GRACE - NOTED,
                    "TERM came no sooner than %d s after the service's input closed (%.2f s)"
                    % (EXIT_GRACE, seen["TERM"] - seen["input closed"]))
        trial.check(seen["service gone"] - seen["TERM"] >= KILL_GRACE - NOTED / 2,
                    "the KILL came no sooner than %d s after the TERM (%.2f s)" % (KILL_GRACE, seen["service gone"] - seen["TERM"]))
    trial.check(bool(later_shown) and later_shown[0], "the launch made 1 s into the exit shows its window")
    if later_shown and later_shown[0] and "program ended" in seen:
        trial.check(seen["program ended"] <= seen["later shown"], "it showed its window once the exit had ended")
        trial.check(later.alive() and first.poll() is not None, "one instance runs: the later launch")
    if later.child:
        later.stop()
    trial.failures += later.failures
    kill_all(live_pids_with(trial.mark) + live_pids_with("E2E_QUIT_RUN=" + later.env["E2E_QUIT_RUN"]))
    return failures + trial.failures


CASES = {
    "plugin-manager": plugin_manager,
    "opener": opener,
    "stalled-service": stalled_service,
    "installer": installer,
    "all": all_at_once,
    "service-graces": service_graces,
}


def main():
    if len(sys.argv) != 5 or sys.argv[3] not in CASES:
        print(__doc__)
        return 2
    program, fwh, case, tray_host = sys.argv[1:]
    base = tempfile.mkdtemp(prefix="pinuva-quit-")
    try:
        failures = (service_graces(program, fwh, base, tray_host) if case == "service-graces"
                    else CASES[case](program, fwh, base))
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("FAILED: %s" % failures if failures else "all checks passed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
