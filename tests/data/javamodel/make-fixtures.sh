#!/bin/sh
# Makes the references of the Java data-model tests from the fixtures of the parent folder.
# The outputs are committed: tests never run ffprobe. Needs ffprobe and python3.
#
# av_90000_48000.shifted.*: av_90000_48000.mp4 with every tfdt moved 10 s later (900000 ticks of
# the video track, 480000 of the audio track) and the sequence numbers renumbered from 1001, made by
# shift-fragments.py; ffprobe's packets and streams of that file, and its SHA-256, which the Java
# rewriter must reproduce byte for byte.
set -eu

cd "$(dirname "$0")"
DATA_DIR=..
INSTALL_HINT="ffmpeg python3 coreutils"
# shellcheck source=../fixture-functions.sh
. ../fixture-functions.sh
require_tools ffprobe python3 sha256sum
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

name=av_90000_48000.shifted
python3 ./shift-fragments.py ../av_90000_48000.mp4 "$TMP/$name.mp4" 1001 1:900000 2:480000
ffprobe -v error -ignore_editlist 1 -show_packets -of json "$TMP/$name.mp4" >"$TMP/$name.packets.json"
ffprobe -v error -ignore_editlist 1 -show_streams -of json "$TMP/$name.mp4" >"$TMP/$name.streams.json"
python3 ../make-reference.py "$TMP/$name.mp4" "$TMP/$name.packets.json" "$TMP/$name.streams.json" "$name"
(cd "$TMP" && sha256sum "$name.mp4") | cut -d' ' -f1 >"$name.sha256"
ls -l ./*.tsv ./*.sha256
