#!/usr/bin/env bash
# mp4index over HTTP against a private nginx: every mode prints what it prints for the local file,
# and --stats counts the requests and bytes nginx logged. Skips (77) only when nginx cannot run.
set -uo pipefail
MP4INDEX="$1"
DATA="$2"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/nginx.sh"
nginx_start "$DATA"
rc=$?
if [ $rc -ne 0 ]; then echo "nginx cannot run here: skipped"; exit 77; fi
trap nginx_stop EXIT
if "$MP4INDEX" "http://127.0.0.1:$NGINX_PORT/none.mp4" 2>&1 | grep -q 'built without libcurl'; then
  echo "mp4index built without libcurl: skipped"; exit 77
fi
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
files="av_many_fragments.mp4 video_bframes.mp4 progressive/moov_at_end_av.mp4 progressive/faststart_av.mp4 iso/dash.mp4 iso/cmaf.mp4"
for f in $files; do
  url="http://127.0.0.1:$NGINX_PORT/$f"
  for mode in "" --json --frames --tree; do
    local_out="$("$MP4INDEX" $mode "$DATA/$f" 2>&1)"; local_rc=$?
    remote_out="$("$MP4INDEX" $mode "$url" 2>&1)"; remote_rc=$?
    # The JSON names its file.
    remote_out="${remote_out//$url/$DATA/$f}"
    [ "$local_rc" = "$remote_rc" ] || fail "$f $mode: exit $remote_rc, locally $local_rc"
    [ "$local_out" = "$remote_out" ] || fail "$f $mode: output differs from the local file's"
  done
  before="$(nginx_counts)"
  stats="$("$MP4INDEX" --stats --frames "$url" 2>&1 >/dev/null | grep 'bytes read')"
  read -r n0 b0 <<<"$before"
  # nginx logs a request once its answer is sent, which can be just after the client has read it.
  expect="$(sed -nE 's/.*: ([0-9]+) requests,.*/\1/p' <<<"$stats")"
  for _ in $(seq 1 50); do
    read -r n1 b1 <<<"$(nginx_counts)"
    [ $((n1 - n0)) -ge "${expect:-0}" ] && break
    sleep 0.1
  done
  want="$url: $((n1 - n0)) requests, $((b1 - b0)) bytes read"
  [ "$stats" = "mp4index: $want" ] || fail "$f --stats: '$stats', nginx logged '$want'"
  size=$(stat -c %s "$DATA/$f")
  [ $((b1 - b0)) -le "$size" ] || fail "$f: read $((b1 - b0)) bytes of a $size-byte file"
done
# A missing file fails as a missing local one does, with the server's answer.
out="$("$MP4INDEX" "http://127.0.0.1:$NGINX_PORT/missing.mp4" 2>&1)"; rc=$?
[ $rc = 1 ] || fail "missing file: exit $rc"
echo "$out" | grep -q 'HTTP status 404' || fail "missing file: '$out'"
# --stats of a local file counts the file source's reads.
"$MP4INDEX" --stats "$DATA/av_many_fragments.mp4" 2>&1 >/dev/null | grep -Eq 'av_many_fragments.mp4: [1-9][0-9]* reads, [1-9][0-9]* bytes read' ||
  fail "local --stats"
[ $failures = 0 ] && echo "all remote CLI checks passed"
exit $((failures != 0))
