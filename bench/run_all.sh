#!/bin/bash
# Every figure of bench/README.md's "Compact frame records" table in one command (about 3 minutes):
# each feed and baseline in fresh processes and back to back on the one-hour, the many-fragment and the
# 240-minute files, pinned to one core; the progressive two hours beside libavformat, on that core and
# on four; the Java path beside isoparser at 15, 60 and 240 minutes, on the four cores.
# usage: [CORE=2] [CORES=2-5] bench/run_all.sh [BUILD_DIR] [ROUNDS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
rounds=${2:-11}
core=${CORE:-2}
cores=${CORES:-2-5}
cmake --build "$build" -j4 --target bench_fresh mp4synth bench_parser >/dev/null
echo "$(date -u '+%F %T UTC'), $(nproc) cores, $(git -C "$here" rev-parse --short HEAD)"
bash "$here/parser/run_fresh.sh" "$build" "$rounds" "$core"
INPUTS=progressive bash "$here/parser/run_fresh.sh" "$build" "$rounds" "$cores"
if cmake --build "$build" --target help 2>/dev/null | grep vexo_java_bench >/dev/null; then
    echo "Java, taskset -c $cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
    CPUS=$cores cmake --build "$build" --target vexo_java_bench | grep -v '^\[\|^-- ' || true
else
    echo "no Java bench in $build (it needs Java and VEXO_BENCH)"
fi
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
