#!/bin/sh
# Rebuilds the MP4 fixtures of this folder and their ffprobe references.
# The outputs are committed: tests never run ffmpeg. Rerun only to change a fixture;
# the encoder settings below are chosen so that every run gives the same bytes.
set -eu

cd "$(dirname "$0")"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
DATA_DIR=.
INSTALL_HINT="ffmpeg python3"
# shellcheck source=fixture-functions.sh
. ./fixture-functions.sh
require_tools ffmpeg ffprobe python3
FRAG="empty_moov+default_base_moof+frag_keyframe"

# Accepted: video only, no B-frames, three fragments of ten frames at 90 kHz.
encode video_nobframes $(video_src 25 1.2) $(x264 bframes=0) \
    -video_track_timescale 90000 -movflags $FRAG

# Accepted: video only with B-frames, so the trun carries composition offsets.
encode video_bframes $(video_src 30 1) $(x264 bframes=2:b-adapt=0:b-pyramid=none) \
    -video_track_timescale 15360 -movflags $FRAG

# Accepted: audio only at 44.1 kHz, cut into fragments of about 250 ms.
encode audio_only $(audio_src 44100 1.1) $(aac) \
    -movflags empty_moov+default_base_moof -frag_duration 250000

# Accepted: video at 90 kHz and audio at 48 kHz, one fragment per GOP.
encode av_90000_48000 $(video_src 25 2) $(audio_src 48000 2) $(x264 bframes=0) $(aac) \
    -video_track_timescale 90000 -movflags $FRAG

# Accepted: video at 15360 Hz with B-frames and audio at 44.1 kHz.
encode av_15360_44100 $(video_src 30 1) $(audio_src 44100 1) $(x264 bframes=2:b-adapt=0) $(aac) \
    -video_track_timescale 15360 -movflags $FRAG

# Accepted: many small fragments of about 100 ms, each with both tracks.
encode av_many_fragments $(video_src 20 2) $(audio_src 22050 2) $(x264 bframes=0) $(aac) \
    -video_track_timescale 90000 -movflags empty_moov+default_base_moof -frag_duration 100000

# Refused with 5 (Need more data): a progressive file, moov first, one mdat, no fragments.
encode refused_progressive $(video_src 25 0.4) $(x264 bframes=0) -movflags +faststart

# Refused with 7 (Incorrect atom structure): fragments whose tfhd lacks default-base-is-moof.
encode refused_no_default_base_moof $(video_src 25 0.8) $(x264 bframes=0) \
    -movflags empty_moov+frag_keyframe

# Refused with 18 (Invalid function parameters): one moof per track, so a moof lacks a traf.
encode refused_separate_moof $(video_src 25 0.8) $(audio_src 48000 0.8) $(x264 bframes=0) $(aac) \
    -video_track_timescale 90000 -movflags $FRAG+separate_moof

ls -l ./*.mp4
