#!/usr/bin/env python3
"""Streaming video export throughput through the real bridge, beside a plain write of the same bytes.

Starts the test build of the program (its control channel answers the real save panel) and, for
each round, has the page stream a video of --megabytes MB in 256 KiB typed-array chunks through
begin/append/finish_video_export with the page's own streamExport; the page times the appends and
the finish (flush and rename) with its own clock, and the program's control channel reports the
longest the main loop was busy meanwhile. Each round then writes the same number of bytes from this script in 256 KiB
writes to a file in the same folder, flushed with fsync like the export's finish. Prints the
median of each and their ratio. Run it on a display; see bench/README.md.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from lifecycle_e2e import Session, wait_until  # noqa: E402
from exports_e2e import cpu_seconds, read_artifact, web_process_of  # noqa: E402

CHUNK = 262144

STREAM = """(window.__bench = 'running', (async () => {
  const m = await import('./lib/exports.js');
  const invoke = window.__TAVRELIN_SHELL__.invoke;
  const bytes = new Uint8Array(%d);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + 3) & 255;
  window.__benchStep = 'begin';
  let started = 0;
  const streamed = m.streamExport((name, args) => {
    if (name !== 'begin_video_export') return invoke(name, args);
    return invoke(name, args).then(async (receipt) => {
      window.__benchStep = 'ready';
      while (!window.__benchGo) await new Promise((resolve) => setTimeout(resolve, 5));
      window.__benchStep = 'streaming';
      started = performance.now();
      return receipt;
    });
  }, 'bench.mp4', bytes);
  await streamed;
  window.__bench = 'ms ' + (performance.now() - started);
})().catch((error) => { window.__bench = 'error ' + error; }), 'started')"""


def plain_write(path, size):
    block = bytes((i * 7 + 3) & 255 for i in range(CHUNK))
    started = time.perf_counter()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    written = 0
    while written < size:
        written += os.write(fd, block[: min(CHUNK, size - written)])
    os.fsync(fd)
    os.close(fd)
    return (time.perf_counter() - started) * 1000.0


def cpu_used(pids, base):
    """The processor seconds each of `pids` used since `base` (as text, "?" when unknown)."""
    used = []
    for pid, before in zip(pids, base):
        now = cpu_seconds(pid) if pid else None
        used.append("?" if now is None or before is None else "%.2f" % (now - before))
    return used


def bench_artifact(args):
    size = args.artifact_mib * 1024 * 1024
    for round_number in range(args.rounds):
        with tempfile.TemporaryDirectory(prefix="pinuva-artifact-bench-") as root:
            outcome, program_kib, web_kib, session = read_artifact(args.program, size, args.artifact_fwh, root)
            cpu = cpu_used(session.pids, session.cpu_base)
            session.stop()
            if not outcome or not outcome.startswith("buffer %d wrong -1 ms " % size):
                print("read failed: %s" % outcome, file=sys.stderr)
                return 1
            ms = float(outcome.split()[-1])
            print("round %d: %d MiB in %.0f ms (%.0f MB/s); PSS growth: program %.1f MiB, web process %.1f MiB "
                  "(%.1f MiB beyond the delivered bytes); processor time: program %s s, web process %s s; load %s"
                  % (round_number, args.artifact_mib, ms, size / 1e6 / (ms / 1000), program_kib / 1024, web_kib / 1024,
                     web_kib / 1024 - args.artifact_mib, cpu[0], cpu[1], os.getloadavg()[0]))
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program", nargs="?", default=str(ROOT / "build/release/tests/e2e/pinuva-e2e"))
    parser.add_argument("-n", "--rounds", type=int, default=5)
    parser.add_argument("--megabytes", type=int, default=100)
    parser.add_argument("--artifact-fwh", help="instead: read a video of --artifact-mib MiB from this stand-in service "
                        "through read_video_artifact, reporting its time and the memory growth of both processes")
    parser.add_argument("--artifact-mib", type=int, default=512)
    args = parser.parse_args()
    if args.artifact_fwh:
        return bench_artifact(args)
    size = args.megabytes * 1000 * 1000
    exported, plain, stalls, cpus = [], [], [], []
    # Each round runs a fresh program: a second answer to GTK's own file chooser from the test
    # channel in one session can be held by the chooser's checks, which would measure nothing.
    for round_number in range(args.rounds):
        with tempfile.TemporaryDirectory(prefix="pinuva-exports-bench-") as root:
            session = Session(args.program, root)
            target = os.path.join(root, "out")
            os.mkdir(target)
            if not session.start():
                return 1
            wait_until(lambda: session.page_value("ready", "document.readyState") == "complete")
            # The control channel reads one request a line.
            session.page_value("go", " ".join(line.strip() for line in (STREAM % size).splitlines()))
            print("round %d: the page began" % round_number, file=sys.stderr, flush=True)
            answered = wait_until(lambda: (session.ask("savepanel %s bench.mp4" % target,
                                                        "[e2e] savepanel ") or "error").startswith("name="))
            if not answered:
                print("the save panel never showed", file=sys.stderr)
                return 1
            wait_until(lambda: session.page_value("s", "window.__benchStep") == "ready")
            pids = (session.child.pid, web_process_of(session.child.pid))
            base = tuple(cpu_seconds(pid) if pid else None for pid in pids)
            session.ask("stall", "[e2e] stall ")  # from here on
            session.page_value("go", "window.__benchGo = true")
            result = wait_until(lambda: (session.page_value("r", "window.__bench") or "running") != "running"
                                and session.page_value("r", "window.__bench"), seconds=600)
            cpus.append(cpu_used(pids, base))
            stall = session.ask("stall", "[e2e] stall ") or ""
            if stall.endswith(" ms"):  # a build before the request existed answers an error
                stalls.append(float(stall.split()[0]))
            if not result or not result.startswith("ms "):
                print("export failed: %s at %s" % (result, session.page_value("s", "window.__benchStep")), file=sys.stderr)
                return 1
            exported.append(float(result[3:]))
            os.remove(os.path.join(target, "bench.mp4"))
            plain.append(plain_write(os.path.join(target, "plain.bin"), size))
            os.remove(os.path.join(target, "plain.bin"))
            session.stop()
    mb = size / 1e6
    e, p = statistics.median(exported), statistics.median(plain)
    print("load before/after: %s" % (os.getloadavg(),))
    print("streaming export, %d MB in 256 KiB chunks through the bridge: median %.0f ms (%.0f MB/s) over %d rounds"
          % (args.megabytes, e, mb / (e / 1000), args.rounds))
    print("plain write of the same bytes (256 KiB writes, fsync): median %.0f ms (%.0f MB/s)" % (p, mb / (p / 1000)))
    print("ratio export/plain: %.1f" % (e / p))
    print("longest main-loop stall while streaming (its 4 ms tick included): %s ms"
          % " ".join("%.1f" % x for x in stalls))
    print("processor time while streaming, per round (program/web process): %s s"
          % " ".join("%s/%s" % tuple(x) for x in cpus))
    return 0


if __name__ == "__main__":
    sys.exit(main())
