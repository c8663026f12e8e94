#!/usr/bin/env python3
"""Whole-process start-up benchmark: the real program beside the floor, interleaved in one run.

For each round it starts Pinuva (fresh state folder, the stand-in service) and the floor (the
smallest WebKitGTK program, loading the same web/ page from disk) four times, one after the other:
the floor renders as the program does (on a machine with only a software renderer: compositing off
and WebKit's DMA-BUF renderer left out) and runs its web process in WebKit's sandbox as the program
does; the "no sandbox" floor is the same without the sandbox; the "WebKit default" floor leaves
rendering and the sandbox to WebKit; the "program's surfaces" floor is the first with what the
program shows besides its page (its window icons, menu bar and tray icon, made plainly with GTK),
which tells those apart from the program's own cost. The ratios are against the first, the
like-for-like floor.
It takes:
  - spawn to usable: Pinuva is usable when its page writes its first "startup_request" record to
    the service log (through the bridge, from the page's start-up script); the floor when its page
    posts its DOMContentLoaded message;
  - PSS of the process tree 2 s after that: the program and every descendant (the WebKit web and
    network processes, their sandbox helpers), from /proc/PID/smaps_rollup; Pinuva's stand-in
    service is left out of the sum and shown on its own.
The floors also report their first frame after DOMContentLoaded (with --parts), which shows what
compositing costs in painting on the same page.
With --hostile, Pinuva also starts on state folders that make start-up work: keep-awake on (a
stand-in inhibitor on PATH that keeps running), a 2 GiB service log of the last run (sparse), and
with --colliding-keys N a desktop-brand.json of N keys that all collide in the string hash.
Run it on a display; see bench/README.md.
"""
import argparse
import atexit
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SETTLE_S = 2.0
LIMIT_S = 180.0


def children_map():
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(entry))
    return kids


def tree(pid):
    kids = children_map()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def comm(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def pss_kib(pid):
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def own_file_pss(pid):
    """{"(own code, MiB)": KiB, "(own file, MiB)": KiB}: the PSS of the process's executable mapped
    as code, and in all its mappings (code, read-only data, relocated and writable data)."""
    try:
        exe = os.readlink(f"/proc/{pid}/exe")
        code = whole = 0
        executable = mapped = False
        for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
            head = line.split(None, 5)
            if head and "-" in head[0] and len(head) >= 5 and ":" in head[3]:
                mapped = len(head) == 6 and head[5] == exe
                executable = mapped and "x" in head[1]
            elif line.startswith("Pss:") and mapped:
                kib = int(line.split()[1])
                whole += kib
                code += kib if executable else 0
        return {"(own code, MiB)": code, "(own file, MiB)": whole}
    except OSError:
        return {}


def tree_pss(pid, leave_out=()):
    """(PSS in KiB of the tree without the left-out subtrees, PSS of those, {name: KiB} with the
    number of processes of each name and the top process's own file)."""
    kids = children_map()
    kept, left, parts = 0, 0, own_file_pss(pid)
    todo = [(pid, False)]
    while todo:
        p, out = todo.pop()
        out = out or comm(p) in leave_out
        kib = pss_kib(p)
        if out:
            left += kib
        else:
            kept += kib
            name = comm(p)
            parts[name] = parts.get(name, 0) + kib
            # Printed as a count (the summary divides every part by 1024).
            parts[f"(processes) {name}"] = parts.get(f"(processes) {name}", 0) + 1024
        todo.extend((k, out) for k in kids.get(p, []))
    # Shared pages' PSS is split with every process that maps them: WebKit's processes and the
    # windows of other programs on the machine lower the figures. Counted so that such rounds can
    # be told apart.
    ours = set(tree(pid))
    everyone = {p for members in kids.values() for p in members}
    others = sum(1 for p in everyone - ours if maps_webkit(p))
    if others:
        parts["(others mapping WebKit)"] = others * 1024
    return kept, left, parts


def maps_webkit(pid):
    try:
        with open(f"/proc/{pid}/maps") as f:
            return any("libwebkit2gtk" in line or "libjavascriptcoregtk" in line for line in f)
    except OSError:
        return False


def alive(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rfind(")") + 2] not in "ZX"


def stop(proc):
    members = tree(proc.pid)
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    deadline = time.monotonic() + 5
    for p in members[1:]:
        while time.monotonic() < deadline and alive(p):
            time.sleep(0.02)
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass


# Larger than any fresh log of one start; a log this big is the last run's, not yet moved aside.
FRESH_LOG_LIMIT = 16 << 20


def fresh_log_text(log):
    try:
        with open(log, "rb") as f:
            if os.fstat(f.fileno()).st_size > FRESH_LOG_LIMIT:
                return ""
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def keep_awake_on(state, env):
    """desktop.json asks for keep-awake; the inhibitor on PATH stays until killed, as the real one does."""
    (state / "desktop.json").write_text('{"keep_awake":true}')
    tools = state / "bench-bin"
    tools.mkdir()
    tool = tools / "systemd-inhibit"
    tool.write_text("#!/bin/sh\nexec sleep 1000\n")
    tool.chmod(0o755)
    env["PATH"] = f"{tools}:{env.get('PATH', '/usr/bin:/bin')}"


def old_log(state, env, size=2 << 30):
    """The last run's service log, `size` bytes (sparse: nothing but its head is on disk)."""
    (state / "logs").mkdir(exist_ok=True)
    with open(state / "logs" / "farowend-harness.log", "wb") as f:
        f.write(b"the last run's log\n")
        f.truncate(size)


def colliding_brand(source):
    def place(state, env):
        shutil.copyfile(source, state / "desktop-brand.json")
    return place


def run_pinuva(binary, fwh, extra_env, prepare=()):
    state = Path(tempfile.mkdtemp(prefix="pinuva-bench-"))
    env = dict(os.environ, TAVRELIN_FWH_BIN=str(fwh), TAVRELIN_STATE_DIR=str(state), **extra_env)
    try:
        for step in prepare:
            step(state, env)
    except BaseException:
        shutil.rmtree(state, ignore_errors=True)
        raise
    log = state / "logs" / "farowend-harness.log"
    start = time.monotonic()
    proc = subprocess.Popen([str(binary)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    marker = f'"pid":{proc.pid},'
    usable = None
    try:
        while time.monotonic() - start < LIMIT_S:
            text = fresh_log_text(log)
            if '"phase":"startup_request"' in text and any(
                    marker in line and '"phase":"startup_request"' in line for line in text.splitlines()):
                usable = time.monotonic() - start
                break
            if proc.poll() is not None:
                raise RuntimeError(f"Pinuva ended with {proc.returncode} before its page was usable")
            time.sleep(0.002)
        if usable is None:
            raise RuntimeError("Pinuva's page did not report within the limit")
        time.sleep(SETTLE_S)
        kept, service, parts = tree_pss(proc.pid, leave_out=("fwh",))
        return usable, kept, service, parts
    finally:
        stop(proc)
        shutil.rmtree(state, ignore_errors=True)


def run_floor(binary, uri, flags=()):
    args = [str(binary), uri, *flags]
    start = time.monotonic()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = proc.stdout.readline().strip()
        if line != "usable":
            raise RuntimeError(f"the floor said {line!r} instead of usable")
        usable = time.monotonic() - start
        line = proc.stdout.readline().strip()
        if line != "painted":
            raise RuntimeError(f"the floor said {line!r} instead of painted")
        painted = time.monotonic() - start
        time.sleep(SETTLE_S)
        kept, _, parts = tree_pss(proc.pid)
        parts["(first frame, ms)"] = painted * 1000 * 1024
        return usable, kept, 0, parts
    finally:
        stop(proc)


def percentile(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))] if xs else float("nan")


def floor_round_trips(binary, uri, count, webkit_default=False, handler=None, keep_context=False, protocol=False):
    extra = ((["--webkit-default"] if webkit_default else []) + (["--keep-context"] if keep_context else []) +
             (["--protocol"] if protocol else []))
    proc = subprocess.Popen([str(binary), uri, *extra, "--round-trips", str(count), "--block", str(BLOCK)],
                            stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        for line in proc.stdout:
            if line.startswith("handler ") and handler is not None:
                handler.extend(json.loads(line[len("handler "):]))
            if line.startswith("rtt "):
                return json.loads(line[4:])
        raise RuntimeError("the floor ended before its round trips")
    finally:
        stop(proc)


# Started in the test build's page through its control channel: `count` calls of a trivial command
# through the page's bridge, one after the other, each timed in the page.
# The page's clock counts whole milliseconds: the calls are timed in blocks of BLOCK (as the floor
# does), each block giving the mean of its calls.
BLOCK = 20
RTT_COMMAND = "get_keep_awake"  # a queued blocking row that answers at once while its queue is free
ROUND_TRIPS = ('(() => {{ const t = []; (async () => {{ for (let i = 0; i < {count}; i += {block}) {{ '
               'const s = performance.now(); for (let j = 0; j < {block}; j++) '
               'await {call}; '
               't.push(Math.round((performance.now() - s) * 1000 / {block})); }} '
               'window.__benchRtt = JSON.stringify(t); }})(); return "started"; }})()')


# The call of each round trip: the command through the page's bridge, or (raw) a message without the
# secret posted on the bridge's channel itself, which the program refuses at once: the same page
# and channel without the bridge script's work and the command's.
def bridge_call(raw):
    return 'window.webkit.messageHandlers.tavrelin.postMessage("{}")' if raw else \
        f'window.__TAVRELIN_SHELL__.invoke("{RTT_COMMAND}", {{}})'


def pinuva_round_trips(binary, fwh, count, hops=None, raw=False):
    state = Path(tempfile.mkdtemp(prefix="pinuva-bench-"))
    env = dict(os.environ, TAVRELIN_FWH_BIN=str(fwh), TAVRELIN_STATE_DIR=str(state), TAVRELIN_E2E_CONTROL="1")
    proc = subprocess.Popen([str(binary)], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)

    def ask(tag, expression):
        proc.stdin.write(f"eval {tag} main {expression}\n")
        proc.stdin.flush()
        for line in proc.stdout:
            if line.startswith(f"[e2e] value {tag} "):
                return line[len(f"[e2e] value {tag} "):].rstrip("\n")
        raise RuntimeError("the program ended during the round trips")

    try:
        for line in proc.stdout:
            if line.startswith("[e2e] loaded main"):
                break
        time.sleep(1.0)
        if hops is not None:
            read_hops(proc)  # drops the messages of start-up
        ask("start", ROUND_TRIPS.format(count=count, block=BLOCK, call=bridge_call(raw)))
        deadline = time.monotonic() + LIMIT_S
        while time.monotonic() < deadline:
            value = ask("poll", 'window.__benchRtt || ""')
            if value.startswith("["):
                if hops is not None:
                    hops.extend(read_hops(proc))
                return json.loads(value)
            time.sleep(0.2)
        raise RuntimeError("the round trips did not finish within the limit")
    finally:
        stop(proc)
        shutil.rmtree(state, ignore_errors=True)


# The test build stamps each bridge message at every step of its way; the "hops" request gives the
# messages answered since the last one ({"steps": names, "messages": [{"path", "at": [us]}]}).
def read_hops(proc):
    proc.stdin.write("hops\n")
    proc.stdin.flush()
    for line in proc.stdout:
        if line.startswith("[e2e] hops "):
            return [json.loads(line[len("[e2e] hops "):])]
        if line.startswith("[e2e] error unknown request hops"):
            return []  # a build without stamps
    raise RuntimeError("the program ended before its hops")


def print_hops(name, report):
    """Per step: the median and p99 of the time since the step before it (in time: a command
    answered inside its dispatch is answered before the dispatch returns), over the messages that
    took it, and its share of the median native time (received to returned to the engine)."""
    messages = report["messages"]
    if not messages:
        return
    steps = report["steps"]
    gaps = {index: [] for index in range(len(steps))}
    totals = []
    for m in messages:
        taken = sorted((at, index) for index, at in enumerate(m["at"]) if at >= 0)
        for (before, _), (at, index) in zip(taken, taken[1:]):
            gaps[index].append(at - before)
        totals.append(taken[-1][0])
    total50 = percentile(totals, 0.5)
    paths = {}
    for m in messages:
        paths[m["path"]] = paths.get(m["path"], 0) + 1
    print(f"\n{name}: {len(messages)} messages (read on {', '.join(f'{k}: {v}' for k, v in sorted(paths.items()))}); "
          f"microseconds since the step before")
    print(f"    {'step':34s} {'p50':>7s} {'p99':>7s} {'share':>6s}")
    for index in range(1, len(steps)):
        if gaps[index]:
            p50 = percentile(gaps[index], 0.5)
            print(f"    {steps[index]:34s} {p50:7.1f} {percentile(gaps[index], 0.99):7.1f} {p50 / total50:6.1%}")
    print(f"    {'native total':34s} {total50:7.1f} {percentile(totals, 0.99):7.1f}")


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def main():
    global BLOCK, RTT_COMMAND
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-n", "--runs", type=int, default=11, help="rounds (each starts every variant once)")
    ap.add_argument("--build", default=str(ROOT / "build/release"), help="the build folder")
    ap.add_argument("--rtt-webkit-default", action="store_true",
                    help="with --round-trips: also time the floor that leaves rendering to WebKit")
    ap.add_argument("--pinuva-env", action="append", default=[], metavar="NAME=VALUE",
                    help="a variant of Pinuva with this environment (repeatable: one variant each)")
    ap.add_argument("--pinuva-other", action="append", default=[], metavar="PATH",
                    help="another Pinuva binary (an earlier build, say) run as one more variant")
    ap.add_argument("--round-trips", type=int, default=0, metavar="N",
                    help="then time N bridge calls of a trivial command in the test build (tests/e2e/pinuva-e2e) "
                         "beside N of the floor's own message round trips, in interleaved sessions; the page's clock "
                         "counts milliseconds, so calls are timed in blocks of 20 and p50/p99 are of block means")
    ap.add_argument("--rtt-command", default=RTT_COMMAND, metavar="NAME",
                    help="the command of the round trips, called without arguments (get_keep_awake runs on the "
                         "blocking pool; get_native_computer_permission_status answers on the main thread)")
    ap.add_argument("--rtt-sessions", type=int, default=3, metavar="S",
                    help="interleaved sessions of the round trips (each starts every variant once)")
    ap.add_argument("--rtt-block", type=int, default=BLOCK, metavar="B",
                    help="calls per timed block of the round trips (the page's clock counts milliseconds: a block "
                         "of B calls resolves 1000/B microseconds per call)")
    ap.add_argument("--rtt-other", action="append", default=[], metavar="PATH",
                    help="another test build of the program (pinuva-e2e of an earlier commit, say) timed beside "
                         "this one in the round trips")
    ap.add_argument("--rtt-floor-kept", action="store_true",
                    help="with --round-trips: also time the floor holding its script context between messages, as "
                         "the program's bridge does (WebKit otherwise wraps it anew for each message); shown beside "
                         "the floor, not compared with")
    ap.add_argument("--rtt-floor-protocol", action="store_true", help="with --round-trips: also time the floor "
                    "speaking the page bridge's protocol and nothing more, its context kept (see bench/README.md)")
    ap.add_argument("--rtt-raw", action="store_true",
                    help="with --round-trips: also time messages without the secret posted on the bridge's channel "
                         "itself in the test build (refused at once: the page and the channel without the bridge "
                         "script and the command)")
    ap.add_argument("--hops", action="store_true",
                    help="with --round-trips: also print where each test build's native side spends a round trip, "
                         "step by step (the test build stamps every bridge message; a build without stamps says "
                         "nothing)")
    ap.add_argument("--parts", action="store_true", help="print the PSS of each process name")
    ap.add_argument("--hostile", action="store_true",
                    help="also start Pinuva (and each --pinuva-other) with keep-awake on and a 2 GiB old service log, "
                         "and with --colliding-keys, with the colliding brand file too")
    ap.add_argument("--colliding-keys", type=int, default=0, metavar="N",
                    help="with --hostile: a desktop-brand.json of N keys that collide in the string hash "
                         "(made by the build's colliding_keys)")
    ap.add_argument("--hostile-parts", action="store_true",
                    help="with --hostile: also keep-awake alone and the 2 GiB log alone")
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        sys.exit("run.py needs a display: tests/e2e/with-display.sh python3 bench/startup/run.py")
    build = Path(opts.build)
    pinuva, fwh = build / "src/app/Pinuva", build / "tools/fwh/fwh"
    floor = build / "bench/startup/startup_floor"
    for f in (pinuva, fwh, floor):
        if not f.exists():
            sys.exit(f"missing {f}: cmake --build {build} --target Pinuva fwh startup_floor")
    uri = (ROOT / "web/index.html").as_uri()
    logo = ROOT / "src/brand/packaged_logo.png"

    variants = [("floor", lambda: run_floor(floor, uri)),
                ("floor, no sandbox", lambda: run_floor(floor, uri, ["--no-sandbox"])),
                ("floor, WebKit default", lambda: run_floor(floor, uri, ["--webkit-default"])),
                ("floor, program's surfaces", lambda: run_floor(floor, uri, ["--surfaces", str(logo)]))]
    variants.append(("Pinuva", lambda: run_pinuva(pinuva, fwh, {})))
    for item in opts.pinuva_env:
        name, _, value = item.partition("=")
        variants.append((f"Pinuva {item}", lambda n=name, v=value: run_pinuva(pinuva, fwh, {n: v})))

    for other in opts.pinuva_other:
        variants.append((f"Pinuva {Path(other).name}", lambda b=other: run_pinuva(b, fwh, {})))

    if opts.hostile:
        heavy = [keep_awake_on, old_log]
        names = "keep-awake, 2 GiB log"
        if opts.colliding_keys:
            made = build / "bench/startup/colliding_keys"
            if not made.exists():
                sys.exit(f"missing {made}: cmake --build {build} --target colliding_keys")
            brand_folder = tempfile.mkdtemp(prefix="pinuva-bench-brand-")
            atexit.register(shutil.rmtree, brand_folder, True)
            brand = Path(brand_folder) / "desktop-brand.json"
            subprocess.run([str(made), str(brand), str(opts.colliding_keys)], check=True)
            print(f"colliding brand file: {opts.colliding_keys} keys, {brand.stat().st_size} bytes", flush=True)
        binaries = [("Pinuva", pinuva)] + [(f"Pinuva {Path(o).name}", Path(o)) for o in opts.pinuva_other]
        for label, binary in binaries:
            if opts.hostile_parts:
                variants.append((f"{label}: keep-awake", lambda b=binary: run_pinuva(b, fwh, {}, [keep_awake_on])))
                variants.append((f"{label}: 2 GiB log", lambda b=binary: run_pinuva(b, fwh, {}, [old_log])))
            variants.append((f"{label}: {names}", lambda b=binary: run_pinuva(b, fwh, {}, heavy)))
            if opts.colliding_keys:
                variants.append((f"{label}: {names}, brand", lambda b=binary: run_pinuva(
                    b, fwh, {}, heavy + [colliding_brand(brand)])))

    results = {name: [] for name, _ in variants}
    with open("/proc/loadavg") as f:
        print(f"load before: {f.read().split()[:3]}", flush=True)
    for i in range(opts.runs):
        for name, run in variants:
            usable, kib, service, parts = run()
            results[name].append((usable, kib, service, parts))
            frame = parts.get("(first frame, ms)")
            print(f"round {i + 1:2d} {name:44s} usable {usable * 1000:7.1f} ms  PSS {kib / 1024:6.1f} MiB"
                  + (f"  (service {service / 1024:.1f} MiB)" if service else "")
                  + (f"  (first frame {frame / 1024:.1f} ms)" if frame else "")
                  + (f"  ({parts['(others mapping WebKit)'] // 1024} other processes on the machine map WebKit)"
                     if "(others mapping WebKit)" in parts else ""), flush=True)
    with open("/proc/loadavg") as f:
        print(f"load after: {f.read().split()[:3]}")

    base_t = median([r[0] for r in results["floor"]])
    base_m = median([r[1] for r in results["floor"]])
    print(f"\nmedians over {opts.runs} rounds (ratios against the floor, rendering and sandboxed as the program is)")
    print(f"{'variant':44s} {'usable ms':>10s} {'ratio':>6s} {'min':>8s} {'max':>8s} {'PSS MiB':>9s} {'ratio':>6s}"
          f" {'min':>7s} {'max':>7s}")
    for name, _ in variants if opts.runs > 0 else []:  # -n 0: the round trips only
        ts = [r[0] for r in results[name]]
        t = median(ts)
        ms = [r[1] for r in results[name]]
        m = median(ms)
        print(f"{name:44s} {t * 1000:10.1f} {t / base_t:6.2f} {min(ts) * 1000:8.1f} {max(ts) * 1000:8.1f} "
              f"{m / 1024:9.1f} {m / base_m:6.2f} {min(ms) / 1024:7.1f} {max(ms) / 1024:7.1f}")
        if opts.parts:
            names = sorted({k for r in results[name] for k in r[3]})
            for k in names:
                unit = "" if k.startswith("(") else " MiB"
                xs = [r[3].get(k, 0) / 1024 for r in results[name]]
                print(f"    {k:26s} {median(xs):9.1f}{unit}  (min {min(xs):.1f}, max {max(xs):.1f})")

    if opts.round_trips > 0:
        e2e = build / "tests/e2e/pinuva-e2e"
        if not e2e.exists():
            sys.exit(f"missing {e2e}: cmake --build {build} --target pinuva-e2e")
        BLOCK = opts.rtt_block
        RTT_COMMAND = opts.rtt_command
        builds = [("Pinuva bridge", e2e)] + [(f"Pinuva bridge {Path(o).name}", Path(o)) for o in opts.rtt_other]
        # The floor's variants beside the plain one: their names and floor_round_trips' options.
        floors = [(name, options) for asked, name, options in (
            (opts.rtt_webkit_default, "floor, WebKit default", {"webkit_default": True}),
            (opts.rtt_floor_kept, "floor, context kept", {"keep_context": True}),
            (opts.rtt_floor_protocol, "floor, bridge's protocol", {"keep_context": True, "protocol": True}),
        ) if asked]
        times = {"floor": []}
        times.update({name: [] for name, _ in floors})
        times.update({name: [] for name, _ in builds})
        if opts.rtt_raw:
            times["Pinuva channel, refused"] = []
        sessions = {name: [] for name in times}  # each session's p50, p99 and mean
        hops = {name: [] for name, _ in builds}
        rounds = opts.rtt_sessions
        floor_handler = []  # microseconds the floor's handler took for each message

        def session(name, xs):
            times[name] += xs
            sessions[name].append((percentile(xs, 0.5), percentile(xs, 0.99), statistics.fmean(xs)))

        with open("/proc/loadavg") as f:
            print(f"\nround trips: load before {f.read().split()[:3]}", flush=True)
        for _ in range(rounds):
            session("floor", floor_round_trips(floor, uri, opts.round_trips, handler=floor_handler))
            for name, options in floors:
                session(name, floor_round_trips(floor, uri, opts.round_trips, **options))
            for name, binary in builds:
                session(name, pinuva_round_trips(binary, fwh, opts.round_trips, hops[name] if opts.hops else None))
            if opts.rtt_raw:
                session("Pinuva channel, refused", pinuva_round_trips(e2e, fwh, opts.round_trips, raw=True))
        with open("/proc/loadavg") as f:
            print(f"round trips: load after {f.read().split()[:3]}")
        print(f"\nround trips of {RTT_COMMAND} ({rounds} x {opts.round_trips} each, microseconds per call, over blocks of {BLOCK} "
              f"calls; per session p50, p99 and mean: min/median/max)")
        print("(a block's mean moves in steps of 1000/B us, the page's clock counting milliseconds; a session's mean, "
              f"its whole time over its calls, resolves about {2000 / opts.round_trips:.2g} us)")
        base50 = percentile(times["floor"], 0.5)
        base99 = percentile(times["floor"], 0.99)
        base_mean = median([s[2] for s in sessions["floor"]])
        for name, xs in times.items():
            p50, p99 = percentile(xs, 0.5), percentile(xs, 0.99)
            s50 = sorted(s[0] for s in sessions[name])
            s99 = sorted(s[1] for s in sessions[name])
            means = sorted(s[2] for s in sessions[name])
            print(f"{name:30s} p50 {p50:5.0f} ({p50 / base50:4.2f}x)  p99 {p99:5.0f} ({p99 / base99:4.2f}x)  "
                  f"mean {median(means):6.1f} ({median(means) / base_mean:4.2f}x)  "
                  f"sessions p50 {s50[0]:.0f}/{median(s50):.0f}/{s50[-1]:.0f}  p99 {s99[0]:.0f}/{median(s99):.0f}/{s99[-1]:.0f}  "
                  f"mean {means[0]:.1f}/{median(means):.1f}/{means[-1]:.1f}")
        if opts.hops and floor_handler:
            print(f"\nfloor: its handler (the reply given back at once) took p50 {percentile(floor_handler, 0.5):.1f} "
                  f"p99 {percentile(floor_handler, 0.99):.1f} microseconds")
        for name, _ in builds:
            if hops[name]:
                merged = {"steps": hops[name][0]["steps"], "messages": [m for r in hops[name] for m in r["messages"]]}
                print_hops(name, merged)


if __name__ == "__main__":
    main()
