#!/usr/bin/env python3
"""End-to-end test of voice input with the real program, the real capture path and whisper.cpp.

Run on a display (tests/e2e/with-display.sh does that under Xvfb):
    voice_input_e2e.py PATH/TO/pinuva-e2e PATH/TO/whisper-test-model PATH/TO/voice_model_server \
        [sigterm-during-download]

A private PulseAudio server (anonymous unix socket, a 440 Hz sine source as the default
microphone) is reached through ALSA's pulse plugin. A generated random-weight whisper model is
served over loopback HTTPS with a CA made for this run; the test build is told its URL, digest,
size and CA (the TAVRELIN_E2E_VOICE_MODEL_* settings that only test builds read). From the page:
the settings screen says voice input is supported; the download runs with its progress events in
order up to the model's size and ends verified; the voice-input test records (the level meter
moves), stops with a transcript that the screen shows, and passes; dictation then appends its
transcript to the text field.

sigterm-during-download: the server sends the model at 16 KiB a second; once the partial file is
growing, SIGTERM ends the program within two seconds (the transfer in flight is cancelled, not
waited for) and the partial file is gone.
"""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from lifecycle_e2e import Session, wait_until

# One line: the test build's control reads one request a line.
PROGRESS_PROBE = ("(() => { window.__e2eProgress = []; window.__TAVRELIN_SHELL__.listen("
                  "'dictation-download-progress', (event) => window.__e2eProgress.push("
                  "[event.payload.downloaded_bytes, event.payload.total_bytes])); return 'listening'; })()")


def start_pulse(folder):
    socket = os.path.join(folder, "native")
    with open(os.path.join(folder, "test.pa"), "w") as script:
        script.write("load-module module-native-protocol-unix auth-anonymous=1 socket=%s\n"
                     "load-module module-sine-source source_name=sine440 rate=48000 frequency=440\n"
                     "set-default-source sine440\n" % socket)
    with open(os.path.join(folder, "asound.conf"), "w") as conf:
        conf.write("</usr/share/alsa/alsa.conf>\npcm.!default { type pulse }\nctl.!default { type pulse }\n")
    env = dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=folder, XDG_CONFIG_HOME=os.path.join(folder, "config"))
    pulse = subprocess.Popen(["pulseaudio", "-n", "-F", os.path.join(folder, "test.pa"), "--daemonize=no",
                              "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    ready = wait_until(lambda: os.path.exists(socket), seconds=20)
    return pulse, ready, socket


def stop_group(process):
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    process.wait()


def text_of(session, tag, element_id):
    return session.page_value(tag, "document.getElementById('%s').textContent" % element_id)


def data_of(session, tag, key):
    return session.page_value(tag, "document.getElementById('voice-panel').dataset.%s" % key)


def click(session, element_id):
    return session.page_value("click", "(document.getElementById('%s').click(), 'clicked')" % element_id) == "clicked"


def meter_moves(session):
    value = session.page_value("level", "document.getElementById('voice-level').value")
    try:
        return float(value) > 0.1
    except (TypeError, ValueError):
        return False


def serve_model(root, tool, server_program, *options):
    """The generated model's bytes and the server serving it (its url and CA on its first lines)."""
    model = os.path.join(root, "model.bin")
    made = subprocess.run([tool, model, "tiny", "5"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if made.returncode != 0:
        return None, None
    with open(model, "rb") as data:
        body = data.read()
    server = subprocess.Popen([server_program, model, *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, start_new_session=True, text=True)
    return body, server


def end_server(server):
    try:
        server.stdin.close()
    except OSError:
        pass
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        stop_group(server)


def sigterm_during_download(session, root, tool, server_program):
    body, server = serve_model(root, tool, server_program, "--trickle")
    if not session.check(body is not None, "the test model was generated"):
        return
    try:
        url = server.stdout.readline().strip().removeprefix("url ")
        ca = server.stdout.readline().strip().removeprefix("ca ")
        if not session.check(url.startswith("https://127.0.0.1:") and os.path.exists(ca), "the model server runs"):
            return
        session.env.update({
            "TAVRELIN_FWH_BIN": os.path.join(root, "absent", "fwh"),
            "TAVRELIN_E2E_VOICE_MODEL_URL": url,
            "TAVRELIN_E2E_VOICE_MODEL_SHA256": hashlib.sha256(body).hexdigest(),
            "TAVRELIN_E2E_VOICE_MODEL_SIZE": str(len(body)),
            "TAVRELIN_E2E_VOICE_MODEL_CA": ca,
        })
        if not session.start():
            return
        session.check(wait_until(lambda: session.page_value("ready", "document.readyState") == "complete"),
                      "the page is ready")
        session.check(click(session, "nav-settings"), "the settings button was clicked")
        session.check(wait_until(lambda: data_of(session, "state", "state") == "absent"), "no model is there yet")
        session.check(click(session, "voice-download"), "the download button was clicked")
        partial = os.path.join(session.state, "models", "ggml-base.en.bin.part")

        def partial_size():
            try:
                return os.path.getsize(partial)
            except OSError:
                return 0
        first = wait_until(partial_size)
        grown = wait_until(lambda: partial_size() > first)
        if not session.check(bool(first) and grown and partial_size() < len(body),
                             "the partial file grows slowly (%d of %d bytes)" % (partial_size(), len(body))):
            return
        sent = time.monotonic()
        code = session.stop()  # one SIGTERM
        took = session.ended - sent
        session.check(code == 0, "SIGTERM ends it with code 0 (got %s)" % code)
        # An instrumented build runs its leak check on the way out, which takes seconds of its own.
        bound = 10.0 if "ASAN_OPTIONS" in os.environ else 2.0
        session.check(took < bound, "it ended %.2f s after SIGTERM, within %.0f s" % (took, bound))
        session.check(not os.path.exists(partial), "the partial file is removed")
    finally:
        if session.child is not None and session.alive():
            session.stop()
        end_server(server)


def run(session, root, tool, server_program):
    body, server = serve_model(root, tool, server_program)
    if not session.check(body is not None, "the test model was generated"):
        return
    digest = hashlib.sha256(body).hexdigest()
    pulse_folder = os.path.join(root, "pulse")
    os.mkdir(pulse_folder, 0o700)
    pulse = None
    try:
        url = server.stdout.readline().strip().removeprefix("url ")
        ca = server.stdout.readline().strip().removeprefix("ca ")
        if not session.check(url.startswith("https://127.0.0.1:") and os.path.exists(ca), "the model server runs"):
            return
        pulse, ready, socket = start_pulse(pulse_folder)
        if not session.check(ready, "the private PulseAudio server runs"):
            return
        session.env.update({
            "TAVRELIN_FWH_BIN": os.path.join(root, "absent", "fwh"),
            "TAVRELIN_E2E_VOICE_MODEL_URL": url,
            "TAVRELIN_E2E_VOICE_MODEL_SHA256": digest,
            "TAVRELIN_E2E_VOICE_MODEL_SIZE": str(len(body)),
            "TAVRELIN_E2E_VOICE_MODEL_CA": ca,
            "PULSE_SERVER": "unix:" + socket,
            "ALSA_CONFIG_PATH": os.path.join(pulse_folder, "asound.conf"),
        })
        if not session.start():
            return
        session.check(wait_until(lambda: session.page_value("ready", "document.readyState") == "complete"),
                      "the page is ready")
        session.check(click(session, "nav-settings"), "the settings button was clicked")
        device = wait_until(lambda: "supported" in (text_of(session, "device", "voice-device") or "")) and \
            text_of(session, "device", "voice-device")
        session.check(bool(device) and "linux" in device.lower() and device.endswith(": voice input is supported"),
                      "the compatibility line says voice input is supported: %s" % device)
        session.check(data_of(session, "state", "state") == "absent", "no model is there yet")
        session.check(text_of(session, "state-text", "voice-model-state") == "Not downloaded", "the panel says so")

        session.check(session.page_value("probe", PROGRESS_PROBE) == "listening", "the test listens to the progress")
        session.check(click(session, "voice-download"), "the download button was clicked")
        verified = wait_until(lambda: data_of(session, "state", "state") == "verified")
        session.check(verified, "the download ends with a verified model (state %s, note %s)" %
                      (data_of(session, "state", "state"), text_of(session, "note", "voice-note")))
        events = session.page_value("events", "JSON.stringify(window.__e2eProgress)") or "[]"
        try:
            progress = json.loads(events)
        except ValueError:
            progress = []
        size = len(body)
        session.check(len(progress) >= 3 and progress[0] == [0, size] and progress[-1] == [size, size] and
                      all(a[0] <= b[0] for a, b in zip(progress, progress[1:])) and
                      all(total == size for _, total in progress),
                      "the progress events came in order from 0 to the model's size: %s" % progress)
        models = os.path.join(session.state, "models")
        session.check(sorted(os.listdir(models)) == ["ggml-base.en.bin", "ggml-base.en.bin.verified"],
                      "the model and its marker are installed: %s" % sorted(os.listdir(models)))

        # The voice-input test: a recording whose level meter moves, then a transcript on screen.
        session.check(click(session, "voice-test"), "the test recording was started")
        session.check(wait_until(lambda: data_of(session, "recording", "recording") == "test"), "it records")
        session.check(wait_until(lambda: meter_moves(session)), "the level meter moves with the sine source")
        time.sleep(1.0)   # a recording shorter than a quarter second is not transcribed
        session.check(click(session, "voice-test"), "the test recording was stopped")
        heard = wait_until(lambda: (text_of(session, "transcript", "voice-transcript") or "").startswith("Heard:"))
        transcript = text_of(session, "transcript", "voice-transcript")
        session.check(bool(heard) and transcript == "Heard: \u201cw1000 w2000\u201d",
                      "the screen shows the transcript: %s (note %s)" % (transcript, text_of(session, "note", "voice-note")))
        session.check(wait_until(lambda: data_of(session, "state", "state") == "ready"), "the test passed")
        session.check(os.path.exists(os.path.join(models, "ggml-base.en.bin.ready")), "the test marker is written")

        # Dictation into the text field.
        session.page_value("text", "(document.getElementById('voice-text').value = 'Note:', 'set')")
        session.check(click(session, "voice-dictate"), "dictation was started")
        session.check(wait_until(lambda: data_of(session, "recording", "recording") == "dictate"), "it records")
        session.check(wait_until(lambda: meter_moves(session)), "the level meter moves again")
        time.sleep(1.0)
        session.check(click(session, "voice-dictate"), "dictation was stopped")
        appended = wait_until(lambda: session.page_value("value", "document.getElementById('voice-text').value") ==
                              "Note: w1000 w2000")
        session.check(appended, "the transcript was appended to the text: %s" %
                      session.page_value("value", "document.getElementById('voice-text').value"))
        session.check(data_of(session, "recording", "recording") == "", "nothing records any more")
        code = session.stop()
        session.check(code == 0, "SIGTERM ends it with code 0 (got %s)" % code)
    finally:
        if session.child is not None and session.alive():
            session.stop()
        if pulse is not None:
            stop_group(pulse)
        end_server(server)


def main():
    args = sys.argv[1:]
    scenario = args.pop() if len(args) == 4 else "download-test-and-dictation"
    if len(args) != 3 or scenario not in ("download-test-and-dictation", "sigterm-during-download"):
        print(__doc__)
        return 2
    if shutil.which("pulseaudio") is None:
        print("FAIL pulseaudio is not installed (scripts/install-deps installs it)")
        return 1
    with tempfile.TemporaryDirectory(prefix="pinuva-e2e-") as root:
        session = Session(args[0], root)
        try:
            if scenario == "sigterm-during-download":
                sigterm_during_download(session, root, args[1], args[2])
            else:
                run(session, root, args[1], args[2])
        finally:
            session.report()
    return 1 if session.failures else 0


if __name__ == "__main__":
    sys.exit(main())
