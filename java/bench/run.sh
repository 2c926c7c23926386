#!/bin/sh
# Runs the Java benchmark on the synthetic one-hour file, generating it on first use, with the native
# FeedFile + walk time of the same file from bench_parser as its reference.
#   run.sh MP4SYNTH FILE JAVA CLASSPATH BENCH_PARSER
set -eu
synth="$1" file="$2" java="$3" classpath="$4" bench="$5"
if [ ! -s "$file" ]; then
  "$synth" "$file" 3600
fi
native=$("$bench" --benchmark_filter='BM_FeedFileAndWalk/0' --benchmark_repetitions=5 2>/dev/null |
  awk '/^FeedFile \+ walk ms/ { print $NF }')
# A fixed, touched heap, as a service runs: without AlwaysPreTouch the first touch of each heap page
# is timed with whatever allocates it (the column arrays here, isoparser's objects there).
exec "$java" -Xms2g -Xmx2g -XX:+AlwaysPreTouch -cp "$classpath" com.vexo.mediaformats.mp4.ParserBench "$file" 9 "${native:--1}"
