#!/bin/sh
# Runs the Java benchmark on the synthetic one-hour file, generating it on first use.
#   run.sh MP4SYNTH FILE JAVA CLASSPATH
set -eu
synth="$1" file="$2" java="$3" classpath="$4"
if [ ! -s "$file" ]; then
  "$synth" "$file" 3600
fi
exec "$java" -Xms2g -Xmx2g -cp "$classpath" com.vexo.mediaformats.mp4.ParserBench "$file" 9
