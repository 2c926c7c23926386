#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the Java example on FILE (default: a committed
# sample file): version, tracks, first frames, frame checksums, and the library's log switched on and off.
#   scripts/demo.sh [FILE]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
file="$(realpath "${1:-$root/tests/data/av_90000_48000.mp4}")"
cd "$root"
bash scripts/deps.sh
log=build/demo-build.log
mkdir -p build
echo "building into build/ (log: $log)"
if ! { cmake -S . -B build && cmake --build build -j"$(nproc)"; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  exit 1
fi
echo
exec java -cp build/java/vexo-mp4parser.jar:build/java/vexo-mp4parser-example.jar \
  com.vexo.mediaformats.mp4.example.Mp4Info "$file"
