#!/usr/bin/env bash
# Builds everything and runs every test through CTest.
#   scripts/test.sh            normal build in build/
#   scripts/test.sh --asan     AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --tsan     ThreadSanitizer build of the native tests in build-tsan/
#   scripts/test.sh --arm64    linux-aarch64 cross build in build-arm64/, its native suite and then its
#                              JVM suite run under qemu-aarch64-static on the arm64 Java runtime
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-normal}"
jobs="$(nproc)"
case "$mode" in
  normal) dir=build; opts=() ;;
  --asan) dir=build-asan; opts=(-DVEXO_SANITIZE=ON -DVEXO_JAVA=OFF -DVEXO_BENCH=OFF) ;;
  --tsan) dir=build-tsan; opts=(-DVEXO_TSAN=ON -DVEXO_JAVA=OFF -DVEXO_BENCH=OFF) ;;
  --arm64) dir=build-arm64
    opts=(-DCMAKE_TOOLCHAIN_FILE=scripts/aarch64-linux-gnu.cmake -DVEXO_BENCH=OFF
          -DVEXO_HOST_MP4INDEX="$PWD/build/tools/mp4index/mp4index") ;;
  *) echo "usage: $0 [--asan|--tsan|--arm64]" >&2; exit 2 ;;
esac
if [ "$mode" != --arm64 ]; then
  bash scripts/deps.sh
  cmake -S . -B "$dir" "${opts[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs"
  cd "$dir"
  exec ctest --output-on-failure -j"$jobs" --timeout 600
fi

bash scripts/deps.sh --arm64
# The host's mp4index, whose JSON index of every fixture the emulated one must print byte for byte.
cmake -S . -B build >/dev/null
cmake --build build -j"$jobs" --target mp4index
cmake -S . -B "$dir" "${opts[@]}" >/dev/null
cmake --build "$dir" -j"$jobs"
cd "$dir"
# Left out under emulation, as they test nothing of the processor: death tests (threadsafe ones
# re-execute their binary, which an emulated process can do only with binfmt_misc, and qemu-user adds
# its own line to the standard error of a process that aborts, which exact-text ones then see); the
# --follow test, which starts mp4index itself; the remote tests, which run mp4index from a shell
# script (and the arm64 build has no libcurl; the pull source they reach has its native tests); the
# checks that kept pages are advised away and that a mapping carries the huge-page advice, since
# qemu-user accepts madvise without passing it on.
unemulated='DeathTest\.|MemorySourceTest\.OutOfRangeCursorUseIsFatal|^mp4index_follow$|^remote\.'
unemulated+='|KeptMemoryTest\.AKeptBlocksPagesAreAdvisedAway|HugePagesTest\.AdvisesARealMapping'
echo "native suite on linux-aarch64 under qemu (leaving out: $unemulated)"
ctest --output-on-failure -j"$jobs" --timeout 600 -LE java -E "$unemulated"
echo "JVM suite on linux-aarch64 under qemu"
ctest --output-on-failure -j"$jobs" --timeout 900 -L java
