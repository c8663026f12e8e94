#!/usr/bin/env python3
"""Lists the program's functions that one start runs, for the link to lay them out together.

Starts the built program with a fresh state folder and the stand-in service, once under Valgrind's
callgrind (every function that runs, up to about 2 s after its page has made its first request of
the service) and a few times under perf (the functions at its code's page faults up to 2 s after
that request: paths the slow callgrind run does not take), and writes the program's functions
found (their symbol names, sorted, with those of the list before unless --fresh) to
src/app/startup_functions.txt. The link lays those functions out together (see
src/app/CMakeLists.txt), so a start faults in a few stretches of the program's code instead of
pieces all over it. A function missing from the list is laid out as usual: a stale list costs
memory, never behaviour. Rebuilding and running it again finds what the first list hid. Run it
on the ci build (what the start-up bench measures) and on the release build (what users get):
their inlining differs, so their names do. Needs Valgrind, perf and a display:

    tests/e2e/with-display.sh python3 tools/startup-order/startup_order.py --build build/ci --fresh
    tests/e2e/with-display.sh python3 tools/startup-order/startup_order.py --build build/release
"""
import argparse
import bisect
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
LIMIT_S = 300.0  # a start under callgrind takes about 50 times as long
SETTLE_S = 2.0  # after usable, as the start-up bench measures
CALLGRIND_SETTLE_S = 60.0  # about as much of the program's work under callgrind
FAULT_RUNS = 3
HEADER = """\
# The program's functions that a start runs, one symbol a line: the link lays them out together.
# Written by tools/startup-order/startup_order.py; rerun it when start-up changes much.
"""


def callgrind_functions(path, program):
    """Symbols of `program`'s functions with a cost in a callgrind dump (callgrind's own format)."""
    names = {"ob": {}, "fn": {}}
    ran = set()
    ob = fn = None
    after_calls = False
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            key, eq, value = line.partition("=")
            if eq and key in ("ob", "fn", "cob", "cfn"):
                table = names["ob" if key in ("ob", "cob") else "fn"]
                m = re.match(r"\((\d+)\)(?: (.*))?$", value)
                name = value if not m else table.setdefault(m.group(1), m.group(2) or "?")
                if m and m.group(2):
                    table[m.group(1)] = m.group(2)
                if key == "ob":
                    ob = name
                elif key == "fn":
                    fn = name
                continue
            if line.startswith("calls="):
                after_calls = True  # the next cost line is the call's, not this function's own
                continue
            if line[:1].isdigit() or line[:1] in "+-*":
                if after_calls:
                    after_calls = False
                elif ob == program and fn:
                    fields = line.split()
                    if len(fields) > 1 and int(fields[1]) > 0:
                        ran.add(re.sub(r"'\d+$", "", fn))  # callgrind's mark of a recursion level
    return ran


def function_symbols(program):
    """{address: names} and the sorted (address, size) of the program's functions, from nm."""
    out = subprocess.run(["nm", "--defined-only", "-S", program], check=True, capture_output=True, text=True).stdout
    at, spans = {}, []
    for fields in (line.split() for line in out.splitlines()):
        if len(fields) == 4 and fields[2] in "tTwW":
            address = int(fields[0], 16)
            at.setdefault(address, set()).add(fields[3])
            spans.append((address, int(fields[1], 16)))
    return at, sorted(spans)


def with_aliases(symbols, ran):
    """Each name of `ran` with the other names of its address: callgrind names a constructor or
    destructor by one of its aliases (C1, C2), its section by another."""
    return {name for names in symbols[0].values() if names & ran for name in names}


def start(command, fwh, work, settle, settled):
    """Runs `command` (ending with the program) on a fresh state folder until its page has made its
    first request of the service, waits `settle` seconds, calls settled(process), then ends it."""
    state = Path(tempfile.mkdtemp(prefix="state-", dir=work))
    env = dict(os.environ, TAVRELIN_FWH_BIN=str(fwh), TAVRELIN_STATE_DIR=str(state))
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        log = state / "logs" / "farowend-harness.log"
        deadline = time.monotonic() + LIMIT_S
        while not (log.exists() and '"phase":"startup_request"' in log.read_text(errors="replace")):
            if proc.poll() is not None or time.monotonic() > deadline:
                sys.exit("the program did not reach its first request of the service")
            time.sleep(0.05)
        time.sleep(settle)
        settled(proc)
    finally:
        # Under perf the program is perf's child.
        target = next((int(p) for p in Path(f"/proc/{proc.pid}/task/{proc.pid}/children").read_text().split()),
                      proc.pid) if command[0] == "perf" else proc.pid
        os.kill(target, signal.SIGTERM)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def callgrind_pass(program, fwh, work):
    dump = work / "callgrind.out"
    command = ["valgrind", "--tool=callgrind", "--demangle=no", f"--callgrind-out-file={dump}", str(program)]
    # The counts up to then (the exit's functions stay out).
    start(command, fwh, work, CALLGRIND_SETTLE_S,
          lambda proc: subprocess.run(["callgrind_control", "--dump", str(proc.pid)], check=True,
                                      stdout=subprocess.DEVNULL))
    dumped = sorted(d for d in work.glob("callgrind.out.*"))
    return callgrind_functions(dumped[0], str(program))


def fault_pass(program, fwh, work, symbols):
    """The functions at the program's code faults in a plain start, up to SETTLE_S after usable:
    what callgrind's run missed (a run 50 times slower does not take every path a plain one does)."""
    data = work / "perf.data"
    marks = []
    start(["perf", "record", "-q", "-k", "CLOCK_MONOTONIC", "-e", "page-faults", "-c", "1", "-d", "-o", str(data),
           "--", str(program)], fwh, work, SETTLE_S, lambda proc: marks.append(time.monotonic()))
    out = subprocess.run(["perf", "script", "-i", str(data), "--show-mmap-events", "-F", "pid,time,addr,event"],
                         check=True, capture_output=True, text=True).stdout
    base, code, pid, found = None, None, None, set()
    spans = symbols[1]
    starts = [a for a, _ in spans]
    for line in out.splitlines():
        if "PERF_RECORD_MMAP" in line and line.rstrip().endswith(str(program)):
            m = re.search(r"\[0x([0-9a-f]+)\(0x([0-9a-f]+)\) @ (0x[0-9a-f]+|0) .*\]: (\S+) ", line)
            if m and pid in (None, line.split()[0].split("/")[0]):
                pid = line.split()[0].split("/")[0]
                at, size, offset = int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16)
                if offset == 0 and base is None:
                    base = at
                if m.group(4) == "r-xp":
                    code = (at, at + size)
        elif "page-faults" in line and code and line.split()[0].split("/")[0] == pid:
            fields = line.split()
            when, address = float(fields[1].rstrip(":")), int(fields[-1], 16)
            if when <= marks[0] and code[0] <= address < code[1]:
                i = bisect.bisect_right(starts, address - base) - 1
                if i >= 0 and address - base < spans[i][0] + spans[i][1]:
                    found |= symbols[0][spans[i][0]]
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(ROOT / "build/ci"), help="the build folder")
    ap.add_argument("--out", default=str(ROOT / "src/app/startup_functions.txt"))
    ap.add_argument("--fresh", action="store_true", help="leave out the names of the list before")
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("startup_order.py needs a display: tests/e2e/with-display.sh python3 tools/startup-order/startup_order.py")
    program = (Path(opts.build) / "src/app/Pinuva").resolve()
    fwh = (Path(opts.build) / "tools/fwh/fwh").resolve()
    symbols = function_symbols(str(program))
    work = Path(tempfile.mkdtemp(prefix="startup-order-"))
    try:
        ran = with_aliases(symbols, callgrind_pass(program, fwh, work))
        for _ in range(FAULT_RUNS):
            ran |= fault_pass(program, fwh, work, symbols)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if Path(opts.out).exists() and not opts.fresh:
        # Kept: what the list placed together no longer faults apart, so the fault pass no longer
        # sees it; and one list serves several build types (their inlining and clones differ), a
        # name the program lacks being passed over by the link.
        ran |= {line.strip() for line in Path(opts.out).read_text().splitlines()
                if line.strip() and not line.startswith("#")}
    Path(opts.out).write_text(HEADER + "".join(f"{name}\n" for name in sorted(ran)))
    print(f"{len(ran)} functions written to {opts.out}")


if __name__ == "__main__":
    main()
