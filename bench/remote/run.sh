#!/usr/bin/env bash
# Remote input benchmark: serves the media from a private nginx on 127.0.0.1, directly and through a
# proxy that adds 20 ms to each request's round trip, and indexes each file over HTTP with
# mp4index (C++), the Java API (a RangeReader over the JDK's HttpClient) and ffprobe (-show_packets,
# and open only). Requests and bytes come from nginx's access log.
#   bench/remote/run.sh [BUILD_DIR] [MEDIA_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
media="${2:-/tmp/vexo-remote-media}"
mkdir -p "$media"
cd "$media"

# One hour of 320x240 H.264 and AAC (about 120 MB), fragmented at each 2 s keyframe, with mfra;
# the same without any index and with a global sidx; two hours progressive; and ten minutes of
# one video frame a fragment (18000 fragments, no index) from mp4synth.
make_media() {
  [ -s frag_mfra.mp4 ] || ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3600 -c:v libx264 -preset ultrafast -g 60 -b:v 200k \
    -c:a aac -b:a 64k -movflags frag_keyframe+empty_moov+default_base_moof frag_mfra.mp4
  local frag=frag_keyframe+empty_moov+default_base_moof
  [ -s frag_plain.mp4 ] || ffmpeg -v error -y -i frag_mfra.mp4 -c copy -movflags $frag+skip_trailer frag_plain.mp4
  [ -s frag_sidx.mp4 ] || ffmpeg -v error -y -i frag_mfra.mp4 -c copy -movflags $frag+global_sidx+skip_trailer frag_sidx.mp4
  [ -s many30.mp4 ] || "$build/bench/synth/mp4synth" --fragments-per-second 30 many30.mp4 600 >/dev/null
  if [ ! -s prog_end.mp4 ]; then
    printf "file '%s'\nfile '%s'\n" "$media/frag_mfra.mp4" "$media/frag_mfra.mp4" >list.txt
    ffmpeg -v error -y -f concat -safe 0 -i list.txt -c copy prog_end.mp4
  fi
  [ -s prog_fast.mp4 ] || ffmpeg -v error -y -i prog_end.mp4 -c copy -movflags +faststart prog_fast.mp4
}
make_media

. "$root/tests/remote/nginx.sh"
nginx_start "$media" || { echo "nginx cannot run here"; exit 77; }
coproc PROXY { python3 "$root/bench/remote/delayproxy.py" "$NGINX_PORT" 0.020; }
read -r proxy_port <&"${PROXY[0]}"
cleanup() { exec {PROXY[1]}>&- 2>/dev/null || true; wait "$PROXY_PID" 2>/dev/null || true; nginx_stop; }
trap cleanup EXIT

jar="$build/java/vexo-mp4parser.jar"
classes="$(mktemp -d)"
javac -d "$classes" -cp "$jar" "$root/bench/remote/RemoteIndex.java"

# Box bytes of a file: moov, moof.
boxes() {
  python3 - "$1" <<'PY'
import os, struct, sys
path = sys.argv[1]; n = os.path.getsize(path); sizes = {"moov": 0, "moof": 0}
with open(path, "rb") as f:
    at = 0
    while at + 8 <= n:
        f.seek(at); h = f.read(16); size, kind = struct.unpack(">I4s", h[:8])
        if size == 1: size = struct.unpack(">Q", h[8:16])[0]
        if size == 0: size = n - at
        kind = kind.decode("latin1")
        if kind in sizes: sizes[kind] += size
        at += size
print(sizes["moov"], sizes["moof"])
PY
}

results="$(mktemp)"
printf "%-15s %-6s %-24s %9s %12s %8s\n" file rtt tool requests bytes seconds
measure() {  # measure FILE RTT TOOL COMMAND...
  local file="$1" rtt="$2" tool="$3"; shift 3
  local before after start end lines
  before="$(nginx_counts)"
  lines=$(wc -l <"$NGINX_LOG")
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || echo "  ($tool failed on $file)"
  end=$(date +%s.%N)
  after="$(nginx_counts)"
  read -r n0 b0 <<<"$before"; read -r n1 b1 <<<"$after"
  local seconds; seconds="$(echo "$end - $start" | bc)"
  printf "%-15s %-6s %-24s %9d %12d %8.2f\n" "$file" "$rtt" "$tool" $((n1 - n0)) $((b1 - b0)) "$seconds"
  printf "%s\t%s\t%s\t%d\t%d\t%s\n" "$file" "$rtt" "$tool" $((n1 - n0)) $((b1 - b0)) "$seconds" >>"$results"
  # What the read plan chose: the ranges of a short run of requests.
  if [ "$tool" = "mp4index --frames" ] && [ $((n1 - n0)) -le 12 ]; then
    echo "    ranges: $(tail -n +$((lines + 1)) "$NGINX_LOG" | awk '{ printf "%s(%s) ", $4, $3 }')"
  fi
}
local_time() {  # local_time FILE TOOL COMMAND...: wall time of a local run, in the results only
  local file="$1" tool="$2"; shift 2
  local start end; start=$(date +%s.%N); "$@" >/dev/null 2>&1; end=$(date +%s.%N)
  printf "%s\tlocal\t%s\t0\t0\t%s\n" "$file" "$tool" "$(echo "$end - $start" | bc)" >>"$results"
  printf "%-15s %-6s %-24s %9s %12s %8.2f\n" "$file" local "$tool" - - "$(echo "$end - $start" | bc)"
}

mp4index="$build/tools/mp4index/mp4index"
for file in frag_mfra.mp4 frag_sidx.mp4 frag_plain.mp4 many30.mp4 prog_fast.mp4 prog_end.mp4; do
  read -r moov moof < <(boxes "$file")
  echo "# $file: $(stat -c %s "$file") bytes, moov $moov, moofs $moof"
  printf "%s\tsize\t%s %s %s\t0\t0\t0\n" "$file" "$(stat -c %s "$file")" "$moov" "$moof" >>"$results"
  for rtt in 0ms 20ms; do
    port=$NGINX_PORT; [ $rtt = 20ms ] && port=$proxy_port
    url="http://127.0.0.1:$port/$file"
    measure "$file" $rtt "mp4index --frames" "$build/tools/mp4index/mp4index" --frames "$url"
    measure "$file" $rtt "java Parser.open" java -cp "$jar:$classes" RemoteIndex "$url"
    measure "$file" $rtt "ffprobe -show_packets" ffprobe -v error -show_packets "$url"
    measure "$file" $rtt "ffprobe (open)" ffprobe -v error "$url"
  done
  if [ "$file" = frag_plain.mp4 ] || [ "$file" = many30.mp4 ]; then
    # Reading the file whole instead: curl alone, curl into mp4index, and the index alone.
    for rtt in 0ms 20ms; do
      port=$NGINX_PORT; [ $rtt = 20ms ] && port=$proxy_port
      url="http://127.0.0.1:$port/$file"
      measure "$file" $rtt "mp4index (tracks)" "$mp4index" "$url"
      measure "$file" $rtt "curl whole file" curl -s -o /dev/null "$url"
      measure "$file" $rtt "curl | mp4index --frames" bash -c "curl -s '$url' | '$mp4index' --frames -"
    done
    local_time "$file" "mp4index --frames" "$mp4index" --frames "$file"
    local_time "$file" "mp4index (tracks)" "$mp4index" "$file"
  fi
done
rm -rf "$classes"
python3 "$root/bench/remote/targets.py" "$results"
rm -f "$results"
