# Shell functions the fixture scripts share; source it after setting DATA_DIR (this folder, as
# seen from the sourcing script's folder), TMP (a scratch folder) and INSTALL_HINT (the packages
# that hold the script's tools).
# The encoder settings are chosen so that every run gives the same bytes.

require_tools() {  # tool...: stops the script when one is missing
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "$tool is missing; install it with: apt-get install -y $INSTALL_HINT" >&2
            exit 1
        fi
    done
}

BITEXACT="-fflags +bitexact -flags +bitexact -map_metadata -1 -map_chapters -1"
# A GOP of 10 frames, no scene cuts and one thread keep the H.264 stream reproducible.
X264_GOP="keyint=10:min-keyint=10:scenecut=0"

video_src() {  # rate duration
    echo "-f lavfi -i testsrc2=size=160x120:rate=$1:duration=$2"
}

audio_src() {  # rate duration
    echo "-f lavfi -i sine=frequency=440:sample_rate=$1:duration=$2"
}

x264() {  # extra x264 params
    echo "-c:v libx264 -threads 1 -preset veryfast -pix_fmt yuv420p -x264-params $X264_GOP:$1"
}

aac() {
    echo "-c:a aac -ac 1 -b:a 32k"
}

reference() {  # name: NAME.packets.json, NAME.frames.tsv and NAME.streams.tsv beside NAME.mp4
    ffprobe -v error -ignore_editlist 1 -show_packets -of json "$1.mp4" >"$1.packets.json"
    ffprobe -v error -ignore_editlist 1 -show_streams -of json "$1.mp4" >"$TMP/$1.streams.json"
    python3 "$DATA_DIR/make-reference.py" "$1.mp4" "$1.packets.json" "$TMP/$1.streams.json" "$1"
}

encode() {  # name, then ffmpeg arguments
    name=$1
    shift
    # shellcheck disable=SC2068
    ffmpeg -hide_banner -loglevel error -y $@ $BITEXACT "$name.mp4"
    reference "$name"
}
