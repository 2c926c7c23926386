#!/bin/bash
# Each feed mode and baseline in a fresh process, ROUNDS times, pinned to one core, on the one-hour
# and the 240-minute synthetic files; prints medians and the ratios against their goals.
# usage: run_fresh.sh BUILD_DIR [ROUNDS] [CORE]
set -eu
build=${1:?build dir}
rounds=${2:-7}
core=${3:-2}
dir=${TMPDIR:-/tmp}/vexo-fresh
mkdir -p "$dir"
synth=$build/bench/synth/mp4synth
fresh=$build/bench/parser/bench_fresh
# The synthesizer writes one fragment a second: the 240-minute file is also the many-fragment one
# (14,400 fragments, 1.1 million frames).
[ -f "$dir/hour.mp4" ] || "$synth" "$dir/hour.mp4" 3600 >/dev/null
[ -f "$dir/240min.mp4" ] || "$synth" "$dir/240min.mp4" 14400 >/dev/null
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
field() { awk -v k="$1" '{for (i=1;i<NF;i++) if ($i==k) print $(i+1)}'; }
for input in hour 240min; do
    file=$dir/$input.mp4
    declare -A ms=()
    for mode in file pread complete flat chunked; do
        out=$(for r in $(seq "$rounds"); do taskset -c "$core" "$fresh" "$mode" "$file"; done)
        ms[$mode]=$(echo "$out" | field ms | median)
        if [ "$mode" = file ] || [ "$mode" = complete ]; then
            lists=$(echo "$out" | field lists_ms | median)
            out=$(taskset -c "$core" "$fresh" "$mode" "$file" --heap)
            printf '%-8s %-9s %8.2f ms  heap/frame %6.1f  resident/frame %6.1f  after GetAllFrames: +%.2f ms, heap %6.1f resident %6.1f\n' \
                "$input" "$mode" "${ms[$mode]}" "$(echo "$out" | field heap_per_frame | median)" \
                "$(echo "$out" | field resident_per_frame | median)" "$lists" \
                "$(echo "$out" | field heap_after_lists | median)" "$(echo "$out" | field resident_after_lists | median)"
        else
            printf '%-8s %-9s %8.2f ms\n' "$input" "$mode" "${ms[$mode]}"
        fi
    done
    awk -v f="${ms[file]}" -v p="${ms[pread]}" -v c="${ms[complete]}" -v m="${ms[flat]}" -v k="${ms[chunked]}" -v n="$input" 'BEGIN {
        printf "%-8s fresh FeedFile / pread %.2f (goal <= 1.5)  FeedCompleteData / flat %.2f (goal <= 1.5)  64 KiB chunked / flat %.2f (goal <= 3)\n", n, f/p, c/m, k/m }'
done
