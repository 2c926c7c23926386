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


def stored_samples(path):
    """What the trun boxes and sample tables store, by sample offset: the durations, the
    composition offsets of the truns, and the decode time shift of each table sample's track.

    ffprobe's packet durations are its own estimate where fragments meet and at the end of a
    stream, and with negative composition offsets it shifts pts or dts; the index must give what
    the file stores, so the reference takes these from the file.
    """
    with open(path, "rb") as f:
        data = f.read()
    durations = {}
    offsets = {}
    shifts = {}
    trex = {}
    for kind, top, size in children(data, 0, len(data)):
        if kind != "moov":
            continue
        trex = trex_defaults(data, top, size)
        for trak_kind, trak, trak_size in children(data, top + 8, top + size):
            stbl = find_box(data, trak + 8, trak + trak_size, ["mdia", "minf", "stbl"]) if trak_kind == "trak" else None
            if stbl is not None:
                for offset, duration, shift in table_samples(data, *stbl):
                    durations[offset] = duration
                    shifts[offset] = shift
    for kind, moof, size in children(data, 0, len(data)):
        if kind != "moof":
            continue
        previous_end = None
        for traf_kind, traf, traf_size in children(data, moof + 8, moof + size):
            if traf_kind == "traf":
                run, previous_end = traf_samples(data, traf, traf_size, moof, previous_end, trex)
                for offset, (duration, cts) in run:
                    durations[offset] = duration
                    if cts is not None:
                        offsets[offset] = cts
    return durations, offsets, shifts


def write_streams(path, streams):
    with open(path, "w", encoding="ascii") as out:
        out.write("stream\ttrack_id\ttype\tcodec\ttimebase_num\ttimebase_den\twidth\theight\tsample_rate\tchannels\n")
        for s in streams:
            num, den = s["time_base"].split("/")
            # The format columns come last, so readers of the first six keep working; 0 where ffprobe has none.
            shape = [s.get("width", 0), s.get("height", 0), s.get("sample_rate", 0), s.get("channels", 0)]
            fields = [s["index"], int(s["id"], 16), s["codec_type"], s.get("codec_name", "unknown"), num, den] + shape
            out.write("\t".join(str(f) for f in fields) + "\n")


def stored_cts(packets, dts, offsets):
    """The composition offset of each packet: the stored one where a trun has one, checked against
    ffprobe's pts - dts, which may differ by one shift per stream and nothing else."""
    shifts = {}
    result = []
    for p, decode in zip(packets, dts):
        demuxer = p["pts"] - decode
        cts = offsets.get(int(p["pos"]), demuxer)
        shift = shifts.setdefault(p["stream_index"], demuxer - cts)
        if demuxer - cts != shift:
            raise ValueError(f"composition offset {cts} at {p['pos']} is not ffprobe's {demuxer} less {shift}")
        result.append(cts)
    return result


def write_frames(path, packets, track_ids, durations, offsets, shifts):
    # ffprobe moves a progressive track with negative composition offsets back by the most negative
    # one; the index gives the decode times as stored.
    dts = [p["dts"] + shifts.get(int(p["pos"]), 0) for p in packets]
    with open(path, "w", encoding="ascii") as out:
        out.write("stream\ttrack_id\toffset\tsize\tdts\tcts\tduration\tkey\tdemuxer_duration\n")
        for p, decode, cts in zip(packets, dts, stored_cts(packets, dts, offsets)):
            offset = int(p["pos"])
            fields = [
                p["stream_index"], track_ids[p["stream_index"]], offset, p["size"], decode, cts,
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
    write_frames(prefix + ".frames.tsv", packets, track_ids, *stored_samples(mp4))


if __name__ == "__main__":
    main()
