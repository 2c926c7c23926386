#!/bin/sh
# Runs the Java benchmark on the synthetic files of 15, 60 and 240 minutes (or MINUTES...), one JVM each,
# generating them on first use; the hour gets the native FeedFile + walk time of bench_parser as its
# reference. CPUS (a taskset list, optional) pins every JVM.
#   run.sh MP4SYNTH DIR JAVA CLASSPATH BENCH_PARSER [MINUTES...]
set -eu
synth="$1" dir="$2" java="$3" classpath="$4" bench="$5"
shift 5
[ $# -gt 0 ] || set -- 15 60 240
pin=""
[ -z "${CPUS:-}" ] || pin="taskset -c $CPUS"
mkdir -p "$dir"
for minutes in "$@"; do
  file="$dir/synthetic-${minutes}min.mp4"
  [ -s "$file" ] || "$synth" "$file" $((minutes * 60))
  native=""
  if [ "$minutes" = 60 ]; then
    native=$($pin "$bench" --benchmark_filter='BM_FeedFileAndWalk/0' --benchmark_repetitions=5 2>/dev/null |
      awk '/^FeedFile \+ walk ms/ { print $NF }')
  fi
  # A fixed, touched heap, as a service runs: without AlwaysPreTouch the first touch of each heap page
  # is timed with whatever allocates it (the column arrays here, isoparser's objects there).
  $pin "$java" -Xms2g -Xmx2g -XX:+AlwaysPreTouch -cp "$classpath" com.vexo.mediaformats.mp4.ParserBench "$file" 9 "${native:--1}"
done
