#!/usr/bin/env python3
"""The bridge's byte path under a hostile page: lying lengths, abandoned streams and floods at once.

Starts the test build of the program (its control channel runs scripts in the page and gives the
bridge's secret, so the page can write byte-path requests the bridge itself never writes) with the
stand-in service serving videos, waits until it is idle, and then has the page send, all at once:
  - --lying requests with the secret whose X-Tavrelin-Length declares the largest body the path
    takes while the body holds 46 bytes;
  - --streams read_video_artifact requests with the secret whose first piece is taken and the rest
    never asked for;
  - --unsigned requests without the secret, each with a body of --unsigned-kib KiB;
  - --calls ordinary calls of a byte-path command through the page's own bridge.
Throughout, the program's resident memory (RSS and PSS) and its thread count are sampled every
20 ms; the control channel gives the longest the main loop went without running meanwhile. Prints
the idle figures, the peaks above them, the longest main-loop stretch and what the page got.

With --one-unsigned-mib N it then sends one body of N MiB without the secret and prints the
program's growth and the longest main-loop stretch for it alone: what WebKit does with a body
before the program sees the request.

    cmake --build --preset ci -j4 --target pinuva-e2e fwh
    tests/e2e/with-display.sh python3 bench/bytepath/run.py build/ci/tests/e2e/pinuva-e2e \\
        --fwh build/ci/tools/fwh/fwh --one-unsigned-mib 256
"""
import argparse
import os
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from lifecycle_e2e import Session, wait_until  # noqa: E402
from exports_e2e import ARTIFACT_PATH, pss_kib  # noqa: E402

MAX_BODY = (512 << 20) + (1 << 20)

# One line: the control channel reads one request a line.
FLOOD = """(window.__trial = 'running', (async () => {
  const secret = '%(secret)s'; const url = 'tavrelin://localhost/.bridge';
  const encode = (text) => new TextEncoder().encode(text);
  const send = (head, rest, length, signed) => { const text = encode(head);
    const body = new Uint8Array(text.length + rest.length); body.set(text, 0); body.set(rest, text.length);
    const headers = {'X-Tavrelin-Head': String(text.length), 'X-Tavrelin-Length': String(length === null ? body.length : length)};
    if (signed) headers['X-Tavrelin-Secret'] = secret;
    return fetch(url, {method: 'POST', body, cache: 'no-store', headers}); };
  const got = {lying: {}, streams: {}, unsigned: {}, calls: {}};
  const count = (kind, key) => { got[kind][key] = (got[kind][key] || 0) + 1; };
  const jobs = [];
  for (let i = 0; i < %(lying)d; i++)
    jobs.push(send('{"cmd":"get_keep_awake","bytes":12}', new Uint8Array(12), %(max_body)d, true)
      .then((r) => { count('lying', r.status); return r.text(); }, () => count('lying', 'error')));
  const video = '{"cmd":"read_video_artifact","args":{"path":"%(path)s","identity":""},"byteArgs":[]}';
  for (let i = 0; i < %(streams)d; i++)
    jobs.push(send(video, new Uint8Array(0), null, true).then(async (r) => {
      const more = r.headers.get('X-Tavrelin-More'); const length = (await r.arrayBuffer()).byteLength;
      count('streams', r.status + (more === null ? ' whole ' : ' first piece ') + (length > 1000000 ? '>1MB' : '<=1MB'));
    }, () => count('streams', 'error')));
  const filler = new Uint8Array(%(unsigned_kib)d * 1024);
  for (let i = 0; i < %(unsigned)d; i++)
    jobs.push(send('{"cmd":"get_keep_awake","bytes":' + filler.length + '}', filler, null, false)
      .then((r) => { count('unsigned', r.status); return r.text(); }, () => count('unsigned', 'error')));
  const invoke = window.__TAVRELIN_SHELL__.invoke;
  for (let i = 0; i < %(calls)d; i++)
    jobs.push(invoke('plan_file_organization', {root: '/nonexistent-trial-' + i})
      .then(() => count('calls', 'ok'), () => count('calls', 'refused')));
  await Promise.all(jobs);
  return JSON.stringify(got);
})().then((text) => { window.__trial = text; }, (error) => { window.__trial = 'error ' + error; }), 'started')"""

ONE_UNSIGNED = """(window.__one = 'running', (async () => {
  const body = new Uint8Array(%d << 20); body[0] = 1;
  const r = await fetch('tavrelin://localhost/.bridge', {method: 'POST', body, cache: 'no-store',
    headers: {'X-Tavrelin-Head': '10', 'X-Tavrelin-Length': String(body.length)}});
  return r.status + ' ' + (await r.text());
})().then((text) => { window.__one = text; }, (error) => { window.__one = 'error ' + error; }), 'started')"""


def status_fields(pid):
    fields = {}
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
    except OSError:
        return None
    return fields


def sample(pid):
    """(RSS KiB, PSS KiB, threads) of `pid`, or None."""
    fields = status_fields(pid)
    if not fields:
        return None
    return int(fields["VmRSS"].split()[0]), pss_kib(pid) or 0, int(fields["Threads"])


class Sampler:
    def __init__(self, pid):
        self.pid, self.peak, self.done = pid, [0, 0, 0], threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.done.is_set():
            now = sample(self.pid)
            if now:
                self.peak = [max(a, b) for a, b in zip(self.peak, now)]
            time.sleep(0.02)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


def idle_figures(pid, seconds=3.0):
    """The program's (RSS, PSS, threads) once settled: the lowest of each over a few seconds."""
    low = None
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        now = sample(pid)
        if now:
            low = now if low is None else [min(a, b) for a, b in zip(low, now)]
        time.sleep(0.1)
    return low


def page_run(session, tag, script, seconds):
    session.page_value(tag, " ".join(line.strip() for line in script.splitlines()))
    return wait_until(lambda: (session.page_value(tag, "window.__" + tag) or "running") != "running"
                      and session.page_value(tag, "window.__" + tag), seconds=seconds)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program", nargs="?", default=str(ROOT / "build/ci/tests/e2e/pinuva-e2e"))
    parser.add_argument("--fwh", required=True, help="the stand-in service")
    # The stand-in writes a reply whole on its one thread: a left stream's video must fit in the
    # socket buffers, or the stand-in waits on it.
    parser.add_argument("--video-mib", type=int, default=2)
    parser.add_argument("--lying", type=int, default=64)
    parser.add_argument("--streams", type=int, default=300)
    parser.add_argument("--unsigned", type=int, default=400)
    parser.add_argument("--unsigned-kib", type=int, default=64)
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--one-unsigned-mib", type=int, default=0)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="pinuva-bytepath-bench-") as root:
        session = Session(args.program, root, {"TAVRELIN_FWH_BIN": args.fwh,
                                               "FWH_TEST_VIDEO_BYTES": str(args.video_mib << 20)})
        if not session.start():
            return 1
        try:
            wait_until(lambda: session.page_value("ready", "document.readyState") == "complete")
            secret = session.ask("secret", "[e2e] secret ")
            if not secret or len(secret) != 64:
                print("no secret from the control channel: %s" % secret, file=sys.stderr)
                return 1
            pid = session.child.pid
            time.sleep(2)
            idle = idle_figures(pid)
            print("idle: RSS %.1f MiB, PSS %.1f MiB, %d threads" % (idle[0] / 1024, idle[1] / 1024, idle[2]))
            session.ask("stall", "[e2e] stall ")
            started = time.monotonic()
            with Sampler(pid) as sampler:
                got = page_run(session, "trial", FLOOD % {
                    "secret": secret, "max_body": MAX_BODY, "path": ARTIFACT_PATH, "lying": args.lying,
                    "streams": args.streams, "unsigned": args.unsigned, "unsigned_kib": args.unsigned_kib,
                    "calls": args.calls}, seconds=300)
                # The abandoned streams stay until they are dropped: sampled a while longer.
                time.sleep(5)
            stall = session.ask("stall", "[e2e] stall ")
            peak = sampler.peak
            print("trial (%.1f s): %s" % (time.monotonic() - started, got))
            print("peak above idle: RSS +%.1f MiB, PSS +%.1f MiB, threads +%d; longest main-loop stretch %s"
                  % ((peak[0] - idle[0]) / 1024, (peak[1] - idle[1]) / 1024, peak[2] - idle[2], stall))
            after = sample(pid)
            print("5 s after the page got its answers: RSS %.1f MiB, %d threads" % (after[0] / 1024, after[2]))
            if args.one_unsigned_mib:
                time.sleep(20)
                idle = idle_figures(pid)
                session.ask("stall", "[e2e] stall ")
                with Sampler(pid) as sampler:
                    got = page_run(session, "one", ONE_UNSIGNED % args.one_unsigned_mib, seconds=120)
                    time.sleep(1)
                stall = session.ask("stall", "[e2e] stall ")
                print("one body of %d MiB without the secret: %s; RSS +%.1f MiB, PSS +%.1f MiB; longest main-loop "
                      "stretch %s" % (args.one_unsigned_mib, got, (sampler.peak[0] - idle[0]) / 1024,
                                      (sampler.peak[1] - idle[1]) / 1024, stall))
            print("load: %s" % (os.getloadavg(),))
        finally:
            session.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
