#!/bin/sh
# Rebuilds the codec fixtures of this folder: one small fragmented file per sample entry, with
# ffprobe's references (through ../make-reference.py) and mp4box.js's codec strings beside it.
# The outputs are committed: tests never run ffmpeg or node. Rerun only to change a fixture.
set -eu

for tool in ffmpeg ffprobe x265 gst-launch-1.0 python3 node npm; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$tool is missing; install it with: apt-get install -y ffmpeg x265 gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly python3 nodejs npm" >&2
        exit 1
    fi
done

cd "$(dirname "$0")"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

DATA_DIR=..
# shellcheck source=../fixture-functions.sh
. ../fixture-functions.sh
FRAG="-movflags frag_keyframe+empty_moov+default_base_moof"
# Audio alone has no key frames to cut at: fragments of a quarter second.
AUDIO_FRAG="-frag_duration 250000 -movflags empty_moov+default_base_moof"
# AC-3 and E-AC-3 need their first frame for dac3/dec3: the moov waits for the first fragment.
DELAYED_FRAG="-frag_duration 250000 -movflags empty_moov+delay_moov+default_base_moof"
VIDEO="-f lavfi -i testsrc2=size=96x64:rate=10:duration=1"
AUDIO="-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1"
PCM_AUDIO="-f lavfi -i sine=frequency=440:sample_rate=8000:duration=1"
X264="-c:v libx264 -threads 1 -preset veryfast -x264-params keyint=5:min-keyint=5:scenecut=0:bframes=0"
X265="-c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=5:min-keyint=5:scenecut=0:bframes=0:pools=1:frame-threads=1"

# mp4box.js, from a private install that is removed afterwards: the codec strings of every
# fixture, and the packets of the encrypted one, which Debian's ffprobe cannot list.
(cd "$TMP" && npm init -y >/dev/null &&
    npm install --silent --no-audit --no-fund mp4box@2.4.1 mediabunny@1.66.7 >/dev/null)
export NODE_PATH="$TMP/node_modules"
PACKETS=ffprobe

# ffprobe's references (the shared reference()), or for PACKETS=mp4box the packets mp4box.js lists.
probe() {  # name
    if [ "$PACKETS" = ffprobe ]; then
        reference "$1"
        return
    fi
    node ./codec-strings.js --packets "$1.mp4" >"$1.packets.json"
    ffprobe -v error -ignore_editlist 1 -show_streams -of json "$1.mp4" >"$TMP/$1.streams.json"
    python3 "$DATA_DIR/make-reference.py" "$1.mp4" "$1.packets.json" "$TMP/$1.streams.json" "$1"
}

encode() {  # name extension, then ffmpeg arguments
    name=$1
    ext=$2
    shift 2
    # shellcheck disable=SC2068
    ffmpeg -hide_banner -loglevel error -y $@ $BITEXACT "$name.$ext"
    if [ "$ext" != mp4 ]; then mv "$name.$ext" "$name.mp4"; fi
    probe "$name"
}

encode hevc_hvc1 mp4 $VIDEO $X265 -tag:v hvc1 $FRAG
encode hevc_hev1 mp4 $VIDEO $X265 -tag:v hev1 $FRAG
encode av1 mp4 $VIDEO -c:v libsvtav1 -preset 12 -g 5 -svtav1-params lp=1 $FRAG
encode vp9 mp4 $VIDEO -c:v libvpx-vp9 -g 5 -threads 1 -deadline realtime -cpu-used 8 $FRAG
encode avc3 mp4 $VIDEO $X264 -tag:v avc3 $FRAG
# MPEG-4 Visual: mp4v with an esds, the profile and level in the decoder specific information.
encode mp4v mp4 $VIDEO -c:v mpeg4 -g 5 $FRAG
# Entries the table does not know, indexed under iso rules as tracks of their own type with the
# fields their handler reads: QuickTime animation and mu-law (a version 0 sound description).
encode unknown_rle mov -f lavfi -i color=c=red:size=32x32:rate=10:duration=0.5 -c:v qtrle $FRAG
encode unknown_ulaw mov $PCM_AUDIO -c:a pcm_mulaw $AUDIO_FRAG
# Motion JPEG and ProRes (4:2:2 proxy) in QuickTime.
encode mjpeg mov $VIDEO -c:v mjpeg -q:v 20 $FRAG
encode prores mov -f lavfi -i testsrc2=size=96x64:rate=10:duration=0.5 -c:v prores_ks -profile:v 0 $FRAG
# Uncompressed video: QuickTime's 'raw ' (RGB, the code 8-bit PCM audio shares) and 2vuy (4:2:2).
encode raw_video mov -f lavfi -i testsrc2=size=16x16:rate=10:duration=0.3 -c:v rawvideo -pix_fmt rgb24 $FRAG
encode uncompressed_2vuy mov -f lavfi -i testsrc2=size=16x16:rate=10:duration=0.3 -c:v rawvideo -pix_fmt uyvy422 $FRAG
# A non-square pixel aspect ratio: pasp 4:3.
encode pasp mp4 $VIDEO -vf setsar=4/3 $X264 $FRAG
# libaom in a fragmented file writes the movie before its first packet: an 8-byte av1C.
encode av1_empty_config mp4 $VIDEO -c:v libaom-av1 -cpu-used 8 -g 5 -threads 1 $FRAG
# H.263 with AMR-NB in 3GP, and AMR-WB alone: Debian's ffmpeg has no AMR encoder, GStreamer's
# amrnbenc and voamrwbenc make the audio, ffmpeg muxes it as it is.
gst-launch-1.0 -q audiotestsrc num-buffers=10 samplesperbuffer=800 freq=440 ! audio/x-raw,rate=8000,channels=1 \
    ! amrnbenc ! 3gppmux ! filesink location="$TMP/amrnb.3gp"
gst-launch-1.0 -q audiotestsrc num-buffers=10 samplesperbuffer=1600 freq=440 ! audio/x-raw,rate=16000,channels=1 \
    ! voamrwbenc ! 3gppmux ! filesink location="$TMP/amrwb.3gp"
encode h263_amr 3gp -f lavfi -i color=c=blue:size=128x96:rate=10:duration=1 -i "$TMP/amrnb.3gp" -map 0:v -map 1:a \
    -c:v h263 -g 5 -q:v 20 -c:a copy -f 3gp $FRAG
encode amr_wb 3gp -i "$TMP/amrwb.3gp" -c:a copy -f 3gp $AUDIO_FRAG
# HDR10 from x265 (--master-display, --max-cll), muxed by ffmpeg with its colr. ffmpeg 5.1 writes
# mdcv and clli only from a stream's side data, which no encoder here sets: the script adds the
# two boxes to the hvc1 entry with the values given to x265 (rewrite-boxes.py add-boxes; the moov
# alone grows, the fragments count their data from their moof).
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=96x64:rate=10:duration=0.5 -pix_fmt yuv420p10le \
    -strict -1 -f yuv4mpegpipe "$TMP/hdr.y4m"
x265 --log-level error --input "$TMP/hdr.y4m" --output-depth 10 --preset ultrafast --crf 40 --keyint 5 --min-keyint 5 \
    --no-scenecut --bframes 0 --pools 1 --frame-threads 1 --colorprim bt2020 --transfer smpte2084 \
    --colormatrix bt2020nc --master-display "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)" \
    --max-cll "1000,400" --hdr10 --repeat-headers -o "$TMP/hdr.hevc" 2>/dev/null
ffmpeg -hide_banner -loglevel error -y -r 10 -i "$TMP/hdr.hevc" -c copy -tag:v hvc1 \
    -movflags frag_keyframe+empty_moov+default_base_moof+write_colr+skip_trailer $BITEXACT "$TMP/hdr10.mp4"
# mdcv: G, B, R and white point chromaticities (0.00002), max and min luminance (0.0001 cd/m2);
# clli: max content and max frame-average light level (cd/m2).
python3 ./rewrite-boxes.py add-boxes "$TMP/hdr10.mp4" hdr10.mp4 hvc1 \
    000000206d64637633c286c41d4c0bb884d03e803d1340420098968000000001 \
    0000000c636c6c6903e80190
probe hdr10
# Two sample descriptions: two encodings at two picture sizes spliced into one track, as a
# recording that changes resolution is (rewrite-boxes.py splice; ffmpeg 5.1 writes one entry).
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=96x64:rate=10:duration=0.5 $X264 $BITEXACT "$TMP/a.mp4"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=10:duration=0.5 $X264 $BITEXACT "$TMP/b.mp4"
python3 ./rewrite-boxes.py splice "$TMP/a.mp4" "$TMP/b.mp4" two_entries.mp4
probe two_entries
encode opus mp4 $AUDIO -c:a libopus -b:a 24k $AUDIO_FRAG
encode ac3 mp4 $AUDIO -c:a ac3 -b:a 64k $DELAYED_FRAG
encode eac3 mp4 $AUDIO -c:a eac3 -b:a 64k $DELAYED_FRAG
encode flac mp4 $AUDIO -c:a flac -strict -2 $AUDIO_FRAG
encode alac mp4 $AUDIO -c:a alac $AUDIO_FRAG
# MP3 in mp4a (object type 0x6B), and as QuickTime's .mp3 with a version 1 sound description.
encode mp3 mp4 $AUDIO -c:a libmp3lame -b:a 32k $AUDIO_FRAG
encode mp3_mov mov $AUDIO -c:a libmp3lame -b:a 32k $AUDIO_FRAG
# AAC in a QuickTime sound description: esds inside wave.
encode aac_mov mov $AUDIO -c:a aac -ac 1 -b:a 32k $AUDIO_FRAG
encode pcm_sowt mov $PCM_AUDIO -c:a pcm_s16le $AUDIO_FRAG
encode pcm_twos mov $PCM_AUDIO -c:a pcm_s16be $AUDIO_FRAG
encode pcm_raw mov $PCM_AUDIO -c:a pcm_u8 $AUDIO_FRAG
# Above 65535 Hz the mov muxer writes lpcm with a version 2 sound description (the rate as a double).
encode pcm_lpcm mov -f lavfi -i sine=frequency=440:sample_rate=96000:duration=0.15 -c:a pcm_s16le \
    -frag_duration 50000 -movflags empty_moov+default_base_moof
printf '1\n00:00:00,000 --> 00:00:00,400\nHello\n\n2\n00:00:00,500 --> 00:00:00,900\nWorld!\n' >"$TMP/text.srt"
encode tx3g mp4 $VIDEO -i "$TMP/text.srt" -map 0 -map 1 $X264 -c:s mov_text $FRAG
# Common encryption (AES-CTR): encv and enca with sinf, frma and schm 'cenc'.
# Its packets come from mp4box.js, in ffprobe's form: ffprobe 5.1 stops at ffmpeg's own saio.
PACKETS=mp4box
encode cenc mp4 $VIDEO $AUDIO $X264 -c:a aac -ac 1 -b:a 32k -encryption_scheme cenc-aes-ctr \
    -encryption_key 00112233445566778899aabbccddeeff -encryption_kid 0102030405060708090a0b0c0d0e0f10 $FRAG
PACKETS=ffprobe

# Entries only mediabunny writes here, from frames ffmpeg encodes.
ffmpeg -hide_banner -loglevel error -y $VIDEO -c:v libvpx -g 5 -threads 1 $BITEXACT -f ivf "$TMP/vp8.ivf"
ffmpeg -hide_banner -loglevel error -y $PCM_AUDIO -c:a pcm_s16le -f s16le "$TMP/pcm.raw"
ffmpeg -hide_banner -loglevel error -y $PCM_AUDIO -c:a pcm_f32le -f f32le "$TMP/pcm_f32.raw"
ffmpeg -hide_banner -loglevel error -y $PCM_AUDIO -c:a pcm_s24le -f s24le "$TMP/pcm_s24.raw"
node ./mediabunny-fixtures.js "$TMP"
node ./mp4box-fixtures.js
# mediabunny's .mov is written as in24.mp4 directly.
for name in vp8 ipcm fpcm wvtt in24 stpp; do probe "$name"; done

node ./codec-strings.js ./*.mp4

ls -l ./*.mp4
