#!/bin/sh
# Rebuilds the fragmented MP4 fixtures of this folder, written the ways real muxers write them, and
# their ffprobe references. The outputs are committed: tests never run a muxer. Rerun only to change
# a fixture; the settings below are chosen so that every run gives the same bytes.
# Needs ffmpeg, ffprobe, python3, faketime and GStreamer (apt-get install -y ffmpeg python3 faketime
# gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-libav).
set -eu

cd "$(dirname "$0")"
DATA_DIR=..
INSTALL_HINT="ffmpeg python3 faketime gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-libav"
# shellcheck source=../fixture-functions.sh
. ../fixture-functions.sh
require_tools ffmpeg ffprobe python3 faketime gst-launch-1.0
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# Segments as a server stores them: the init segment, then every media segment in order.
concatenate() {  # name, init segment, media segments...
    name=$1
    shift
    cat "$@" >"$name.mp4"
    reference "$name"
}

AV="$(video_src 25 1) $(audio_src 48000 1) $(x264 bframes=0) $(aac)"

# ffmpeg's most copied recipe: tfhd with an explicit base-data-offset, no default-base-is-moof.
encode empty_moov $AV -movflags frag_keyframe+empty_moov

# No base offset at all: the audio traf's data follows the video traf's (data offset 0).
encode omit_tfhd_offset $AV -movflags frag_keyframe+empty_moov+omit_tfhd_offset

# CMAF: trun version 1.
encode cmaf $(video_src 25 1) $(audio_src 48000 1) $(x264 bframes=2:b-adapt=0) $(aac) -movflags frag_keyframe+empty_moov+cmaf

# B-frames with signed composition offsets (trun version 1, negative cts).
encode negative_cts $(video_src 25 1) $(x264 bframes=2:b-adapt=0) \
    -movflags frag_keyframe+empty_moov+default_base_moof+negative_cts_offsets

# One sample per fragment: the sample sizes move from the trun into the tfhd.
encode frag_every_frame $(video_src 25 0.4) $(audio_src 48000 0.4) $(x264 bframes=0) $(aac) \
    -movflags frag_every_frame+empty_moov+default_base_moof

# One moof per track: every moof lacks the other track's traf.
encode separate_moof $AV -movflags frag_keyframe+empty_moov+default_base_moof+separate_moof

# Five or six truns per traf, the tracks' samples interleaved in each mdat.
encode frag_interleave $AV -frag_interleave 5 -movflags frag_keyframe+empty_moov+default_base_moof

# Audio ends after 0.4 s: the later moofs carry the video traf only.
encode audio_shorter $(video_src 25 1.2) $(audio_src 48000 0.4) $(x264 bframes=0) $(aac) \
    -movflags frag_keyframe+empty_moov+default_base_moof

# Smooth Streaming: no tfdt (the decode time continues), uuid boxes in the traf, an mfra at the end.
encode ismv $AV -f ismv

# DASH: one representation, its init segment and media segments (styp, sidx) concatenated.
ffmpeg -hide_banner -loglevel error -y $(video_src 25 1.2) $(x264 bframes=0) $BITEXACT -f dash \
    -seg_duration 0.4 -use_template 1 -use_timeline 0 -init_seg_name 'init.m4s' \
    -media_seg_name 'seg-$Number%03d$.m4s' "$TMP/dash.mpd"
concatenate dash "$TMP/init.m4s" "$TMP"/seg-*.m4s

# HLS with fMP4 segments: init.mp4 and the segments concatenated.
ffmpeg -hide_banner -loglevel error -y $AV $BITEXACT -f hls -hls_segment_type fmp4 -hls_time 0.4 \
    -hls_fmp4_init_filename hls_init.mp4 -hls_segment_filename "$TMP/hls_%03d.m4s" "$TMP/hls.m3u8"
concatenate hls "$TMP/hls_init.mp4" "$TMP"/hls_*.m4s

# GStreamer's fragmented mp4mux; faketime fixes the creation times in the headers.
faketime -f '2026-01-01 00:00:00' gst-launch-1.0 -q \
    videotestsrc num-buffers=25 ! video/x-raw,width=160,height=120,framerate=25/1 ! \
    x264enc threads=1 key-int-max=10 bframes=0 bitrate=160 speed-preset=veryfast ! h264parse ! queue ! mp4mux fragment-duration=500 name=mux ! \
    filesink location=gstreamer_mp4mux.mp4 \
    audiotestsrc num-buffers=47 samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=1 ! avenc_aac ! \
    aacparse ! queue ! mux.
reference gstreamer_mp4mux

# GStreamer's Smooth Streaming muxer, with B-frames: composition offsets and an sdtp in each traf.
faketime -f '2026-01-01 00:00:00' gst-launch-1.0 -q \
    videotestsrc num-buffers=25 ! video/x-raw,width=160,height=120,framerate=25/1 ! \
    x264enc threads=1 key-int-max=10 bframes=2 bitrate=160 speed-preset=veryfast ! h264parse ! queue ! \
    ismlmux fragment-duration=500 name=mux ! filesink location=gstreamer_ismlmux.mp4 \
    audiotestsrc num-buffers=47 samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=1 ! avenc_aac ! \
    aacparse ! queue ! mux.
reference gstreamer_ismlmux

ls -l ./*.mp4
