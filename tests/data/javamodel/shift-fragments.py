#!/usr/bin/env python3
"""Shifts every tfdt of a fragmented MP4 and renumbers its mfhd sequence numbers, in a copy.

A box walk of its own, so that the Java rewriter's output can be checked against a second
implementation and ffprobe's reading of it.
Usage: shift-fragments.py IN.mp4 OUT.mp4 FIRST_SEQUENCE TRACK_ID:TICKS...
"""
import importlib
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
boxes = importlib.import_module("make-reference").children


def main():
    src, dst, first = sys.argv[1], sys.argv[2], int(sys.argv[3])
    shifts = {int(k): int(v) for k, v in (a.split(":") for a in sys.argv[4:])}
    data = bytearray(open(src, "rb").read())
    sequence = first
    for kind, moof, size in boxes(data, 0, len(data)):
        if kind != "moof":
            continue
        for child, pos, child_size in boxes(data, moof + 8, moof + size):
            if child == "mfhd":
                struct.pack_into(">I", data, pos + 12, sequence)
                sequence += 1
            elif child == "traf":
                track_id, tfdt = None, None
                for box, at, _ in boxes(data, pos + 8, pos + child_size):
                    if box == "tfhd":
                        track_id = struct.unpack(">I", data[at + 12:at + 16])[0]
                    elif box == "tfdt":
                        tfdt = at
                fmt = ">Q" if data[tfdt + 8] == 1 else ">I"
                old = struct.unpack_from(fmt, data, tfdt + 12)[0]
                struct.pack_into(fmt, data, tfdt + 12, old + shifts.get(track_id, 0))
    open(dst, "wb").write(data)


if __name__ == "__main__":
    main()
