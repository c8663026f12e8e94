#!/usr/bin/env python3
"""Main-thread stalls while the local service, the sound server and a child hang and the page floods.

Starts the test build of the program (its control channel evaluates scripts in the page) with the
stand-in service, a private PulseAudio server and a generated voice model served over loopback
HTTPS. The page downloads the model and starts dictation; then the service (SIGSTOP), the sound
server (SIGSTOP) and the plugin manager (a stand-in that never ends) all hang, and the page sends
a flood of commands that wait on them: read_video_artifact, marketing_browser open,
manage_community_plugin, two pickers left open, stop_dictation, cancel_dictation and
start_dictation. Throughout, the page:
  - calls a trivial Sync command (get_autostart, answered on the main thread) every few ms and
    times each round trip: the longest is the longest main-thread stall;
  - every 100 ms times marketing_browser close and layout and get_dictation_status (Async).
Prints the round trips before and during the flood, the slow samples with the flood's commands in
flight, and when each flood command answered. Run it on a display; see bench/README.md.
"""
import argparse
import hashlib
import json
import os
import shutil
import signal
import statistics
import sys
import tempfile
import time
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from lifecycle_e2e import Session, descendants_of, wait_until  # noqa: E402
from voice_input_e2e import end_server, serve_model, start_pulse, stop_group  # noqa: E402

# Stands in for the service's program: once the trial makes the file `hang`, its plugin manager
# ("fwh plugin ...", also run at start-up to install the bundled workflows) never ends.
HANGING_PLUGIN_MANAGER = """#!/bin/sh
if [ "$1" = plugin ] && [ -e "${0%%/*}/hang" ]; then exec sleep 3600; fi
exec "%s" "$@"
"""

# Run in the page. Each timed call is [name, sent, answered, ok, text] (performance.now() ms).
SETUP = """(() => { const inv = window.__TAVRELIN_SHELL__.invoke;
window.__b = {probe: [], controls: [], flood: [], stop: false, note: ''};
window.__bTimed = async (list, label, name, args) => { const row = [label, performance.now(), null, true, ''];
  list.push(row); let text = '';
  try { text = JSON.stringify(await inv(name, args)); } catch (e) { row[3] = false; text = String(e && e.message || JSON.stringify(e)); }
  row[2] = performance.now(); row[4] = text.slice(0, 160); };
window.__bCall = (name, args) => inv(name, args).then((v) => { window.__b.note = name + ' ok ' + JSON.stringify(v).slice(0, 200); },
  (e) => { window.__b.note = name + ' error ' + String(e && e.message || JSON.stringify(e)).slice(0, 200); });
return 'ready'; })()"""

PROBE = """(() => { const inv = window.__TAVRELIN_SHELL__.invoke; (async () => {
while (!window.__b.stop) { const s = performance.now(); try { await inv('%s', {}); } catch (e) {}
  window.__b.probe.push([s, performance.now() - s]); await new Promise((r) => setTimeout(r, %d)); } })();
return 'probing'; })()"""

CONTROLS = """(() => { const view = '%s'; (async () => {
while (!window.__b.stop) { const c = window.__b.controls;
  await window.__bTimed(c, 'close', 'marketing_browser', {request: {action: 'close', view_id: view, identity: 'bench'}});
  await window.__bTimed(c, 'layout', 'marketing_browser', {request: {action: 'layout', view_id: view, identity: 'bench', bounds: [0, 0, 100, 100]}});
  await window.__bTimed(c, 'get_dictation_status', 'get_dictation_status', {});
  await new Promise((r) => setTimeout(r, 100)); } })();
return 'controlling'; })()"""


def flood_script(kinds, count):
    calls = []
    for i in range(count):
        if "artifact" in kinds:
            calls.append(("read_video_artifact", {"path": "/v1/drama/assets/%s" % uuid.uuid4(), "identity": "bench"}))
        if "open" in kinds:
            calls.append(("marketing_browser", {"request": {"action": "open", "view_id": str(uuid.uuid4()),
                                                            "identity": "bench", "platform": "douyin"}}))
    if "plugin" in kinds:
        calls += [("manage_community_plugin", {"action": "add", "packageName": "bench-plugin-%d" % i})
                  for i in range(2)]
    if "panel" in kinds:
        calls += [("pick_folder", {}), ("pick_material_files", {})]
    if "dictation" in kinds:
        calls += [("stop_dictation", {}), ("cancel_dictation", {}), ("start_dictation", {})]
    body = " ".join("window.__bTimed(window.__b.flood, %s, %s, %s);" % (json.dumps(n + ("#%d" % k)), json.dumps(n),
                                                                          json.dumps(a))
                    for k, (n, a) in enumerate(calls))
    return "(() => { window.__b.floodStart = performance.now(); %s return 'flooding %d'; })()" % (body, len(calls)), \
        len(calls)


def services(parent, executable):
    """The live processes under `parent` that run `executable`."""
    wanted, found = os.path.realpath(executable), []
    for pid, _ in descendants_of(parent):
        try:
            if os.readlink("/proc/%d/exe" % pid) == wanted:
                found.append(pid)
        except OSError:
            pass
    return found


def signal_all(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except OSError:
            pass


def stats(xs):
    if not xs:
        return "none"
    xs = sorted(xs)
    return "n %d  p50 %.1f  p99 %.1f  max %.1f ms" % (len(xs), statistics.median(xs), xs[min(len(xs) - 1, int(0.99 * len(xs)))],
                                                      xs[-1])


def run_script(session, tag, script):
    """Evaluates a script in the page (the control channel reads one request a line)."""
    return session.page_value(tag, " ".join(script.splitlines()))


def page_json(session, tag, expression):
    value = session.page_value(tag, "JSON.stringify(%s)" % expression)
    return json.loads(value) if value and value[0] in "[{" else value


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(ROOT / "build/ci"), help="the build folder (pinuva-e2e, fwh, test tools)")
    ap.add_argument("--seconds", type=float, default=20.0, help="how long the flood is watched")
    ap.add_argument("--count", type=int, default=16, help="read_video_artifact and marketing open calls, each")
    ap.add_argument("--flood", default="artifact,open,plugin,panel,dictation",
                    help="comma-separated kinds: artifact, open, plugin, panel, dictation (one at a time finds a "
                         "culprit)")
    ap.add_argument("--probe", default="get_autostart", help="the trivial Sync command timed")
    ap.add_argument("--interval", type=int, default=4, help="ms between probe calls")
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("run.py needs a display: tests/e2e/with-display.sh python3 bench/stall/run.py")
    build = Path(opts.build)
    program, fwh = build / "tests/e2e/pinuva-e2e", build / "tools/fwh/fwh"
    model_tool = build / "tools/whisper-test-model/whisper-test-model"
    model_server = build / "tests/dictation/voice_model_server"
    for f in (program, fwh, model_tool, model_server):
        if not f.exists():
            sys.exit("missing %s: cmake --build %s --target pinuva-e2e fwh whisper-test-model voice_model_server" % (f, build))
    kinds = set(opts.flood.split(","))

    root = tempfile.mkdtemp(prefix="pinuva-stall-")
    pulse = server = session = None
    stopped = []
    try:
        body, server = serve_model(root, str(model_tool), str(model_server))
        url = server.stdout.readline().strip().removeprefix("url ")
        ca = server.stdout.readline().strip().removeprefix("ca ")
        os.mkdir(os.path.join(root, "pulse"), 0o700)
        pulse, ready, socket = start_pulse(os.path.join(root, "pulse"))
        if not ready:
            sys.exit("the private PulseAudio server did not start")
        # The stand-in beside the service's bundled workflows, which the launch installs first.
        os.mkdir(os.path.join(root, "service"))
        os.symlink(fwh.parent / "workflows", os.path.join(root, "service", "workflows"))
        wrapper = os.path.join(root, "service", "fwh")
        with open(wrapper, "w") as f:
            f.write(HANGING_PLUGIN_MANAGER % fwh)
        os.chmod(wrapper, 0o755)
        session = Session(str(program), root, {
            "TAVRELIN_FWH_BIN": wrapper,
            "TAVRELIN_E2E_VOICE_MODEL_URL": url,
            "TAVRELIN_E2E_VOICE_MODEL_SHA256": hashlib.sha256(body).hexdigest(),
            "TAVRELIN_E2E_VOICE_MODEL_SIZE": str(len(body)),
            "TAVRELIN_E2E_VOICE_MODEL_CA": ca,
            "PULSE_SERVER": "unix:" + socket,
            "ALSA_CONFIG_PATH": os.path.join(root, "pulse", "asound.conf"),
        })
        if not session.start():
            print("\n".join(session.out.lines[-20:] + session.err.lines[-20:]))
            sys.exit("the program did not show its window")
        wait_until(lambda: session.page_value("ready", "document.readyState") == "complete")
        service = wait_until(lambda: services(session.child.pid, str(fwh)), seconds=30)
        if not service:
            sys.exit("the stand-in service did not start")
        print(run_script(session, "setup", SETUP))
        if "dictation" in kinds:
            session.page_value("dl", "(window.__bCall('download_dictation_model', {}), 'sent')")
            wait_until(lambda: (session.page_value("note", "window.__b.note") or "").startswith("download"), seconds=60)
            print("model:", session.page_value("note", "window.__b.note"))
            session.page_value("start", "(window.__bCall('start_dictation', {}), 'sent')")
            wait_until(lambda: (session.page_value("note", "window.__b.note") or "").startswith("start"), seconds=30)
            print("dictation:", session.page_value("note", "window.__b.note")[:120])
            time.sleep(1.0)

        print(run_script(session, "probe", PROBE % (opts.probe, opts.interval)))
        print(run_script(session, "controls", CONTROLS % uuid.uuid4()))
        time.sleep(3.0)
        service = services(session.child.pid, str(fwh))
        stopped = service + [pulse.pid]
        signal_all(stopped, signal.SIGSTOP)
        open(os.path.join(root, "service", "hang"), "w").close()
        print("stopped the service %s and the sound server %d" % (service, pulse.pid))
        script, calls = flood_script(kinds, opts.count)
        print(session.page_value("flood", script))
        time.sleep(opts.seconds)
        session.page_value("stop", "(window.__b.stop = true, 'stopped')")
        time.sleep(0.5)
        data = page_json(session, "data", "window.__b")
        signal_all(stopped, signal.SIGCONT)
        stopped = []
    finally:
        signal_all(stopped, signal.SIGCONT)
        if session is not None and session.child is not None:
            session.stop()
        if pulse is not None:
            stop_group(pulse)
        if server is not None:
            end_server(server)
        shutil.rmtree(root, ignore_errors=True)

    start = data["floodStart"]
    before = [rtt for s, rtt in data["probe"] if s < start]
    during = [(s, rtt) for s, rtt in data["probe"] if s >= start]
    print("\n%s round trips (main-thread stall); worker pool: %d threads (one a core)" % (opts.probe, os.cpu_count()))
    print("  before the flood  %s" % stats(before))
    print("  during the flood  %s" % stats([r for _, r in during]))
    flood = data["flood"]
    for s, rtt in sorted(during, key=lambda x: -x[1])[:5]:
        if rtt < 50:
            break
        busy = sorted({n.split("#")[0] for n, a, b, *_ in flood if a <= s + rtt and (b is None or b >= s)})
        print("  slow: %.0f ms at +%.0f ms; flood commands in flight: %s" % (rtt, s - start, ", ".join(busy)))
    print("\ncontrols during the flood (answer times)")
    for name in ("close", "layout", "get_dictation_status"):
        rows = [r for r in data["controls"] if r[0] == name and r[1] >= start and r[2] is not None]
        print("  %-22s %s  (first answer: %s)" % (name, stats([r[2] - r[1] for r in rows]),
                                                rows[0][4][:60] if rows else "none"))
        for r in sorted(rows, key=lambda r: r[1] - r[2])[:3]:
            if r[2] - r[1] > 20:
                print("      slow: %.0f ms at +%.0f ms" % (r[2] - r[1], r[1] - start))
    print("\nflood commands (%d sent; answered within %.0f s)" % (calls, opts.seconds))
    answered = {}
    for name, sent, got, ok, text in flood:
        if got is not None:
            answered.setdefault(name.split("#")[0], []).append((got - sent, ok, text))
    for name, rows in sorted(answered.items()):
        print("  %-24s %2d answered  %s  e.g. %s" % (name, len(rows), stats([r[0] for r in rows]), rows[0][2][:80]))
    print("  unanswered: %s" % ", ".join(n.split("#")[0] for n, _, got, *_ in flood if got is None))


if __name__ == "__main__":
    main()
