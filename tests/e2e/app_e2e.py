#!/usr/bin/env python3
"""End-to-end test of the real program in a real WebKit window.

Run on a display (tests/e2e/with-display.sh does that under Xvfb):
    app_e2e.py PATH/TO/pinuva-e2e [--dev-server WEB_DIR]
With --dev-server (for a development build) WEB_DIR is served at http://127.0.0.1:1420/, where such
a build loads its interface from; the probe page then shares that host on another port.

It starts the test build of the program with a fresh state folder and
  - finds the main window by its title, "Halvesta智能助手", mapped on the X server;
  - waits for the web interface's self-test (#selftest) to write "SELFTEST PASS n/n" as the page
    title, and checks the window title did not follow the page title;
  - opens an outside page (served here on a loopback port) in a second web view, "probe", which
    gets the main window's start-up script; the page must see no injected globals, and its direct
    posts on the bridge channel must be refused;
  - reads the main page's Content-Security-Policy header back (without a development server): it
    lets the page connect to this launch's service port only, and forbids plugins, <base> and framing;
  - opens the settings screen and clicks "Check for updates": the update panel shows the channel
    of a fresh test installation (beta) and the check's error as sent (the build's update server
    does not exist);
  - checks that no API token (64 lower-case hex characters) was ever written to stdout or stderr;
  - ends the program with SIGTERM and expects exit code 0.
Set E2E_SCREENSHOT=path.png to keep a screenshot of the screen once the self-test passed.
"""

import functools
import http.server
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

MAIN_TITLE = "Halvesta智能助手"
REFUSED = "Remote pages cannot invoke Tavrelin commands"
TOKEN = re.compile(r"[0-9a-f]{64}")
WAIT_SECONDS = 90

PROBE_PAGE = """<!doctype html>
<meta charset="utf-8">
<title>probe loading</title>
<script>
(async () => {
  const names = ["__TAVRELIN_SHELL__", "__TAVRELIN_SHELL_EVENT__", "__TAVRELIN_API_TOKEN__",
                 "__TAVRELIN_HTTP__", "__TAVRELIN_STARTUP_BRAND__"];
  const present = names.filter((name) => name in window);
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavrelin;
  async function post(message) {
    if (!channel) return "no-channel";
    try { return "reply " + await channel.postMessage(JSON.stringify(message)); }
    catch (error) { return "threw " + error; }
  }
  const command = await post({cmd: "get_native_computer_permission_status", args: {}});
  const shellCommand = await post({cmd: "plugin:app|name", args: {}});
  document.title = "PROBE globals=[" + present.join(",") + "] command=" + command + " shell=" + shellCommand;
})();
</script>
"""


# Evaluated in the main page: its own document's Content-Security-Policy header (a synchronous
# request, so the answer is the expression's value) and the service addresses it was given.
POLICY_PROBE = ("(() => { const request = new XMLHttpRequest(); request.open('GET', '/index.html', false); "
                "request.send(); return JSON.stringify([request.getResponseHeader('Content-Security-Policy'), "
                "window.__TAVRELIN_HTTP__, window.__TAVRELIN_WS__]); })()")


# Evaluated in the main page: opens the settings screen and clicks the update check once the panel
# has read its channel; then, until it has answered, the panel's channel line and error text.
UPDATE_CLICK = ("(() => { window.dispatchEvent(new Event('tavrelin:open-settings')); "
                "const click = () => { const channel = document.getElementById('update-channel'); "
                "if (channel && channel.textContent) document.getElementById('update-check').click(); "
                "else setTimeout(click, 100); }; click(); return 'clicked'; })()")
UPDATE_READ = ("JSON.stringify([document.getElementById('update-channel').textContent, "
               "document.getElementById('update-error').textContent, "
               "document.getElementById('update-check').disabled])")


def policy_directives(policy):
    """The directives of a policy text: name -> sources as written."""
    directives = {}
    for part in policy.split(";"):
        words = part.split(None, 1)
        if words:
            directives[words[0]] = words[1].strip() if len(words) > 1 else ""
    return directives


class ProbeHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 (the base class's name)
        body = PROBE_PAGE.encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Output:
    """Collects a child's output lines from one pipe on a thread."""

    def __init__(self, stream, name):
        self.lines = []
        self.arrived = {}  # line -> time.monotonic() of its first arrival
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream, name), daemon=True)
        self.thread.start()

    def _read(self, stream, name):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.cond:
                self.arrived.setdefault(line, time.monotonic())
                self.lines.append(line)
                self.cond.notify_all()
        stream.close()

    def wait_for(self, predicate, deadline):
        with self.cond:
            while True:
                for line in self.lines:
                    if predicate(line):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                self.cond.wait(min(remaining, 0.5))


def find_windows(title, pid=None):
    """Visible windows of that title; of that process only when `pid` is given (GTK sets _NET_WM_PID)."""
    owner = ["--all", "--pid", str(pid)] if pid is not None else []
    result = subprocess.run(["xdotool", "search", *owner, "--onlyvisible", "--name", "^" + re.escape(title) + "$"],
                            capture_output=True, text=True)
    return result.stdout.split()


def window_name(window_id):
    result = subprocess.run(["xprop", "-id", window_id, "_NET_WM_NAME"], capture_output=True, text=True)
    return result.stdout.strip()


class QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    args = sys.argv[1:]
    if len(args) not in (1, 3) or (len(args) == 3 and args[1] != "--dev-server"):
        print(__doc__)
        return 2
    program = args[0]
    failures = []
    dev_server = len(args) == 3
    if dev_server:
        dev_server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 1420), functools.partial(QuietFiles, directory=args[2]))
        threading.Thread(target=dev_server.serve_forever, daemon=True).start()

    def check(condition, message):
        print(("ok   " if condition else "FAIL ") + message, flush=True)
        if not condition:
            failures.append(message)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ProbeHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    probe_url = "http://127.0.0.1:%d/probe.html" % server.server_address[1]

    with tempfile.TemporaryDirectory(prefix="pinuva-e2e-") as root:
        runtime = os.path.join(root, "runtime")
        os.mkdir(runtime, 0o700)
        env = dict(os.environ)
        env.update({
            "TAVRELIN_STATE_DIR": os.path.join(root, "state"),
            "HOME": os.path.join(root, "home"),
            "XDG_CONFIG_HOME": os.path.join(root, "config"),
            "XDG_CACHE_HOME": os.path.join(root, "cache"),
            "XDG_DATA_HOME": os.path.join(root, "data"),
            "XDG_RUNTIME_DIR": runtime,
            "TAVRELIN_E2E_SELFTEST": "1",
            "TAVRELIN_E2E_PROBE_URL": probe_url,
            "TAVRELIN_E2E_CONTROL": "1",
        })
        started = time.monotonic()
        child = subprocess.Popen([program], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, start_new_session=True)
        out = Output(child.stdout, "stdout")
        err = Output(child.stderr, "stderr")
        deadline = started + WAIT_SECONDS
        try:
            # The main window, mapped, with the brand's title.
            windows = []
            while time.monotonic() < deadline and not windows and child.poll() is None:
                windows = find_windows(MAIN_TITLE)
                if not windows:
                    time.sleep(0.2)
            check(len(windows) == 1, "one visible window titled %s (found %d)" % (MAIN_TITLE, len(windows)))

            # The web interface's self-test, run through the real bridge.
            result = out.wait_for(lambda l: re.match(r"\[e2e\] title main SELFTEST (PASS|FAIL)", l), deadline)
            loaded = out.wait_for(lambda l: l == "[e2e] loaded main", deadline)
            if loaded:
                print("     main page loaded %.2f s after the start" % (out.arrived[loaded] - started))
            check(result is not None and re.fullmatch(r"\[e2e\] title main SELFTEST PASS (\d+)/\1", result or ""),
                  "the page's self-test passes: %s" % result)
            if result:
                print("     self-test finished %.2f s after the start" % (out.arrived[result] - started))
            if windows:
                name = window_name(windows[0])
                check(MAIN_TITLE in name and "SELFTEST" not in name,
                      "the window keeps its own title while the page changes its title: %s" % name)

            # The policy header of the page, against the service address the page was given.
            if not dev_server and child.poll() is None:
                child.stdin.write(("eval csp main " + POLICY_PROBE + "\n").encode("utf-8"))
                child.stdin.flush()
                answer = out.wait_for(lambda l: l.startswith("[e2e] value csp "), deadline)
                check(answer is not None and not answer.startswith("[e2e] value csp error"),
                      "the page read its policy header: %s" % answer)
                if answer and not answer.startswith("[e2e] value csp error"):
                    header, http_base, ws_base = json.loads(answer[len("[e2e] value csp "):])
                    directives = policy_directives(header or "")
                    check(directives.get("connect-src") == "'self' %s %s" % (http_base, ws_base),
                          "the header lets the page connect to this launch's service port only: %s" % header)
                    check(all(directives.get(name) == "'none'" for name in ("object-src", "base-uri", "frame-ancestors")),
                          "the header forbids plugins, <base> and framing: %s" % header)

            # The update panel in the settings screen, through the real bridge.
            if child.poll() is None:
                child.stdin.write(("eval update-click main " + UPDATE_CLICK + "\n").encode("utf-8"))
                child.stdin.flush()
                out.wait_for(lambda l: l.startswith("[e2e] value update-click "), deadline)
                panel = None
                reads = 0
                while time.monotonic() < deadline and child.poll() is None:
                    reads += 1
                    child.stdin.write(("eval update-read-%d main %s\n" % (reads, UPDATE_READ)).encode("utf-8"))
                    child.stdin.flush()
                    answer = out.wait_for(lambda l, n=reads: l.startswith("[e2e] value update-read-%d " % n), deadline)
                    if answer and not answer.startswith("[e2e] value update-read-%d error" % reads):
                        channel, error, busy = json.loads(answer.split(" ", 3)[3])
                        if error and not busy:
                            panel = (channel, error)
                            break
                    time.sleep(0.2)
                check(panel is not None and panel[0] == "Channel: Beta",
                      "the update panel shows a fresh test installation's channel: %s" % (panel,))
                check(panel is not None and panel[1].startswith("Update check failed: "),
                      "the update panel shows the check's error as sent: %s" % (panel,))

            # An outside page: no globals, and its posts, which lack the bridge's secret, are refused.
            probe = out.wait_for(lambda l: l.startswith("[e2e] title probe PROBE "), deadline)
            check(probe is not None, "the probe page reported: %s" % probe)
            if probe:
                check("globals=[]" in probe, "an outside page gets no bridge script and no globals")
                check("command=reply " in probe and REFUSED in probe.split(" shell=")[0],
                      "an outside page's command is refused")
                check("shell=reply " in probe and REFUSED in probe.split(" shell=")[1],
                      "an outside page's shell command is refused")

            shot = os.environ.get("E2E_SCREENSHOT")
            if shot:
                subprocess.run(["import", "-window", "root", shot], check=False)
                print("     screenshot: %s" % shot)
        finally:
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
            try:
                code = child.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                code = child.wait()
            child.stdin.close()
            out.thread.join(5)
            err.thread.join(5)
            server.shutdown()

        check(code == 0, "SIGTERM ends the program through its exit path with code 0 (got %s)" % code)
        leaked = [l for l in out.lines + err.lines if TOKEN.search(l)]
        check(not leaked, "no API token in stdout or stderr")

    if failures:
        # Shown with any token-like text blanked out, so a failure does not spread the secret.
        print("--- stdout ---\n" + TOKEN.sub("<64 hex>", "\n".join(out.lines)))
        print("--- stderr ---\n" + TOKEN.sub("<64 hex>", "\n".join(err.lines)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
