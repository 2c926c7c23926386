#!/usr/bin/env bash
# Builds everything and runs every test through CTest.
#   scripts/test.sh            normal build in build/
#   scripts/test.sh --asan     AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --tsan     ThreadSanitizer build of the native tests in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-normal}"
bash scripts/deps.sh
jobs="$(nproc)"
case "$mode" in
  normal) dir=build; opts=() ;;
  --asan) dir=build-asan; opts=(-DVEXO_SANITIZE=ON -DVEXO_JAVA=OFF -DVEXO_BENCH=OFF) ;;
  --tsan) dir=build-tsan; opts=(-DVEXO_TSAN=ON -DVEXO_JAVA=OFF -DVEXO_BENCH=OFF) ;;
  *) echo "usage: $0 [--asan|--tsan]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" "${opts[@]}" >/dev/null
cmake --build "$dir" -j"$jobs"
cd "$dir"
ctest --output-on-failure -j"$jobs" --timeout 600
