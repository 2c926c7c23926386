#!/usr/bin/env python3
"""Writes NAME.frames.tsv and NAME.streams.tsv from ffprobe's JSON output for NAME.mp4.

The native and Java tests read these flat files so that none of them has to parse JSON.
Usage: make-reference.py NAME.mp4 NAME.packets.json NAME.streams.json OUTPUT_PREFIX
"""
import json
import struct
import sys


def children(data, start, end):
    """(type, start, size) of the atoms that tile data[start:end]; 32-bit sizes only."""
    pos = start
    while end - pos >= 8:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if size < 8 or size > end - pos:
            raise ValueError(f"bad atom size {size} at {pos}")
        yield kind.decode("latin-1"), pos, size
        pos += size


def u32(data, pos):
    return struct.unpack(">I", data[pos:pos + 4])[0]


def tfhd_defaults(data, pos, moof_start):
    """Data base, default duration and default size of a tfhd at pos.

    ffmpeg writes every default into the tfhd, so the trex defaults are not needed here.
    """
    flags = u32(data, pos + 8) & 0xFFFFFF
    field = pos + 16
    base = moof_start
    if flags & 0x1:
        base = struct.unpack(">Q", data[field:field + 8])[0]
        field += 8
    field += 4 if flags & 0x2 else 0
    duration = size = 0
    if flags & 0x8:
        duration = u32(data, field)
        field += 4
    if flags & 0x10:
        size = u32(data, field)
    return base, duration, size


def trun_samples(data, pos, tfhd):
    """(offset, duration) of every sample of a trun at pos."""
    base, default_duration, default_size = tfhd
    flags = u32(data, pos + 8) & 0xFFFFFF
    count = u32(data, pos + 12)
    offset = base + struct.unpack(">i", data[pos + 16:pos + 20])[0]
    field = pos + 20 + (4 if flags & 0x4 else 0)
    for _ in range(count):
        duration, size = default_duration, default_size
        if flags & 0x100:
            duration = u32(data, field)
            field += 4
        if flags & 0x200:
            size = u32(data, field)
            field += 4
        field += 4 * bool(flags & 0x400) + 4 * bool(flags & 0x800)
        yield offset, duration
        offset += size


def stored_durations(path):
    """The sample durations the trun boxes store, by sample offset.

    ffprobe's packet durations are its own estimate where fragments meet and at the end of a
    stream; the index must give what the file stores, so the reference takes it from the file.
    """
    with open(path, "rb") as f:
        data = f.read()
    durations = {}
    for kind, moof, size in children(data, 0, len(data)):
        if kind != "moof":
            continue
        for traf_kind, traf, traf_size in children(data, moof + 8, moof + size):
            if traf_kind != "traf":
                continue
            tfhd = (moof, 0, 0)
            for box_kind, box, _ in children(data, traf + 8, traf + traf_size):
                if box_kind == "tfhd":
                    tfhd = tfhd_defaults(data, box, moof)
                elif box_kind == "trun":
                    durations.update(trun_samples(data, box, tfhd))
    return durations


def write_streams(path, streams):
    with open(path, "w", encoding="ascii") as out:
        out.write("stream\ttrack_id\ttype\tcodec\ttimebase_num\ttimebase_den\n")
        for s in streams:
            num, den = s["time_base"].split("/")
            out.write(f"{s['index']}\t{int(s['id'], 16)}\t{s['codec_type']}\t{s['codec_name']}\t{num}\t{den}\n")


def write_frames(path, packets, track_ids, durations):
    with open(path, "w", encoding="ascii") as out:
        out.write("stream\ttrack_id\toffset\tsize\tdts\tcts\tduration\tkey\tdemuxer_duration\n")
        for p in packets:
            offset = int(p["pos"])
            fields = [
                p["stream_index"], track_ids[p["stream_index"]], offset, p["size"], p["dts"], p["pts"] - p["dts"],
                durations.get(offset, -1), 1 if p["flags"].startswith("K") else 0, p.get("duration", -1)
            ]
            out.write("\t".join(str(f) for f in fields) + "\n")


def main():
    mp4, packets_json, streams_json, prefix = sys.argv[1:5]
    with open(packets_json, encoding="utf-8") as f:
        packets = json.load(f)["packets"]
    with open(streams_json, encoding="utf-8") as f:
        streams = json.load(f)["streams"]
    write_streams(prefix + ".streams.tsv", streams)
    # ffprobe reports the MP4 track ID as the stream "id", in hex ("0x1").
    track_ids = {s["index"]: int(s["id"], 16) for s in streams}
    durations = stored_durations(mp4)
    write_frames(prefix + ".frames.tsv", packets, track_ids, durations)


if __name__ == "__main__":
    main()
