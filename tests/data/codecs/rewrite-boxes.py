#!/usr/bin/env python3
"""Box rewrites for fixtures no Debian muxer writes, made from files real muxers wrote.

add-boxes IN OUT ENTRY HEX...
    Appends the boxes (each given whole, as hex) to the children of the first sample entry of
    code ENTRY. Only the moov changes size: for fragmented files with default-base-is-moof, whose
    data offsets count from each moof, and without an mfra, whose offsets would move.
splice A B OUT
    Two progressive one-track files of one codec (say two encodings at two picture sizes) become
    one whose stsd holds both sample entries: A's samples in one chunk described by entry 1, then
    B's in one chunk described by entry 2, as a file spliced from two recordings is.
"""
import struct
import sys

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"edts", b"dinf"}


def parse(data, start=0, end=None):
    """The boxes of data[start:end] as [type, payload-or-children] lists."""
    end = len(data) if end is None else end
    boxes = []
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            header = 16
        elif size == 0:
            size = end - pos
        body = data[pos + header:pos + size]
        boxes.append([kind, parse(data, pos + header, pos + size) if kind in CONTAINERS else body])
        pos += size
    return boxes


def serialise(boxes):
    out = b""
    for kind, body in boxes:
        payload = serialise(body) if isinstance(body, list) else body
        out += struct.pack(">I4s", 8 + len(payload), kind) + payload
    return out


def find(boxes, kind):
    return next(b for b in boxes if b[0] == kind)


def stbl_of(moov):
    trak = find(moov[1], b"trak")
    return find(find(find(trak[1], b"mdia")[1], b"minf")[1], b"stbl")


def add_boxes(source, target, entry, extra):
    boxes = parse(open(source, "rb").read())
    stsd = find(stbl_of(find(boxes, b"moov"))[1], b"stsd")
    body = stsd[1]
    pos = 8
    size, kind = struct.unpack(">I4s", body[pos:pos + 8])
    if kind != entry.encode():
        raise SystemExit("first sample entry is %r" % kind)
    grown = body[pos:pos + size] + b"".join(bytes.fromhex(h) for h in extra)
    stsd[1] = body[:pos] + struct.pack(">I", len(grown)) + grown[4:] + body[pos + size:]
    open(target, "wb").write(serialise(boxes))


def full_box(version_flags, *words):
    return struct.pack(">I", version_flags) + b"".join(struct.pack(">I", w) for w in words)


def tables(stbl):
    """Entry bytes, stts entries, sample sizes, sync samples (1-based) and sample offsets."""
    kids = {k: b for k, b in stbl[1]}
    stsd = kids[b"stsd"]
    entry = stsd[8:]
    count = struct.unpack(">I", kids[b"stts"][4:8])[0]
    stts = [struct.unpack(">II", kids[b"stts"][8 + 8 * i:16 + 8 * i]) for i in range(count)]
    stsz = kids[b"stsz"]
    fixed, n = struct.unpack(">II", stsz[4:12])
    sizes = [fixed] * n if fixed else list(struct.unpack(">%dI" % n, stsz[12:12 + 4 * n]))
    sync = None
    if b"stss" in kids:
        m = struct.unpack(">I", kids[b"stss"][4:8])[0]
        sync = list(struct.unpack(">%dI" % m, kids[b"stss"][8:8 + 4 * m]))
    chunks = struct.unpack(">I", kids[b"stco"][4:8])[0]
    offsets = struct.unpack(">%dI" % chunks, kids[b"stco"][8:8 + 4 * chunks])
    stsc_count = struct.unpack(">I", kids[b"stsc"][4:8])[0]
    stsc = [struct.unpack(">III", kids[b"stsc"][8 + 12 * i:20 + 12 * i]) for i in range(stsc_count)]
    # Every sample's offset, chunk by chunk.
    sample_offsets = []
    s = 0
    for c in range(chunks):
        per = next(p for first, p, _ in reversed(stsc) if first <= c + 1)
        pos = offsets[c]
        for _ in range(per):
            sample_offsets.append(pos)
            pos += sizes[s]
            s += 1
    return entry, stts, sizes, sync, sample_offsets


def splice(first, second, target):
    data = [open(f, "rb").read() for f in (first, second)]
    trees = [parse(d) for d in data]
    parts = [tables(stbl_of(find(t, b"moov"))) for t in trees]
    media = [b"".join(d[o:o + z] for o, z in zip(p[4], p[2])) for d, p in zip(data, parts)]
    counts = [len(p[2]) for p in parts]
    boxes = trees[0]
    moov = find(boxes, b"moov")
    trak = find(moov[1], b"trak")
    # One edit list would not fit both: the spliced track has none.
    trak[1] = [b for b in trak[1] if b[0] != b"edts"]
    stbl = stbl_of(moov)
    stts = parts[0][1] + parts[1][1]
    sync = None
    if parts[0][3] is not None or parts[1][3] is not None:
        sync = (parts[0][3] or list(range(1, counts[0] + 1))) + [
            s + counts[0] for s in (parts[1][3] or range(1, counts[1] + 1))]
    ticks = sum(c * d for c, d in stts)
    new_stbl = [
        [b"stsd", full_box(0, 2) + parts[0][0] + parts[1][0]],
        [b"stts", full_box(0, len(stts)) + b"".join(struct.pack(">II", c, d) for c, d in stts)],
        [b"stsc", full_box(0, 2, 1, counts[0], 1, 2, counts[1], 2)],
        [b"stsz", full_box(0, 0, sum(counts)) + b"".join(struct.pack(">I", z) for z in parts[0][2] + parts[1][2])],
        [b"stco", None],
    ]
    if sync is not None:
        new_stbl.append([b"stss", full_box(0, len(sync)) + b"".join(struct.pack(">I", s) for s in sync)])
    stbl[1] = new_stbl
    # The media header's duration in its timescale; the track and movie headers' in the movie's.
    mdia = find(trak[1], b"mdia")
    mdhd = find(mdia[1], b"mdhd")
    body = bytearray(mdhd[1])
    media_scale = struct.unpack(">I", body[12:16])[0]
    struct.pack_into(">I", body, 16, ticks)
    mdhd[1] = bytes(body)
    mvhd = find(moov[1], b"mvhd")
    body = bytearray(mvhd[1])
    movie_scale = struct.unpack(">I", body[12:16])[0]
    struct.pack_into(">I", body, 16, ticks * movie_scale // media_scale)
    mvhd[1] = bytes(body)
    tkhd = find(trak[1], b"tkhd")
    body = bytearray(tkhd[1])
    struct.pack_into(">I", body, 20, ticks * movie_scale // media_scale)
    tkhd[1] = bytes(body)
    head = [b for b in boxes if b[0] in (b"ftyp",)]
    # The chunk offsets follow from the moov's size, which they do not change.
    new_stbl[4][1] = full_box(0, 2, 0, 0)
    start = len(serialise(head + [moov])) + 8
    new_stbl[4][1] = full_box(0, 2, start, start + len(media[0]))
    out = serialise(head + [moov]) + serialise([[b"mdat", media[0] + media[1]]])
    open(target, "wb").write(out)


if __name__ == "__main__":
    if sys.argv[1] == "add-boxes":
        add_boxes(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
    elif sys.argv[1] == "splice":
        splice(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        raise SystemExit(__doc__)
