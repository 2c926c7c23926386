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


def full_box_entries(data, pos, width):
    """Version and the entries (tuples of `width` u32 words) of a sample table box at pos."""
    version = data[pos + 8]
    count = u32(data, pos + 12)
    words = struct.unpack(f">{count * width}I", data[pos + 16:pos + 16 + 4 * count * width])
    return version, [words[i:i + width] for i in range(0, len(words), width)]


def find_box(data, start, end, path):
    """(start, size) of the first box along path (a list of types) within data[start:end], or None."""
    for kind, pos, size in children(data, start, end):
        if kind == path[0]:
            return (pos, size) if len(path) == 1 else find_box(data, pos + 8, pos + size, path[1:])
    return None


def table_samples(data, stbl, stbl_size):
    """(offset, duration) of every sample the sample tables of one track list, and the decode
    time shift a demuxer applies for negative composition offsets (ctts version 1)."""
    boxes = {kind: pos for kind, pos, _ in children(data, stbl + 8, stbl + stbl_size)}
    _, stts = full_box_entries(data, boxes["stts"], 2)
    _, stsc = full_box_entries(data, boxes["stsc"], 3)
    if "co64" in boxes:
        count = u32(data, boxes["co64"] + 12)
        chunks = struct.unpack(f">{count}Q", data[boxes["co64"] + 16:boxes["co64"] + 16 + 8 * count])
    else:
        chunks = [c[0] for c in full_box_entries(data, boxes["stco"], 1)[1]]
    stsz = boxes["stsz"]
    constant, count = u32(data, stsz + 12), u32(data, stsz + 16)
    sizes = [constant] * count if constant else struct.unpack(f">{count}I", data[stsz + 20:stsz + 20 + 4 * count])
    durations = [delta for n, delta in stts for _ in range(n)]
    shift = 0
    if "ctts" in boxes:
        version, ctts = full_box_entries(data, boxes["ctts"], 2)
        if version == 1:
            offsets = [struct.unpack(">i", struct.pack(">I", o))[0] for _, o in ctts]
            shift = max(0, -min(offsets))
    sample = 0
    for r, (first, per_chunk, _) in enumerate(stsc):
        last = stsc[r + 1][0] - 1 if r + 1 < len(stsc) else len(chunks)
        for chunk in range(first - 1, last):
            offset = chunks[chunk]
            for _ in range(per_chunk):
                yield offset, durations[sample], shift
                offset += sizes[sample]
                sample += 1


def stored_durations(path):
    """The sample durations the trun boxes and sample tables store, by sample offset, and the
    decode time shift of each sample's track.

    ffprobe's packet durations are its own estimate where fragments meet and at the end of a
    stream; the index must give what the file stores, so the reference takes it from the file.
    """
    with open(path, "rb") as f:
        data = f.read()
    durations = {}
    shifts = {}
    for kind, top, size in children(data, 0, len(data)):
        if kind != "moov":
            continue
        for trak_kind, trak, trak_size in children(data, top + 8, top + size):
            stbl = find_box(data, trak + 8, trak + trak_size, ["mdia", "minf", "stbl"]) if trak_kind == "trak" else None
            if stbl is not None:
                for offset, duration, shift in table_samples(data, *stbl):
                    durations[offset] = duration
                    shifts[offset] = shift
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
    return durations, shifts


def write_streams(path, streams):
    with open(path, "w", encoding="ascii") as out:
        out.write("stream\ttrack_id\ttype\tcodec\ttimebase_num\ttimebase_den\n")
        for s in streams:
            num, den = s["time_base"].split("/")
            out.write(f"{s['index']}\t{int(s['id'], 16)}\t{s['codec_type']}\t{s['codec_name']}\t{num}\t{den}\n")


def write_frames(path, packets, track_ids, durations, shifts):
    with open(path, "w", encoding="ascii") as out:
        out.write("stream\ttrack_id\toffset\tsize\tdts\tcts\tduration\tkey\tdemuxer_duration\n")
        for p in packets:
            offset = int(p["pos"])
            # ffprobe moves a track with negative composition offsets back by the most negative
            # one; the index gives the decode times as stored.
            dts = p["dts"] + shifts.get(offset, 0)
            fields = [
                p["stream_index"], track_ids[p["stream_index"]], offset, p["size"], dts, p["pts"] - dts,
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
    durations, shifts = stored_durations(mp4)
    write_frames(prefix + ".frames.tsv", packets, track_ids, durations, shifts)


if __name__ == "__main__":
    main()
