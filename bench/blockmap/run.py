#!/usr/bin/env python3
"""The block-map tool beside its floor, on the same file, in interleaved rounds.

Each round runs `tavrelin-blockmap FILE` (its map to /dev/null), `blockmap_floor FILE` (a plain read
into one buffer and the chunker alone) and `blockmap_floor FILE --digests` (the same plus SHA-256 of
the file and of every chunk), and prints the medians of wall time and CPU time (user + system) and
their ratios to the floor. FILE is a fresh file of random bytes (256 MiB by default), read once
before the first round so that every run reads it from the page cache.
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def timed(command):
    start = time.perf_counter()
    with open(os.devnull, "wb") as sink:
        proc = subprocess.Popen(command, stdout=sink)
        _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"{command[0]} failed ({proc.returncode})")
    return wall, usage.ru_utime + usage.ru_stime


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-n", "--runs", type=int, default=11, help="rounds (each runs every variant once)")
    ap.add_argument("--build", default=str(ROOT / "build/release"), help="the build folder")
    ap.add_argument("--mib", type=int, default=256, help="size of the file in MiB")
    ap.add_argument("--tool-other", metavar="PATH", help="another tavrelin-blockmap binary, run as a variant")
    opts = ap.parse_args()
    build = Path(opts.build)
    tool = build / "tools/blockmap/tavrelin-blockmap"
    floor = build / "bench/blockmap/blockmap_floor"

    with tempfile.TemporaryDirectory(prefix="blockmap-bench-") as folder:
        path = Path(folder) / "installer.bin"
        with open(path, "wb") as out:
            for _ in range(opts.mib):
                out.write(os.urandom(1 << 20))
        path.read_bytes()
        variants = {
            "floor (read + chunk)": [str(floor), str(path)],
            "floor + digests": [str(floor), str(path), "--digests"],
            "tavrelin-blockmap": [str(tool), str(path)],
        }
        if opts.tool_other:
            variants["tavrelin-blockmap (other)"] = [opts.tool_other, str(path)]
        print(f"load before: {os.getloadavg()}")
        results = {name: [] for name in variants}
        for i in range(opts.runs):
            for name, command in variants.items():
                results[name].append(timed(command))
        print(f"load after:  {os.getloadavg()}")

    base_wall = statistics.median(w for w, _ in results["floor (read + chunk)"])
    base_cpu = statistics.median(c for _, c in results["floor (read + chunk)"])
    print(f"\nmedians over {opts.runs} rounds, {opts.mib} MiB (ratios against the read + chunk floor)")
    for name, runs in results.items():
        wall = statistics.median(w for w, _ in runs)
        cpu = statistics.median(c for _, c in runs)
        print(f"{name:28s} wall {wall * 1000:8.1f} ms ({wall / base_wall:5.2f}x)   "
              f"CPU {cpu * 1000:8.1f} ms ({cpu / base_cpu:5.2f}x)")


if __name__ == "__main__":
    main()
