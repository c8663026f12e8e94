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
"""

import os
import sys
import tempfile

from lifecycle_e2e import Session, wait_until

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


def main():
    if len(sys.argv) != 2:
        print("usage: exports_e2e.py PATH/TO/pinuva-e2e", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="pinuva-exports-e2e-") as root:
        session = Session(sys.argv[1], root)
        target = os.path.join(root, "chosen")
        os.mkdir(target)
        if session.start():
            session.check(wait_until(lambda: session.page_value("ready", "document.readyState") == "complete"),
                          "the page is ready")
            session.check(session.page_value("stream", STREAM) == "started", "the page began a streaming export")
            panel = None
            for _ in range(100):
                panel = session.ask("savepanel %s saved-video.mp4" % target, "[e2e] savepanel ")
                if panel and not panel.startswith("error"):
                    break
                wait_until(lambda: False, seconds=0.1)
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
            panel = None
            for _ in range(100):
                panel = session.ask("savepanel %s -" % target, "[e2e] savepanel ")
                if panel and not panel.startswith("error"):
                    break
                wait_until(lambda: False, seconds=0.1)
            session.check(panel == "name=dot.png filters=png attached=1", "its panel was read back: %s" % panel)
            answered = wait_until(lambda: (session.page_value("p", "window.__e2ePicture") or "running") != "running"
                                  and session.page_value("p", "window.__e2ePicture"))
            session.check(answered == "answered null", "a cancelled panel answers null: %s" % answered)
            session.check(sorted(os.listdir(target)) == ["saved-video.mp4"], "nothing else was written")

            session.check(session.page_value("transcript", SAVE_TRANSCRIPT) == "started", "the page saves a transcript")
            panel = None
            for _ in range(100):
                panel = session.ask("savepanel %s -" % target, "[e2e] savepanel ")
                if panel and not panel.startswith("error"):
                    break
                wait_until(lambda: False, seconds=0.1)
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
