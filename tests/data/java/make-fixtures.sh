#!/bin/sh
# Inputs for the Java API tests that are not MP4: an MP3, as audio tools write it. Rebuilds
# byte for byte with Debian's ffmpeg (libmp3lame). Tests never run ffmpeg.
set -eu
cd "$(dirname "$0")"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "sine=frequency=440:sample_rate=22050:duration=0.3" \
  -c:a libmp3lame -b:a 32k -ac 1 -id3v2_version 3 -write_xing 0 -fflags +bitexact -flags:a +bitexact \
  -map_metadata -1 tone.mp3
ffprobe -hide_banner -loglevel error -show_entries format=format_name:stream=codec_name -of csv=p=0 tone.mp3 \
  > tone.mp3.probe.txt
