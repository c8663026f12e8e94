#!/usr/bin/env python3
"""Whole-process figure: spawn to the visible main window with a stored brand whose logo is plain,
beside one whose logo's image data inflates to about 5 GB (each IDAT chunk under 1 MB), and the
plain logo padded with private chunks to the inflating one's size (so only the decode differs).

    tests/e2e/with-display.sh python3 bench/brand/startup_logo.py PROGRAM FWH ENTERPRISE_URL [-n N]

PROGRAM is Pinuva (or pinuva-e2e), FWH the stand-in service, ENTERPRISE_URL the build's enterprise
service address. Each round starts the program once per case, with a fresh state folder holding
only desktop-brand.json, and waits until a visible window carries the title it should: the stored
name for the plain logo, the packaged name for the inflating one (refused, so the packaged brand
is shown). The medians and every round are printed.
"""
import argparse
import base64
import json
import os
import shutil
import statistics
import struct
import subprocess
import tempfile
import time
import zlib

PACKAGED_NAME = "Halvesta智能助手"
LIMIT_S = 60.0


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def header(width, height):
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))


def plain_png():
    """512 x 512 RGBA of gradients."""
    rows = b"".join(b"\0" + b"".join(bytes(((x * 7 + y) & 255, x & 255, y & 255, 255)) for x in range(512))
                    for y in range(512))
    return header(512, 512) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def inflating_png(mib):
    """512 x 512 RGBA whose image data inflates to `mib` MiB of zeros: one fully flushed block of
    1 MiB of zeros repeated, then an empty last block and the Adler-32 of that many zeros."""
    compressor = zlib.compressobj(9)
    head = compressor.compress(b"") + compressor.flush(zlib.Z_FULL_FLUSH)
    block = compressor.compress(bytes(1 << 20)) + compressor.flush(zlib.Z_FULL_FLUSH)
    data = head + block * mib + b"\x03\x00" + struct.pack(">I", ((mib << 20) % 65521) << 16 | 1)
    parts = b"".join(chunk(b"IDAT", data[at:at + 1_000_000]) for at in range(0, len(data), 1_000_000))
    return header(512, 512) + parts + chunk(b"IEND", b"")


def padded(png, size):
    """`png` with private ancillary chunks after its header, to `size` bytes at least."""
    missing = max(0, size - len(png))
    padding = b"".join(chunk(b"pdNg", bytes(min(1_000_000, missing - at))) for at in range(0, missing, 1_000_000))
    return png[:33] + padding + png[33:]


def brand_file(enterprise, name, png):
    url = "data:image/png;base64," + base64.b64encode(png).decode()
    assert len(url) <= 7_000_000, len(url)
    return json.dumps({"enterprise": enterprise, "brand": {"schema_version": 1, "name": name, "logo_data_url": url}},
                      ensure_ascii=False, separators=(",", ":"))


def visible(title):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"],
                           capture_output=True, text=True)
    return bool(found.stdout.split())


def spawn_to_window(program, fwh, text, title):
    state = tempfile.mkdtemp(prefix="pinuva-brand-bench-")
    try:
        with open(os.path.join(state, "desktop-brand.json"), "w", encoding="utf-8") as f:
            f.write(text)
        env = dict(os.environ, TAVRELIN_STATE_DIR=state, TAVRELIN_FWH_BIN=fwh)
        start = time.monotonic()
        proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        seen = None
        while seen is None and time.monotonic() - start < LIMIT_S:
            if visible(title):
                seen = time.monotonic() - start
            else:
                time.sleep(0.02)
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        return seen
    finally:
        shutil.rmtree(state, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("fwh")
    parser.add_argument("enterprise")
    parser.add_argument("-n", type=int, default=5, help="rounds")
    args = parser.parse_args()
    inflating = inflating_png(5000)
    cases = {
        "plain logo": (brand_file(args.enterprise, "Plain 品牌", plain_png()), "Plain 品牌"),
        "plain logo, padded": (brand_file(args.enterprise, "Padded 品牌", padded(plain_png(), len(inflating))),
                               "Padded 品牌"),
        "inflating logo": (brand_file(args.enterprise, "Inflating 品牌", inflating), PACKAGED_NAME),
    }
    times = {label: [] for label in cases}
    for _ in range(args.n):
        for label, (text, title) in cases.items():
            times[label].append(spawn_to_window(args.program, args.fwh, text, title))
    for label, values in times.items():
        shown = [f"{v:.3f}" if v is not None else "none" for v in values]
        reached = [v for v in values if v is not None]
        median = f"{statistics.median(reached):.3f} s" if reached else "no window"
        print(f"{label}: spawn to window, median {median}; rounds {', '.join(shown)}")


if __name__ == "__main__":
    main()
