#!/usr/bin/env python3
"""End-to-end test of the brand with the real program.

Run on a display (tests/e2e/with-display.sh does that under Xvfb):
    brand_e2e.py PATH/TO/pinuva-e2e ENTERPRISE_URL

With a fresh state folder holding a stored brand (a name and a 40 x 20 logo) for ENTERPRISE_URL:
  - start-up shows the stored name as the window title, hands the brand to the page in
    window.__TAVRELIN_STARTUP_BRAND__, shows it in the title strip, and puts its logo in the tray's
    private icon folder;
  - the brand screen refuses a blank name with the native side's own text, and leaves the title;
  - a new name and a logo picked as a file (normalised to PNG in the page) change the window title
    live and are kept in desktop-brand.json (0600) with an 8-bit RGBA PNG logo;
  - the tray language chosen in settings is kept in tray-locale;
  - after a restart the window shows the brand set from the page;
  - clearing the brand restores the title "Halvesta智能助手" and removes the file.
"""

import base64
import glob
import json
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from app_e2e import find_windows
from lifecycle_e2e import HANG_GUARD, Output, Session, wait_until

DEFAULT_TITLE = "Halvesta智能助手"
STORED_NAME = "Stored 品牌"
LIVE_NAME = "Live_品牌 2"
BLANK_REFUSAL = "Desktop brand name is invalid"

# An SVG the page draws and writes as PNG: wider than 512, so it is scaled to 512 x 256.
LOGO_SVG = ('<svg xmlns="http://www.w3.org/2000/svg" width="600" height="300">'
            '<rect width="600" height="300" fill="#c33"/><circle cx="300" cy="150" r="100" fill="#fff"/></svg>')


def png(width, height, rgba):
    """An 8-bit RGBA PNG file of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes(rgba) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def png_header(data_url):
    """(width, height, bit depth, colour type) of a PNG data URL, or None."""
    prefix = "data:image/png;base64,"
    if not data_url.startswith(prefix):
        return None
    data = base64.b64decode(data_url[len(prefix):])
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    return struct.unpack(">IIBB", data[16:26])


class BrandSession(Session):
    def start_titled(self, title):
        env = dict(self.env, TAVRELIN_E2E_CONTROL="1")
        self.child = subprocess.Popen([self.program], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, start_new_session=True)
        self.out = Output(self.child.stdout, "stdout")
        self.err = Output(self.child.stderr, "stderr")
        self.code = "running"
        loaded = self.out.wait_for(lambda l: l == "[e2e] loaded main", time.monotonic() + HANG_GUARD)
        shown = wait_until(lambda: len(find_windows(title)) == 1)
        return self.check(loaded is not None and shown, "the main window is shown titled %s" % title)

    def value(self, tag, expression):
        return self.page_value(tag, expression)

    def click(self, element_id):
        return self.value("click", "(document.getElementById('%s').click(), 'clicked')" % element_id) == "clicked"

    def text(self, element_id):
        return self.value("text", "document.getElementById('%s').textContent" % element_id)

    def open_brand_screen(self):
        """Shows the brand screen through its navigation button, pressed again until its code is
        there and it is mounted (a press before the page's router is ready does nothing)."""
        def ready():
            self.click("nav-brand")
            return self.value("ready", "document.getElementById('brandform-form').dataset.ready") == "true"
        return self.check(bool(wait_until(ready, step=0.5)), "the brand screen is shown and ready")

    def brand_file(self):
        return os.path.join(self.state, "desktop-brand.json")

    def stored(self):
        try:
            with open(self.brand_file(), encoding="utf-8") as file:
                return json.load(file)
        except (OSError, ValueError):
            return None


def run(session, enterprise):
    stored = {"enterprise": enterprise,
              "brand": {"schema_version": 1, "name": STORED_NAME,
                        "logo_data_url": "data:image/png;base64," +
                        base64.b64encode(png(40, 20, (20, 120, 220, 255))).decode("ascii")}}
    with open(session.brand_file(), "w", encoding="utf-8") as file:
        json.dump(stored, file, ensure_ascii=False, separators=(",", ":"))

    # Start-up with the stored brand.
    if not session.start_titled(STORED_NAME):
        return
    session.check(find_windows(DEFAULT_TITLE) == [], "no window carries the default title")
    session.check(session.value("global", "window.__TAVRELIN_STARTUP_BRAND__.brand.name") == STORED_NAME,
                  "the page is handed the stored brand")
    session.check(wait_until(lambda: session.text("brand-name") == STORED_NAME), "the title strip shows its name")
    session.check(session.value("logo", "document.getElementById('brand-logo').hidden") == "false",
                  "and its logo")
    icons = glob.glob(os.path.join(session.env["XDG_RUNTIME_DIR"], "tavrelin-icons-*", "tray-*.png"))
    session.check(len(icons) == 1 and oct(os.stat(icons[0]).st_mode & 0o777) == "0o600",
                  "the tray's icon is one private file named after its content: %s" % icons)

    # The brand screen: a refusal is shown as sent.
    session.open_brand_screen()
    session.check(wait_until(lambda: session.value("name", "document.getElementById('brandform-name').value") == STORED_NAME),
                  "the form shows the brand in force")
    session.value("blank", "(document.getElementById('brandform-name').value = '   ', 'set')")
    session.check(session.click("brandform-save"), "a blank name was saved")
    session.check(wait_until(lambda: session.text("brandform-status") == BLANK_REFUSAL),
                  "the refusal is shown as sent: %s" % session.text("brandform-status"))
    session.check(len(find_windows(STORED_NAME)) == 1, "the title is unchanged")

    # A new name and a logo picked as a file.
    session.value("name", "(document.getElementById('brandform-name').value = %s, 'set')" % json.dumps(LIVE_NAME))
    session.value("pick", "(() => { const input = document.getElementById('brandform-logo-file'); "
                  "const transfer = new DataTransfer(); "
                  "transfer.items.add(new File([%s], 'logo.svg', {type: 'image/svg+xml'})); "
                  "input.files = transfer.files; input.dispatchEvent(new Event('change')); return 'picked'; })()"
                  % json.dumps(LOGO_SVG))
    normalised = wait_until(lambda: (session.value(
        "preview", "document.getElementById('brandform-logo-preview').src") or "").startswith("data:image/png;base64,")
        and session.text("brandform-status") == "")
    session.check(bool(normalised), "the picked file became a PNG preview: %s" % session.text("brandform-status"))
    session.check(session.click("brandform-save"), "the new brand was saved")
    session.check(wait_until(lambda: len(find_windows(LIVE_NAME)) == 1), "the window title changed live to %s" % LIVE_NAME)
    session.check(wait_until(lambda: (session.text("brandform-status") or "").startswith("Saved")),
                  "the screen says it was saved: %s" % session.text("brandform-status"))
    session.check(session.text("brand-name") == LIVE_NAME, "the title strip follows")
    kept = session.stored() or {}
    logo = kept.get("brand", {}).get("logo_data_url", "")
    session.check(kept.get("brand", {}).get("name") == LIVE_NAME and kept.get("enterprise") == enterprise,
                  "desktop-brand.json keeps the new brand")
    session.check(png_header(logo) == (512, 256, 8, 6), "its logo is an 8-bit RGBA PNG of 512 x 256: %s" %
                  (png_header(logo),))
    session.check(oct(os.stat(session.brand_file()).st_mode & 0o777) == "0o600", "the file is 0600")

    # The tray language chosen in settings.
    session.check(wait_until(lambda: session.click("nav-settings") and
                             session.text("pref-autostart-state") in ("On", "Off"), step=0.5),
                  "the settings screen is shown and ready")
    session.value("locale", "(() => { const select = document.getElementById('pref-tray-locale'); "
                  "select.value = 'zh-CN'; select.dispatchEvent(new Event('change')); return 'set'; })()")
    locale_file = os.path.join(session.state, "tray-locale")

    def locale():
        try:
            with open(locale_file, "rb") as file:
                return file.read()
        except OSError:
            return None
    session.check(wait_until(lambda: locale() == b"zh-CN"), "tray-locale holds zh-CN: %s" % locale())
    session.check(session.text("pref-tray-locale-note") == "", "without a complaint")
    session.check(session.stop() == 0, "SIGTERM ends the first run with code 0")

    # The brand set from the page survives a restart.
    if not session.start_titled(LIVE_NAME):
        return
    session.check(session.value("global", "window.__TAVRELIN_STARTUP_BRAND__.brand.name") == LIVE_NAME,
                  "the restarted page is handed the brand set before")

    # Clearing restores the default title and removes the file.
    session.open_brand_screen()
    session.check(wait_until(lambda: session.value("name", "document.getElementById('brandform-name').value") == LIVE_NAME),
                  "the form shows the brand set before")
    session.check(session.click("brandform-clear"), "the brand was cleared")
    session.check(wait_until(lambda: len(find_windows(DEFAULT_TITLE)) == 1), "the window title is %s again" % DEFAULT_TITLE)
    session.check(wait_until(lambda: not os.path.exists(session.brand_file())), "desktop-brand.json is removed")
    session.check(wait_until(lambda: session.text("brand-name") == DEFAULT_TITLE), "the title strip shows the default")
    session.check(session.stop() == 0, "SIGTERM ends the second run with code 0")


def main():
    args = sys.argv[1:]
    if len(args) != 2:
        print(__doc__)
        return 2
    with tempfile.TemporaryDirectory(prefix="pinuva-e2e-") as root:
        session = BrandSession(args[0], root)
        try:
            run(session, args[1])
        finally:
            session.report()
    return 1 if session.failures else 0


if __name__ == "__main__":
    sys.exit(main())
