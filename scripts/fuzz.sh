#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 60) from
# the seeds and the committed corpus. Fails when any target finds a crash.
#   scripts/fuzz.sh [SECONDS]            CI run, the five targets in parallel
#   scripts/fuzz.sh --minimize           merges the last run's corpus into fuzz/corpus/
# Verbose logs and any crash inputs land in build-fuzz/work/.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
targets=(fuzz_complete_data fuzz_chunked fuzz_feed_file fuzz_live fuzz_pull)
build="$root/build-fuzz"
work="$build/work"

ensure_packages() {
  bash "$root/scripts/deps.sh" clang libclang-rt-14-dev
}

build_targets() {
  cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEXO_FUZZ=ON -DVEXO_JAVA=OFF -DVEXO_BENCH=OFF >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
  cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" fuzz_seedgen >"$build.build.log" 2>&1 ||
    { tail -40 "$build.build.log"; exit 1; }
}

# A scratch corpus per target: seeds, fixtures and the committed corpus, so a run never
# rewrites fuzz/corpus/ unless asked to with --minimize.
prepare_corpus() {
  local t="$1" dir="$work/corpus/$1"
  rm -rf "$dir" "$work/artifacts/$t"
  mkdir -p "$dir" "$work/artifacts/$t" "$work/seeds"
  "$build/fuzz/fuzz_seedgen" "$work/seeds"
  cp "$work/seeds"/* "$dir"/
  cp tests/data/*.mp4 tests/data/*/*.mp4 "$dir"/ 2>/dev/null || true
  cp fuzz/corpus/"$t"/* "$dir"/ 2>/dev/null || true
  cp fuzz/regressions/*.mp4 "$dir"/ 2>/dev/null || true
}

run_target() {
  local t="$1" seconds="$2" extra=()
  # The logging target prints on stdout; close it so only libFuzzer's report remains.
  [ "$t" = fuzz_complete_data ] && extra+=(-close_fd_mask=1)
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=1048576 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/$t/" "${extra[@]}" "$work/corpus/$t" \
    >"$work/$t.log" 2>&1
}

summarize() {
  local t="$1" rc="$2" execs cov ft
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$t.log" | grep -o '[0-9]*$' || true)
  cov=$(grep -o 'cov: [0-9]*' "$work/$t.log" | tail -1 | grep -o '[0-9]*' || true)
  ft=$(grep -o 'ft: [0-9]*' "$work/$t.log" | tail -1 | grep -o '[0-9]*' || true)
  if [ "$rc" -eq 0 ]; then
    printf '%-20s ok    execs=%s cov=%s ft=%s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}"
  else
    printf '%-20s FAIL  exit=%s, inputs: %s, log: %s\n' "$t" "$rc" \
      "$(ls "$work/artifacts/$t" | tr '\n' ' ')" "$work/$t.log"
    grep -m1 -E 'ERROR: |runtime error|broken invariant|SUMMARY' "$work/$t.log" | sed 's/^/    /' || true
  fi
}

minimize() {
  for t in "${targets[@]}"; do
    local merged="$work/merged/$t"
    rm -rf "$merged" && mkdir -p "$merged"
    "$build/fuzz/$t" -merge=1 -max_len=1048576 -close_fd_mask=1 "$merged" "$work/corpus/$t" \
      >"$work/$t.merge.log" 2>&1
    rm -rf "fuzz/corpus/$t" && mkdir -p "fuzz/corpus/$t" && cp "$merged"/* "fuzz/corpus/$t/"
    echo "$t: $(ls "fuzz/corpus/$t" | wc -l) files, $(du -sk "fuzz/corpus/$t" | cut -f1) KB"
  done
}

ensure_packages
build_targets
if [ "${1:-}" = --minimize ]; then
  minimize
  exit 0
fi
seconds="${1:-60}"
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: $0 [SECONDS|--minimize]" >&2; exit 2; }
pids=()
for t in "${targets[@]}"; do
  prepare_corpus "$t"
  run_target "$t" "$seconds" &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  rc=0
  wait "${pids[$i]}" || rc=$?
  summarize "${targets[$i]}" "$rc"
  [ "$rc" -eq 0 ] || failed=1
done
exit "$failed"
