#!/bin/sh
# Rebuilds the fixtures of this folder: fragmented files larger than a pull read's first window,
# whose fragments a mfra or a global sidx lists, and their ffprobe references. The outputs are
# committed: tests never run a muxer. Needs ffmpeg, ffprobe and python3.
set -eu

cd "$(dirname "$0")"
DATA_DIR=..
INSTALL_HINT="ffmpeg python3"
# shellcheck source=../fixture-functions.sh
. ../fixture-functions.sh
require_tools ffmpeg ffprobe python3
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

AV="$(video_src 25 10) $(audio_src 48000 10) $(x264 bframes=0) -b:v 40k $(aac)"

# A fragment per keyframe (every 0.4 s), 10 s at 40 kbit/s of video, the mfra at the end listing them.
encode frag_mfra_long $AV -movflags frag_keyframe+empty_moov+default_base_moof

# The same fragments listed up front by one sidx per track, no mfra.
encode frag_sidx_long $AV -movflags frag_keyframe+empty_moov+default_base_moof+global_sidx+skip_trailer
