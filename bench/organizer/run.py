#!/usr/bin/env python3
"""The organizer's preview, run and undo as the page calls them, beside a bare rename loop.

Starts the test build of the program (its control channel evaluates scripts in the page and reports
the longest stretch its main loop was busy) and makes a folder of --files small files over nine
categories. Each round, in turns:
  - the page calls plan_file_organization, execute_file_organization and undo_file_organization
    through its bridge and times each from the call to the answer with its own clock; the control
    channel reports the longest the main loop was busy during each call (its 4 ms tick included);
  - organizer_rename_floor makes the same moves by renameat(2) alone and times its loop.
With --program-other, a second program (an earlier build) takes its turn in every round as well.
Prints the medians, and the run's median over the floor's. Run it on a display; see bench/README.md.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from lifecycle_e2e import Session, wait_until  # noqa: E402

EXTENSIONS = ["txt", "png", "pdf", "mp3", "zip", "csv", "cpp", "mov", "bin"]
CATEGORIES = ["Documents", "Images", "PDFs", "Audio", "Archives", "Spreadsheets", "Code", "Video", "Other"]

# Run in the page: one call, timed by the page; its answer's field `keep` is kept for the next call.
CALL = """(window.__org = 'running', (async () => {
  const invoke = window.__TAVRELIN_SHELL__.invoke;
  const started = performance.now();
  const answer = await invoke(%s, %s);
  const ms = performance.now() - started;
  window.__orgKeep = %s;
  window.__org = 'ms ' + ms + ' ' + window.__orgKeep;
})().catch((error) => { window.__org = 'error ' + JSON.stringify(error); }), 'started')"""


def make_folder(root, count):
    for i in range(count):
        with open(os.path.join(root, "file-%d.%s" % (i, EXTENSIONS[i % len(EXTENSIONS)])), "w") as f:
            f.write("content")


def remove_categories(root):
    for category in CATEGORIES:
        try:
            os.rmdir(os.path.join(root, category))
        except FileNotFoundError:
            pass


def page_call(session, name, args, keep):
    """Calls `name` from the page; (milliseconds, the kept field, the longest main-loop stretch)."""
    session.ask("stall", "[e2e] stall ")  # from here on
    session.page_value("go", " ".join(l.strip() for l in (CALL % (repr(name), args, keep)).splitlines()))
    result = wait_until(lambda: (session.page_value("r", "window.__org") or "running") != "running"
                        and session.page_value("r", "window.__org"), seconds=600)
    stall = session.ask("stall", "[e2e] stall ") or ""
    if not result or not result.startswith("ms "):
        raise RuntimeError("%s failed: %s" % (name, result))
    _, ms, kept = result.split(" ", 2)
    return float(ms), kept, float(stall.split()[0]) if stall.endswith(" ms") else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program", nargs="?", default=str(ROOT / "build/release/tests/e2e/pinuva-e2e"))
    parser.add_argument("--floor", default=str(ROOT / "build/release/bench/organizer/organizer_rename_floor"))
    parser.add_argument("--program-other", help="another pinuva-e2e (an earlier build kept aside), called in turn "
                        "with the first in every round")
    parser.add_argument("-n", "--rounds", type=int, default=7)
    parser.add_argument("--files", type=int, default=10000)
    args = parser.parse_args()
    programs = [("this", args.program)] + ([("other", args.program_other)] if args.program_other else [])
    calls = ("preview", "run", "undo")
    figures = {"floor": []}
    for name, _ in programs:
        for key in calls:
            figures[name + " " + key] = []
            figures[name + " " + key + " hold"] = []
    print("load before: %s" % (os.getloadavg(),))
    with tempfile.TemporaryDirectory(prefix="pinuva-organizer-bench-") as work:
        folder = os.path.join(work, "folder")
        os.mkdir(folder)
        make_folder(folder, args.files)
        try:
            for round_number in range(args.rounds):
                # Each round starts with another of the floor and the programs, so that none always
                # finds the disk after the same one. A program runs alone, started for its turn; a
                # preview it makes first (not counted) warms it up.
                turns = [None] + programs
                shift = round_number % len(turns)
                for turn in turns[shift:] + turns[:shift]:
                    if turn is None:
                        figures["floor"].append(floor(args.floor, folder))
                        continue
                    name, program = turn
                    home = os.path.join(work, "%s-%d" % (name, round_number))
                    os.mkdir(home)
                    session = Session(program, home)
                    try:
                        if not session.start():
                            return 1
                        wait_until(lambda: session.page_value("ready", "document.readyState") == "complete")
                        page_call(session, "plan_file_organization", "{root: %r}" % folder, "answer.plan_id")
                        ms, plan_id, hold = page_call(session, "plan_file_organization", "{root: %r}" % folder,
                                                      "answer.plan_id")
                        figures[name + " preview"].append(ms)
                        figures[name + " preview hold"].append(hold)
                        ms, journal_id, hold = page_call(session, "execute_file_organization",
                                                         "{planId: %r}" % plan_id, "answer.journal_id")
                        figures[name + " run"].append(ms)
                        figures[name + " run hold"].append(hold)
                        ms, _, hold = page_call(session, "undo_file_organization", "{journalId: %r}" % journal_id,
                                                "answer")
                        figures[name + " undo"].append(ms)
                        figures[name + " undo hold"].append(hold)
                        remove_categories(folder)
                    finally:
                        session.stop()
                print("round %d: %s" % (round_number, ", ".join("%s %.1f" % (k, v[-1]) for k, v in figures.items())),
                      file=sys.stderr, flush=True)
        finally:
            remove_categories(folder)
    print("load after: %s" % (os.getloadavg(),))
    median = {key: statistics.median(values) for key, values in figures.items()}
    print("%d files, %d rounds, medians in ms (the page's clock):" % (args.files, args.rounds))
    print("  floor (renameat loop) %8.1f" % median["floor"])
    for name, program in programs:
        print("%s: %s" % (name, program))
        for key in calls:
            print("  %-8s %8.1f" % (key, median[name + " " + key]))
        print("  run / floor: %.2f" % (median[name + " run"] / median["floor"]))
        print("  longest main-loop stretch during each call (its 4 ms tick included), median and max:")
        for key in calls:
            values = figures[name + " " + key + " hold"]
            print("    %-8s %6.1f %6.1f" % (key, statistics.median(values), max(values)))
    return 0


def floor(program, folder):
    out = subprocess.run([program, folder], check=True, capture_output=True, text=True).stdout.split()
    return float(out[1])


if __name__ == "__main__":
    sys.exit(main())
