#!/usr/bin/env python3
"""The program as built: the libraries only one feature needs are not linked (they are opened at
their first use), and the program exports none of their function names, or the libraries' calls to
their own functions would land in the forwarders. The run path names OpenBLAS's OpenMP build, which
is opened at the first voice model (the pthread build starts a spinning thread per core).
  check_startup_libraries.py PROGRAM
"""
import re
import subprocess
import sys

LATER = ("libcurl.so", "libarchive.so", "libportaudio.so", "libopenblas.so", "libcrypto.so", "libgomp.so")
FORWARDED = re.compile(r"^(curl_|archive_|Pa_|cblas_|openblas_|EVP_|GOMP_|omp_)")


def main():
    program = sys.argv[1]
    dynamic = subprocess.run(["readelf", "-d", "-W", program], check=True, capture_output=True, text=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    if not needed:
        sys.exit(f"no NEEDED entries read from {program}")
    linked = [name for name in needed if name.startswith(LATER)]
    symbols = subprocess.run(["readelf", "--dyn-syms", "-W", program], check=True, capture_output=True,
                             text=True).stdout
    exported = []
    for line in symbols.splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name: a defined symbol has a section index, not UND.
        if len(fields) >= 8 and fields[6] != "UND" and FORWARDED.match(fields[7]):
            exported.append(fields[7])
    runpath = re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[([^\]]*)\]", dynamic)
    problems = []
    if linked:
        problems.append(f"linked at start: {linked}")
    if exported:
        problems.append(f"forwarder names exported: {exported[:10]}")
    if not any("openblas-openmp" in path for path in runpath):
        problems.append(f"OpenBLAS would not be taken from its OpenMP build (run path {runpath})")
    if problems:
        sys.exit("; ".join(problems))
    print(f"{len(needed)} libraries linked, none of {', '.join(LATER)}; no forwarder exported; run path {runpath}")


if __name__ == "__main__":
    main()
