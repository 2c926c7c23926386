#!/bin/sh
# Runs ServiceGcBench as a service runs: a bounded heap, many workers, the collector's log kept. Makes the
# mix with mp4synth on first use: a fragmented and a progressive upload of 2 minutes (6 MB), a progressive
# one of 10 minutes (31 MB).
#   run-service-gc.sh MP4SYNTH DIR JAVA CLASSPATH [WORKERS [SECONDS [HEAP]]]
set -eu
synth="$1" dir="$2" java="$3" classpath="$4" workers="${5:-32}" seconds="${6:-30}" heap="${7:-1g}"
mkdir -p "$dir"
[ -s "$dir/fragmented-120s.mp4" ] || "$synth" "$dir/fragmented-120s.mp4" 120 >/dev/null
[ -s "$dir/progressive-120s.mp4" ] || "$synth" --progressive "$dir/progressive-120s.mp4" 120 >/dev/null
[ -s "$dir/progressive-600s.mp4" ] || "$synth" --progressive "$dir/progressive-600s.mp4" 600 >/dev/null
log="$dir/gc.log"
out="$dir/service-gc.txt"
"$java" -Xmx"$heap" -Xlog:gc*=info:file="$log" -cp "$classpath" com.vexo.mediaformats.mp4.ServiceGcBench \
  "$dir/fragmented-120s.mp4" "$dir/progressive-120s.mp4" "$dir/progressive-600s.mp4" "$workers" "$seconds" \
  >"$out" 2>&1 || true
cat "$out"
# The virtual machine's own words: collections the locker held up, and allocations that gave up on it.
printf 'collector log lines naming GCLocker %8d\n' "$(grep -c GCLocker "$log" || true)"
printf '"Retried waiting for GCLocker"      %8d\n' "$(grep -c 'Retried waiting for GCLocker' "$log" || true)"
