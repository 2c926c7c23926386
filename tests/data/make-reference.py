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


def trex_defaults(data, moov_start, moov_size):
    """Default (duration, size) of each track ID, from the trex boxes of the moov's mvex."""
    defaults = {}
    for kind, mvex, mvex_size in children(data, moov_start + 8, moov_start + moov_size):
        if kind != "mvex":
            continue
        for trex_kind, trex, _ in children(data, mvex + 8, mvex + mvex_size):
            if trex_kind == "trex":
                defaults[u32(data, trex + 12)] = (u32(data, trex + 20), u32(data, trex + 24))
    return defaults


def tfhd_fields(data, pos, trex):
    """Flags, track ID, base data offset (or None), default duration and default size of a tfhd."""
    flags = u32(data, pos + 8) & 0xFFFFFF
    track_id = u32(data, pos + 12)
    duration, size = trex.get(track_id, (0, 0))
    field = pos + 16
    base = None
    if flags & 0x1:
        base = struct.unpack(">Q", data[field:field + 8])[0]
        field += 8
    field += 4 if flags & 0x2 else 0
    if flags & 0x8:
        duration = u32(data, field)
        field += 4
    if flags & 0x10:
        size = u32(data, field)
    return flags, base, duration, size


def trun_samples(data, pos, start, default_duration, default_size):
    """(offset, (duration, composition offset)) of every sample of a trun at pos whose data starts
    at `start`, and the end of its data. Version 1 composition offsets are signed."""
    version = data[pos + 8]
    flags = u32(data, pos + 8) & 0xFFFFFF
    count = u32(data, pos + 12)
    field = pos + 16 + (4 if flags & 0x1 else 0) + (4 if flags & 0x4 else 0)
    offset = start
    samples = []
    for _ in range(count):
        duration, size = default_duration, default_size
        if flags & 0x100:
            duration = u32(data, field)
            field += 4
        if flags & 0x200:
            size = u32(data, field)
            field += 4
        field += 4 * bool(flags & 0x400)
        cts = None
        if flags & 0x800:
            cts = struct.unpack(">i" if version == 1 else ">I", data[field:field + 4])[0]
            field += 4
        samples.append((offset, (duration, cts)))
        offset += size
    return samples, offset


def traf_samples(data, traf, traf_size, moof, previous_end, trex):
    """(offset, (duration, composition offset)) of the samples of a traf, and the end of its data.

    The data base of ISO/IEC 14496-12 8.8.7: the tfhd base-data-offset; else the moof start when
    default-base-is-moof is set or for the first traf of the moof (previous_end None); else the end
    of the previous traf's data. A trun's data offset counts from the base; a trun without one
    follows the previous trun's data.
    """
    samples = []
    base = end = None
    for kind, box, _ in children(data, traf + 8, traf + traf_size):
        if kind == "tfhd":
            flags, base, duration, size = tfhd_fields(data, box, trex)
            if base is None:
                base = moof if flags & 0x020000 or previous_end is None else previous_end
            end = base
        elif kind == "trun":
            trun_flags = u32(data, box + 8) & 0xFFFFFF
            start = base + struct.unpack(">i", data[box + 16:box + 20])[0] if trun_flags & 0x1 else end
            run, end = trun_samples(data, box, start, duration, size)
            samples += run
    return samples, end


def stored_samples(path):
    """The sample durations and composition offsets the trun boxes store, by sample offset.

    ffprobe's packet durations are its own estimate where fragments meet and at the end of a
    stream, and with negative composition offsets its pts carry a shift of its own; the index must
    give what the file stores, so the reference takes both from the file.
    """
    with open(path, "rb") as f:
        data = f.read()
    samples = {}
    trex = {}
    for kind, atom, size in children(data, 0, len(data)):
        if kind == "moov":
            trex = trex_defaults(data, atom, size)
        if kind != "moof":
            continue
        previous_end = None
        for traf_kind, traf, traf_size in children(data, atom + 8, atom + size):
            if traf_kind == "traf":
                run, previous_end = traf_samples(data, traf, traf_size, atom, previous_end, trex)
                samples.update(run)
    return samples


def write_streams(path, streams):
    with open(path, "w", encoding="ascii") as out:
        out.write("stream\ttrack_id\ttype\tcodec\ttimebase_num\ttimebase_den\n")
        for s in streams:
            num, den = s["time_base"].split("/")
            out.write(f"{s['index']}\t{int(s['id'], 16)}\t{s['codec_type']}\t{s['codec_name']}\t{num}\t{den}\n")


def stored_cts(packets, stored):
    """The composition offset of each packet: the stored one where the trun has one, checked against
    ffprobe's pts - dts, which may differ by one shift per stream and nothing else."""
    shifts = {}
    result = []
    for p in packets:
        demuxer = p["pts"] - p["dts"]
        cts = stored.get(int(p["pos"]), (None, None))[1]
        if cts is None:
            cts = demuxer
        shift = shifts.setdefault(p["stream_index"], demuxer - cts)
        if demuxer - cts != shift:
            raise ValueError(f"composition offset {cts} at {p['pos']} is not ffprobe's {demuxer} less {shift}")
        result.append(cts)
    return result


def write_frames(path, packets, track_ids, stored):
    with open(path, "w", encoding="ascii") as out:
        out.write("stream\ttrack_id\toffset\tsize\tdts\tcts\tduration\tkey\tdemuxer_duration\n")
        for p, cts in zip(packets, stored_cts(packets, stored)):
            offset = int(p["pos"])
            fields = [
                p["stream_index"], track_ids[p["stream_index"]], offset, p["size"], p["dts"], cts,
                stored.get(offset, (-1, None))[0], 1 if p["flags"].startswith("K") else 0, p.get("duration", -1)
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
    write_frames(prefix + ".frames.tsv", packets, track_ids, stored_samples(mp4))


if __name__ == "__main__":
    main()
