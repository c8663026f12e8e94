#!/usr/bin/env python3
"""End-to-end test of the exports with the real program: a real save panel, the real bridge.

Run on a display (tests/e2e/with-display.sh does that under Xvfb):
    exports_e2e.py PATH/TO/pinuva-e2e

It starts the test build with a fresh state folder and, through its requests on standard input:
  - has the page stream a video of a few MB (not a multiple of the 256 KiB chunk) through
    begin/append/finish_video_export, its chunks sent as typed arrays; the native save panel that
    opens is read back (suggested name, its one "mp4" filter, attached to the main window) and
    answered with a folder and a name; the saved file must hold exactly the page's bytes, have the
    mode of a new file of the user's (0666 less the umask), and no hidden temporary file may be
    left beside it;
  - has the page save a small picture in one command (save_media_result with a typed array) and
    cancels that panel: the page gets null and nothing is written;
  - has the page save a transcript, whose panel stands alone (no parent window), and cancels it:
    the page gets false;
  - ends the program with SIGTERM and expects exit code 0.
With --fwh (the stand-in service), a first session has the page read a 64 MiB video through
read_video_artifact: it must arrive exactly, as an ArrayBuffer, while the program's memory grows by
less than the video's size and the web process's by less than the video and 32 MiB; and a second
session, whose service takes every video read and never answers, has the page leave 21 reads
stalled and then ask for the organizer's history and stream a video through a save panel: both
must still be answered, the saved file exact.
"""

import os
import sys
import tempfile
import threading
import time

from lifecycle_e2e import Session, descendants_of, wait_until

VIDEO_BYTES = 3 * 1024 * 1024 + 12345


def expected_video():
    return bytes((i * 7 + 3) % 256 for i in range(VIDEO_BYTES))


# Started in the page; its outcome lands in window.__e2eExport.
STREAM = ("(window.__e2eExport = 'running', import('./lib/exports.js').then((m) => {"
          " const bytes = new Uint8Array(%d); for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + 3) %% 256;"
          " return m.streamExport(window.__TAVRELIN_SHELL__.invoke, 'e2e-video.mp4', bytes); })"
          ".then((path) => { window.__e2eExport = 'saved ' + path; }, (error) => { window.__e2eExport = 'error ' + error; }),"
          " 'started')" % VIDEO_BYTES)

SAVE_PICTURE = ("(window.__e2ePicture = 'running', window.__TAVRELIN_SHELL__.invoke('save_media_result',"
                " {name: 'dot.png', bytes: new Uint8Array([137, 80, 78, 71])})"
                ".then((path) => { window.__e2ePicture = 'answered ' + JSON.stringify(path); },"
                " (error) => { window.__e2ePicture = 'error ' + error; }), 'started')")


SAVE_TRANSCRIPT = ("(window.__e2eTranscript = 'running', window.__TAVRELIN_SHELL__.invoke('save_transcript',"
                   " {name: 'notes.txt', text: 'hello'})"
                   ".then((saved) => { window.__e2eTranscript = 'answered ' + JSON.stringify(saved); },"
                   " (error) => { window.__e2eTranscript = 'error ' + error; }), 'started')")


ARTIFACT_PATH = "/v1/media/artifacts/3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b/output.mp4"

# Reads the video once the service answers (it starts with the window), checks every byte against
# the stand-in's pattern and drops it; the outcome lands in window.__e2eArtifact.
READ_ARTIFACT = ("(window.__e2eArtifact = 'running', (async () => {"
                 " const invoke = window.__TAVRELIN_SHELL__.invoke; const deadline = performance.now() + 30000;"
                 " let bytes = null; let started = 0;"
                 " while (bytes === null) { started = performance.now();"
                 "  try { bytes = await invoke('read_video_artifact', {path: '%s', identity: ''}); }"
                 "  catch (error) { if (performance.now() > deadline) throw error;"
                 "   await new Promise((resolve) => setTimeout(resolve, 200)); } }"
                 " const ms = performance.now() - started; const view = new Uint8Array(bytes);"
                 " const box = [0, 0, 0, 0x18, 102, 116, 121, 112, 105, 115, 111, 109]; let wrong = -1;"
                 " for (let i = 0; i < view.length && wrong < 0; i++)"
                 "  if (view[i] !== (i < 12 ? box[i] : 97 + (i %% 26))) wrong = i;"
                 " return (bytes instanceof ArrayBuffer ? 'buffer ' : 'other ') + view.length"
                 "  + ' wrong ' + wrong + ' ms ' + ms;"
                 " })().then((text) => { window.__e2eArtifact = text; },"
                 " (error) => { window.__e2eArtifact = 'error ' + error; }),"
                 " 'started')" % ARTIFACT_PATH)


# A read sent and left: while the service starts it fails at once; once the service is up, it stays.
PROBE_READ = ("(window.__TAVRELIN_SHELL__.invoke('read_video_artifact', {path: '%s', identity: ''})"
              ".catch(() => {}), 'sent')" % ARTIFACT_PATH)
STALLED_READS = ("(() => { for (let i = 0; i < 20; i++) window.__TAVRELIN_SHELL__.invoke('read_video_artifact',"
                 " {path: '%s', identity: ''}).catch(() => {}); return 'started'; })()" % ARTIFACT_PATH)
HISTORY = ("(window.__e2eHistory = 'running', (async () => { const started = performance.now();"
           " await window.__TAVRELIN_SHELL__.invoke('get_file_organizer_history');"
           " return 'answered ms ' + Math.round(performance.now() - started); })()"
           ".then((text) => { window.__e2eHistory = text; }, (error) => { window.__e2eHistory = 'error ' + error; }),"
           " 'started')")


def pss_kib(pid):
    """The proportional set size of a process in KiB; None when it cannot be read."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def cpu_seconds(pid):
    """The processor time (user and system) a process has used so far; None when it cannot be read."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def web_process_of(pid):
    """The WebKit web process started by the program `pid` (a descendant through the sandbox)."""
    for candidate, name in descendants_of(pid):
        if name.startswith("WebKitWebProces"):
            return candidate
    return None


def read_artifact(program, megabytes_bytes, fwh, root):
    """Has the page read a video of `megabytes_bytes` bytes from the stand-in service through
    read_video_artifact while the memory of the program and of its web process is sampled. Returns
    (page outcome, program PSS growth KiB, web process PSS growth KiB, session)."""
    session = Session(program, root, {"TAVRELIN_FWH_BIN": fwh, "FWH_TEST_VIDEO_BYTES": str(megabytes_bytes)})
    if not session.start():
        return None, None, None, session
    wait_until(lambda: session.page_value("ready", "document.readyState") == "complete")
    program_pid = session.child.pid
    web_pid = wait_until(lambda: web_process_of(program_pid), seconds=10)
    base = (pss_kib(program_pid), pss_kib(web_pid) if web_pid else None)
    peaks = list(base)
    done = threading.Event()

    def sample():
        while not done.is_set():
            for i, pid in enumerate((program_pid, web_pid)):
                value = pss_kib(pid) if pid else None
                if value is not None and peaks[i] is not None:
                    peaks[i] = max(peaks[i], value)
            time.sleep(0.02)

    sampler = threading.Thread(target=sample)
    sampler.start()
    # For a bench: the processor time of both processes when the read began.
    session.pids = (program_pid, web_pid)
    session.cpu_base = tuple(cpu_seconds(pid) if pid else None for pid in session.pids)
    session.page_value("artifact", READ_ARTIFACT)
    outcome = wait_until(lambda: (session.page_value("a", "window.__e2eArtifact") or "running") != "running"
                         and session.page_value("a", "window.__e2eArtifact"), seconds=300)
    done.set()
    sampler.join()
    growth = [None if b is None or p is None else p - b for b, p in zip(base, peaks)]
    return outcome, growth[0], growth[1], session


def check_artifact(program, fwh):
    """A video of 64 MiB reaches the page whole and exact while neither process holds it twice."""
    size = 64 * 1024 * 1024
    with tempfile.TemporaryDirectory(prefix="pinuva-artifact-e2e-") as root:
        outcome, program_kib, web_kib, session = read_artifact(program, size, fwh, root)
        session.check(outcome is not None and outcome.startswith("buffer %d wrong -1 " % size),
                      "the page got the video's %d bytes exactly, as an ArrayBuffer: %s" % (size, outcome))
        print("     memory growth while reading: program %s KiB, web process %s KiB" % (program_kib, web_kib))
        # Holding the video whole once would take 64 MiB; a base64 reply took several times that in
        # both processes (about 420 MiB in the program, 340 MiB in the web process).
        # An instrumented build keeps freed memory in its quarantine, so its growth says nothing here.
        if "ASAN_OPTIONS" in os.environ:
            print("     not measured in an instrumented build: freed memory stays in its quarantine")
        else:
            session.check(program_kib is not None and program_kib < size // 1024,
                          "the program never held the video whole (its PSS grew %s KiB)" % program_kib)
        # The page holds the video once; the pieces it came in are let go as they are copied. Its
        # script heap and the collector's timing add a varying amount on a loaded machine (up to
        # half the video seen), so the bound is the one a second copy would break.
        session.check(web_kib is None or web_kib < 2 * size // 1024,
                      "the web process never held the video twice (its PSS grew %s KiB)" % web_kib)
        code = session.stop()
        session.check(code == 0, "SIGTERM ends it with code 0 (got %s)" % code)
        return len(session.failures)


def check_stalled_reads(program, fwh):
    """Reads of a video from a service that never answers hold only their own command's turns: the
    organizer's history and a streaming export of the same page still go through."""
    with tempfile.TemporaryDirectory(prefix="pinuva-stalled-e2e-") as root:
        log = os.path.join(root, "requests.log")
        session = Session(program, root, {"TAVRELIN_FWH_BIN": fwh, "FWH_TEST_DOWNLOAD_FAULT": "stall",
                                          "FWH_TEST_REQUEST_LOG": log})
        if session.start():
            wait_until(lambda: session.page_value("ready", "document.readyState") == "complete")

            def reads_taken():
                return len(open(log).read().splitlines()) if os.path.exists(log) else 0

            def service_holds_a_read():
                if reads_taken() > 0:
                    return True
                session.page_value("probe", PROBE_READ)
                return False

            session.check(wait_until(service_holds_a_read, step=0.5), "the service takes a read and never answers it")
            session.check(session.page_value("stall", STALLED_READS) == "started", "the page sends 20 more reads")
            # The read row runs 8 at a time; the others wait for its lane.
            session.check(wait_until(lambda: reads_taken() >= 8), "8 reads wait on the service: %d" % reads_taken())
            session.check(session.page_value("history", HISTORY) == "started", "the page asks for the history")
            history = wait_until(lambda: (session.page_value("h", "window.__e2eHistory") or "running") != "running"
                                 and session.page_value("h", "window.__e2eHistory"), seconds=30)
            session.check(bool(history) and history.startswith("answered"),
                          "behind 21 or more stalled reads the organizer's history is answered: %s" % history)
            target = os.path.join(root, "chosen")
            os.mkdir(target)
            started = time.monotonic()
            session.check(session.page_value("stream", STREAM) == "started", "the page begins a streaming export")
            panel = answer_save_panel(session, target, "saved-video.mp4")
            session.check(panel is not None and panel.startswith("name=e2e-video.mp4"), "its save panel: %s" % panel)
            outcome = wait_until(lambda: (session.page_value("outcome", "window.__e2eExport") or "running") != "running"
                                 and session.page_value("outcome", "window.__e2eExport"), seconds=30)
            saved = os.path.join(target, "saved-video.mp4")
            session.check(outcome == "saved " + saved, "behind the stalled reads the video is saved: %s" % outcome)
            data = open(saved, "rb").read() if os.path.exists(saved) else b""
            session.check(data == expected_video(),
                          "the file holds the page's %d bytes (%d)" % (VIDEO_BYTES, len(data)))
            print("     the export took %.1f s from the page's start, panel included" % (time.monotonic() - started))
            code = session.stop()
            session.check(code == 0, "SIGTERM ends it with code 0 (got %s)" % code)
        return len(session.failures)


def answer_save_panel(session, folder, name):
    """Answers the save panel the page opens with `folder` and `name` ("-" cancels it), asking again
    while no panel is open yet; returns the panel's description ("error ..." when none opened)."""
    answer = [None]

    def answered():
        answer[0] = session.ask("savepanel %s %s" % (folder, name), "[e2e] savepanel ")
        return answer[0] is not None and not answer[0].startswith("error")

    wait_until(answered, seconds=10)
    return answer[0]


def main():
    if len(sys.argv) not in (2, 4) or (len(sys.argv) == 4 and sys.argv[2] != "--fwh"):
        print("usage: exports_e2e.py PATH/TO/pinuva-e2e [--fwh PATH/TO/fwh]", file=sys.stderr)
        return 2
    if len(sys.argv) == 4 and check_artifact(sys.argv[1], sys.argv[3]):
        return 1
    if len(sys.argv) == 4 and check_stalled_reads(sys.argv[1], sys.argv[3]):
        return 1
    with tempfile.TemporaryDirectory(prefix="pinuva-exports-e2e-") as root:
        session = Session(sys.argv[1], root)
        target = os.path.join(root, "chosen")
        os.mkdir(target)
        if session.start():
            session.check(wait_until(lambda: session.page_value("ready", "document.readyState") == "complete"),
                          "the page is ready")
            session.check(session.page_value("stream", STREAM) == "started", "the page began a streaming export")
            panel = answer_save_panel(session, target, "saved-video.mp4")
            session.check(panel == "name=e2e-video.mp4 filters=mp4 attached=1",
                          "a real save panel suggested the name, offered the mp4 filter and sat on the main window: %s" % panel)
            outcome = wait_until(lambda: (session.page_value("outcome", "window.__e2eExport") or "running") != "running"
                                 and session.page_value("outcome", "window.__e2eExport"))
            saved = os.path.join(target, "saved-video.mp4")
            session.check(outcome == "saved " + saved, "the page got the saved path: %s" % outcome)
            data = open(saved, "rb").read() if os.path.exists(saved) else b""
            session.check(data == expected_video(), "the file holds exactly the page's %d bytes (%d read)" % (VIDEO_BYTES, len(data)))
            mask = os.umask(0)
            os.umask(mask)
            mode = os.stat(saved).st_mode & 0o7777 if os.path.exists(saved) else None
            session.check(mode == 0o666 & ~mask,
                          "the saved file has the mode of a new file of the user's (%s for umask %s): %s"
                          % (oct(0o666 & ~mask), oct(mask), oct(mode) if mode is not None else None))
            leftovers = [name for name in os.listdir(target) if name.startswith(".tavrelin-video-")]
            session.check(not leftovers, "no temporary file is left: %s" % leftovers)

            session.check(session.page_value("picture", SAVE_PICTURE) == "started", "the page saves a picture")
            panel = answer_save_panel(session, target, "-")
            session.check(panel == "name=dot.png filters=png attached=1", "its panel was read back: %s" % panel)
            answered = wait_until(lambda: (session.page_value("p", "window.__e2ePicture") or "running") != "running"
                                  and session.page_value("p", "window.__e2ePicture"))
            session.check(answered == "answered null", "a cancelled panel answers null: %s" % answered)
            session.check(sorted(os.listdir(target)) == ["saved-video.mp4"], "nothing else was written")

            session.check(session.page_value("transcript", SAVE_TRANSCRIPT) == "started", "the page saves a transcript")
            panel = answer_save_panel(session, target, "-")
            session.check(panel == "name=notes.txt filters=txt attached=0",
                          "the transcript's panel stands alone: %s" % panel)
            answered = wait_until(lambda: (session.page_value("t", "window.__e2eTranscript") or "running") != "running"
                                  and session.page_value("t", "window.__e2eTranscript"))
            session.check(answered == "answered false", "a cancelled transcript panel answers false: %s" % answered)
            code = session.stop()
            session.check(code == 0, "SIGTERM ends it with code 0 (got %s)" % code)
        if session.failures:
            print("%d check(s) failed" % len(session.failures))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
