#!/bin/bash
# Each feed mode and baseline in a fresh process, ROUNDS times, and back to back in one process, pinned
# to CPUS (a taskset list), on the one-hour file (3,600 fragments), the many-fragment hour (108,000
# fragments, one video frame each), the 240-minute file (14,400 fragments, 1.1 million frames) and the
# two-hour progressive file beside libavformat; prints medians, bytes per frame before and after
# GetAllFrames, and the ratios against their goals.
# usage: [INPUTS="hour many 240min progressive"] run_fresh.sh BUILD_DIR [ROUNDS] [CPUS]
set -eu
build=${1:?build dir}
rounds=${2:-7}
cpus=${3:-2}
inputs=${INPUTS:-hour many 240min progressive}
again=15  # feeds back to back after the first, in one process
dir=${TMPDIR:-/tmp}/vexo-fresh
mkdir -p "$dir"
synth=$build/bench/synth/mp4synth
fresh=$build/bench/parser/bench_fresh
# synthesize NAME SECONDS [OPTION...]
synthesize() { [ -s "$dir/$1.mp4" ] || "$synth" "${@:3}" "$dir/$1.mp4" "$2" >/dev/null; }
synthesize hour 3600
synthesize many 3600 --fragments-per-second 30
synthesize 240min 14400
synthesize progressive 7200 --progressive
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
field() { awk -v k="$1" '{for (i=1;i<NF;i++) if ($i==k) print $(i+1)}'; }
echo "fresh process: median (fastest-slowest) of $rounds; back to back: median of $again feeds after the first; taskset -c $cpus;" \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"

declare -A ms=() b2b=() frames=() private=() after=()
# measure INPUT MODE [OPTION...]: fills ms, b2b and frames for the mode, prints its line.
measure() {
    local input=$1 mode=$2 file=$dir/$1.mp4 out one
    out=$(for _ in $(seq "$rounds"); do taskset -c "$cpus" "$fresh" "$mode" "$file" "${@:3}"; done)
    one=$(taskset -c "$cpus" "$fresh" "$mode" "$file" "${@:3}" --again "$again")
    ms[$mode]=$(echo "$out" | field ms | median)
    b2b[$mode]=$(echo "$one" | field again_ms)
    frames[$mode]=$(echo "$out" | field frames | median)
    if [ "${frames[$mode]}" != "${frames[file]}" ]; then
        echo "$input: $mode indexed ${frames[$mode]} frames, FeedFile ${frames[file]}" >&2
        exit 1
    fi
    printf '%-11s %-9s fresh %8.2f ms (%s)  back to back %8.2f ms  private/frame %6.1f' "$input" "$mode" "${ms[$mode]}" \
        "$(echo "$out" | field ms | sort -n | awk 'NR == 1 {a = $1} END {printf "%.1f-%.1f", a, $1}')" "${b2b[$mode]}" \
        "$(echo "$out" | field private_per_frame | median)"
    if echo "$out" | grep -q lists_ms; then
        local heap
        heap=$(taskset -c "$cpus" "$fresh" "$mode" "$file" "${@:3}" --heap)
        printf '  after GetAllFrames %6.1f (+%.2f ms)  heap/frame %6.1f, after %6.1f' \
            "$(echo "$out" | field private_after_lists | median)" "$(echo "$out" | field lists_ms | median)" \
            "$(echo "$heap" | field heap_per_frame)" "$(echo "$heap" | field heap_after_lists)"
        private[$mode]=$(echo "$out" | field private_per_frame | median)
        after[$mode]=$(echo "$out" | field private_after_lists | median)
    fi
    printf '\n'
}
# ratio INPUT WHAT A B GOAL at-most|at-least: the fresh and the back-to-back ratio A/B against the goal.
ratio() {
    awk -v n="$1" -v what="$2" -v fa="${ms[$3]}" -v fb="${ms[$4]}" -v ba="${b2b[$3]}" -v bb="${b2b[$4]}" \
        -v goal="$5" -v dir="$6" 'BEGIN {
        f = fa / fb; b = ba / bb
        miss = dir == "at-most" ? (f > goal || b > goal) : (f < goal || b < goal)
        printf "%-11s %-36s fresh %6.2f  back to back %6.2f  (goal %s %.1f)%s\n", n, what, f, b,
            dir == "at-most" ? "<=" : ">=", goal, miss ? "  MISSED" : "" }'
}

for input in $inputs; do
    [ "$input" != progressive ] || continue
    ms=() b2b=() frames=() private=() after=()
    for mode in file pread complete flat chunked; do measure "$input" "$mode"; done
    ratio "$input" "FeedFile / pread baseline" file pread 1.5 at-most
    ratio "$input" "FeedCompleteData / flat baseline" complete flat 1.5 at-most
    ratio "$input" "64 KiB chunked / flat baseline" chunked flat 3 at-most
    for mode in file complete; do
        awk -v n="$input" -v what="$([ $mode = file ] && echo FeedFile || echo FeedCompleteData) private bytes/frame" \
            -v p="${private[$mode]}" -v a="${after[$mode]}" 'BEGIN {
            printf "%-11s %-36s %6.1f  (goal <= 48)%s; after GetAllFrames %.1f\n", n, what, p,
                (p > 48 ? "  MISSED" : ""), a }'
    done
done

case " $inputs " in *" progressive "*) ;; *) exit 0 ;; esac
ms=() b2b=() frames=()
measure progressive file --iso
if "$fresh" avformat "$dir/progressive.mp4" >/dev/null 2>&1; then
    measure progressive avformat
    ratio progressive "libavformat open / FeedFile" avformat file 3 at-least
else
    echo "progressive: bench_fresh was built without libavformat: no peer figure"
fi
