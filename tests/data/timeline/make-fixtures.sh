#!/bin/sh
# Rebuilds the edit list fixtures of this folder and their ffprobe references: beside the usual
# ones (packets with the edit list ignored), NAME.pts.tsv holds ffprobe's presentation times with
# the edit list applied. The outputs are committed: tests never run a muxer.
set -eu

cd "$(dirname "$0")"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
DATA_DIR=..
INSTALL_HINT="ffmpeg python3"
# shellcheck source=../fixture-functions.sh
. ../fixture-functions.sh
require_tools ffmpeg ffprobe python3

# ffprobe's packets with the edit list applied: stream, pos (the sample's offset) and pts.
presentation() {  # name
    ffprobe -v error -show_entries packet=stream_index,pos,pts,pts_time -of json "$1.mp4" >"$TMP/$1.pts.json"
    python3 -c 'import json, sys
print("stream\toffset\tpts\tpts_time")
for p in json.load(open(sys.argv[1]))["packets"]:
    print(p["stream_index"], p["pos"], p["pts"], p["pts_time"], sep="\t")' "$TMP/$1.pts.json" >"$1.pts.tsv"
}

timeline() {  # name, then ffmpeg arguments
    encode "$@"
    presentation "$1"
}

# H.264 with B-frames: the edit starts at the first frame's composition time (two frames in).
timeline bframes_edit $(video_src 30 0.5) $(x264 bframes=2:b-adapt=0) -video_track_timescale 15360

# AAC: the edit skips the encoder's priming samples.
timeline aac_priming $(audio_src 48000 0.3) $(aac)

# A presentation delay of 0.5 s: an empty edit, then the media from its start.
timeline empty_edit $(video_src 25 0.4) $(x264 bframes=0) -video_track_timescale 12800 -output_ts_offset 0.5

# Both at once, on two tracks delayed by 0.2 s: an empty edit, then the B-frame edit of the video
# and the priming edit of the AAC.
timeline several_edits $(video_src 30 0.5) $(audio_src 48000 0.5) $(x264 bframes=2:b-adapt=0) $(aac) \
    -video_track_timescale 15360 -output_ts_offset 0.2

ls -l ./*.mp4
