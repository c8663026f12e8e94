#!/usr/bin/env python3
"""The program as built: the libraries only one feature needs are not linked (they are opened at
their first use), and the program exports none of their function names, or the libraries' calls to
their own functions would land in the forwarders.
  check_startup_libraries.py PROGRAM
"""
import re
import subprocess
import sys

LATER = ("libcurl.so", "libarchive.so", "libportaudio.so")
FORWARDED = re.compile(r"^(curl_|archive_|Pa_)")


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
    if linked or exported:
        sys.exit(f"linked at start: {linked}; exported forwarder names: {exported[:10]}")
    print(f"{len(needed)} libraries linked, none of {', '.join(LATER)}; no forwarder exported")


if __name__ == "__main__":
    main()
