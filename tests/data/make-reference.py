#!/usr/bin/env python3
"""Writes NAME.frames.tsv and NAME.streams.tsv from ffprobe's JSON output for NAME.mp4.

The native and Java tests read these flat files so that none of them has to parse JSON.
Usage: make-reference.py NAME.packets.json NAME.streams.json OUTPUT_PREFIX
"""
import json
import sys


def track_ids(streams):
    # ffprobe reports the MP4 track ID as the stream "id", in hex ("0x1").
    return {s["index"]: int(s["id"], 16) for s in streams}


def write_streams(path, streams):
    with open(path, "w", encoding="ascii") as out:
        out.write("stream\ttrack_id\ttype\tcodec\ttimebase_num\ttimebase_den\n")
        for s in streams:
            num, den = s["time_base"].split("/")
            out.write(f"{s['index']}\t{int(s['id'], 16)}\t{s['codec_type']}\t{s['codec_name']}\t{num}\t{den}\n")


def fill_missing_durations(packets):
    # ffprobe prints no duration for the AAC encoder's priming packet although the trun stores
    # one; the distance to the stream's next decode time is what the file holds.
    next_dts = {}
    for p in reversed(packets):
        if "duration" not in p:
            p["duration"] = next_dts[p["stream_index"]] - p["dts"]
        next_dts[p["stream_index"]] = p["dts"]


def write_frames(path, packets, ids):
    fill_missing_durations(packets)
    with open(path, "w", encoding="ascii") as out:
        out.write("stream\ttrack_id\toffset\tsize\tdts\tcts\tduration\tkey\n")
        for p in packets:
            cts = p["pts"] - p["dts"]
            key = 1 if p["flags"].startswith("K") else 0
            fields = [p["stream_index"], ids[p["stream_index"]], p["pos"], p["size"], p["dts"], cts,
                      p["duration"], key]
            out.write("\t".join(str(f) for f in fields) + "\n")


def main():
    packets_json, streams_json, prefix = sys.argv[1:4]
    with open(packets_json, encoding="utf-8") as f:
        packets = json.load(f)["packets"]
    with open(streams_json, encoding="utf-8") as f:
        streams = json.load(f)["streams"]
    write_streams(prefix + ".streams.tsv", streams)
    write_frames(prefix + ".frames.tsv", packets, track_ids(streams))


if __name__ == "__main__":
    main()
