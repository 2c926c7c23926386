#!/bin/sh
# Rebuilds the progressive MP4 fixtures of this folder (samples listed in the moov's sample
# tables) and their ffprobe references. The outputs are committed: tests never run a muxer.
# Settings are chosen so that every run gives the same bytes (bitexact ffmpeg, one x264 thread,
# a fixed clock for GStreamer through faketime).
set -eu

cd "$(dirname "$0")"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
DATA_DIR=..
INSTALL_HINT="ffmpeg python3 faketime gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly \
gstreamer1.0-libav"
# shellcheck source=../fixture-functions.sh
. ../fixture-functions.sh
require_tools ffmpeg ffprobe python3 gst-launch-1.0 faketime

gst() {  # name, then the pipeline up to the muxer's sink
    name=$1
    shift
    # shellcheck disable=SC2068
    faketime -f "2020-01-01 00:00:00" gst-launch-1.0 -q $@ ! filesink location="$name.mp4" >/dev/null
    reference "$name"
}

# moov first (faststart): H.264 25 fps at 90 kHz and AAC 48 kHz, no B-frames.
encode faststart_av $(video_src 25 1) $(audio_src 48000 1) $(x264 bframes=0) $(aac) \
    -video_track_timescale 90000 -movflags +faststart

# moov at the end (ffmpeg's default): the same streams.
encode moov_at_end_av $(video_src 25 1) $(audio_src 48000 1) $(x264 bframes=0) $(aac) \
    -video_track_timescale 90000

# B-frames: composition offsets in a version 0 ctts (with an edit list).
encode bframes_ctts_v0 $(video_src 30 1) $(x264 bframes=2:b-adapt=0) -video_track_timescale 15360

# B-frames with negative composition offsets: a version 1 ctts.
encode bframes_ctts_v1 $(video_src 30 1) $(x264 bframes=2:b-adapt=0) -video_track_timescale 15360 \
    -movflags negative_cts_offsets

# Audio only, AAC 44.1 kHz.
encode audio_only $(audio_src 44100 1) $(aac)

# Chunks of 100 ms: the chunks hold varying sample counts, so stsc has several runs.
encode stsc_runs $(video_src 25 1) $(audio_src 22050 1) $(x264 bframes=0) $(aac) \
    -video_track_timescale 90000 -chunk_duration 100000

# Samples in the moov, then fragments: frag_keyframe without empty_moov. The first GOP is listed in
# the moov's tables (its mdat before the first moof), the rest in moof/mdat pairs.
encode moov_then_fragments $(video_src 25 1.2) $(x264 bframes=0) -video_track_timescale 90000 \
    -movflags frag_keyframe+default_base_moof

# The same with B-frames and AAC: both tracks' first samples in the moov, then fragments of both.
encode moov_then_fragments_av $(video_src 25 2.4) $(audio_src 44100 2.4) $(x264 bframes=2:b-adapt=0) $(aac) \
    -video_track_timescale 90000 -movflags frag_keyframe+default_base_moof

# GStreamer, not fragmented: qtmux (QuickTime brand, moov at the end, AAC in a QuickTime sound
# description) and mp4mux (faststart), each with H.264 and AAC.
GST_VIDEO="videotestsrc num-buffers=25 pattern=ball ! video/x-raw,width=160,height=120,framerate=25/1 ! \
x264enc threads=1 key-int-max=10 bframes=0 speed-preset=veryfast ! h264parse"
GST_AUDIO="audiotestsrc num-buffers=20 samplesperbuffer=2205 ! audio/x-raw,rate=44100,channels=1 ! \
avenc_aac ! aacparse"
gst gst_qtmux $GST_AUDIO ! queue ! mux. $GST_VIDEO ! queue ! qtmux name=mux
gst gst_mp4mux $GST_AUDIO ! queue ! mux. $GST_VIDEO ! queue ! mp4mux name=mux faststart=true

ls -l ./*.mp4
