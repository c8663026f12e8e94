#!/usr/bin/env bash
# Two real release archives of this program, before and after a small change, and what an
# incremental update between them fetches.
#
#   bench/updater/release_delta.sh [BUILD_DIR]
#
# The program is built twice in one scratch folder beside BUILD_DIR (default build/ci; the scratch
# folder's name is BUILD_DIR's with each letter moved on by one, build/ci -> build/dj), the second
# time after one string constant changed (the update endpoint's host, `updatex` -> `updatey`: same
# length, so nothing else moves; LONGER=1 makes it 5 bytes longer instead, which moves every later
# address of the program). Both programs are released by scripts/release with a throwaway key, and
# updater_bench's BM_DeltaReleaseArchives plans the update between the two archives and reports the
# share fetched. The first build of the scratch folder takes a few minutes; later runs are quick.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build/ci}" && pwd)"
scratch="$(dirname "$build")/$(basename "$build" | tr 'a-y' 'b-z')"
before=https://updatex.pinuva.invalid/tavrelin/releases/fwh-media/latest.json
after=https://updatey.pinuva.invalid/tavrelin/releases/fwh-media/latest.json
[ "${LONGER:-0}" = 1 ] && after=https://updatex.pinuva.invalid/tavrelin/releases/fwh-media-next/latest.json
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --build "$build" -j3 --target fwh tavrelin-blockmap updater_bench >/dev/null
build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
program() {  # endpoint copy
  cmake -S "$root" -B "$scratch" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DTAVRELIN_UPDATE_MANIFEST_URL="$1" >/dev/null
  cmake --build "$scratch" -j3 --target Pinuva >/dev/null
  cp "$scratch/src/app/Pinuva" "$2"
}
program "$before" "$work/Pinuva-before"
program "$after" "$work/Pinuva-after"

minisign -G -W -p "$work/bench.pub" -s "$work/bench.key" >/dev/null
workflows="$(ls "$build"/workflows/*.tgz | head -1)"
release() {  # version program out
  SOURCE_DATE_EPOCH=1700000000 "$root/scripts/release" --key "$work/bench.key" \
    --base-url "https://updates.pinuva.invalid/tavrelin/releases/fwh-media/v$1-fwh/" --version "$1" --out "$3" \
    --program "$2" --sidecar "$build/tools/fwh/fwh" --workflows "$workflows" \
    --blockmap-tool "$build/tools/blockmap/tavrelin-blockmap" >/dev/null
}
release 1.0.0 "$work/Pinuva-before" "$work/v1"
release 1.0.1 "$work/Pinuva-after" "$work/v2"
arch="$(uname -m)"
echo "programs: $(cmp -l "$work/Pinuva-before" "$work/Pinuva-after" 2>/dev/null | wc -l) bytes differ" \
     "($(stat -c %s "$work/Pinuva-before") and $(stat -c %s "$work/Pinuva-after") bytes)"
TAVRELIN_BENCH_OLD_ARCHIVE="$work/v1/Pinuva-1.0.0-linux-$arch.tar.gz" \
TAVRELIN_BENCH_NEW_ARCHIVE="$work/v2/Pinuva-1.0.1-linux-$arch.tar.gz" \
  "$build/bench/updater/updater_bench" --benchmark_filter='DeltaReleaseArchives'
