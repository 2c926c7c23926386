#!/usr/bin/env python3
"""Prints the remote benchmark's targets from its results (file, rtt, tool, requests, bytes, seconds,
tab-separated; a "size" row per file holds its size, moov and moof bytes).
Usage: targets.py RESULTS"""
import sys

rows = {}
sizes = {}
for line in open(sys.argv[1]):
    file, rtt, tool, requests, size, seconds = line.rstrip("\n").split("\t")
    if rtt == "size":
        sizes[file] = [int(v) for v in tool.split()]
        continue
    rows[(file, rtt, tool)] = (int(requests), int(size), float(seconds))


def get(file, rtt, tool):
    return rows.get((file, rtt, tool))


def verdict(ok):
    return "met" if ok else "MISSED"


ROUND_TRIP = 0.020
print("\n# Targets")
for file in ("prog_fast.mp4", "prog_end.mp4"):
    if file not in sizes:
        continue
    moov = sizes[file][1]
    for tool, extra in (("mp4index --frames", 0), ("java Parser.open", 1)):
        for rtt in ("0ms", "20ms"):
            got = get(file, rtt, tool)
            if got is None:
                continue
            requests, read, _ = got
            ok = requests - extra <= 3 and read <= moov + 64 * 1024
            print(f"{file} {rtt} {tool}: {requests - extra} requests (<= 3), moov + {read - moov} bytes "
                  f"(<= moov + 65536): {verdict(ok)}")
for file in ("frag_mfra.mp4", "frag_sidx.mp4"):
    if file not in sizes:
        continue
    moof = sizes[file][2]
    probe = get(file, "20ms", "ffprobe -show_packets")
    for tool in ("mp4index --frames", "java Parser.open"):
        for rtt in ("0ms", "20ms"):
            got = get(file, rtt, tool)
            if got is None:
                continue
            line = f"{file} {rtt} {tool}: bytes {got[1] / moof:.2f} x the moofs (<= 2)"
            ok = got[1] <= 2 * moof
            if rtt == "20ms" and probe is not None:
                line += f", time 1/{probe[2] / got[2]:.0f} of ffprobe's (<= 1/5)"
                ok = ok and got[2] * 5 <= probe[2]
            print(f"{line}: {verdict(ok)}")
for file in ("frag_plain.mp4", "many30.mp4"):
    if file not in sizes:
        continue
    size = sizes[file][0]
    for tool in ("mp4index --frames", "java Parser.open", "mp4index (tracks)"):
        got = get(file, "0ms", tool)
        if got is None:
            continue
        share = f"{file} 0ms {tool}: {100.0 * got[1] / size:.1f} % of the file read"
        if file == "frag_plain.mp4":  # the target is of the one-hour file
            print(f"{share} (<= 10 %): {verdict(got[1] * 10 <= size)}")
        else:
            print(f"{share}, {got[1] / sizes[file][2]:.2f} x its moofs")
    curl = get(file, "20ms", "curl whole file")
    pipe = get(file, "20ms", "curl | mp4index --frames")
    for tool in ("mp4index --frames", "mp4index (tracks)"):
        got = get(file, "20ms", tool)
        boxes_only = get(file, "0ms", tool)
        alone = get(file, "local", tool)
        if got is None or boxes_only is None or curl is None or alone is None:
            continue
        # Reading only the boxes at 20 ms: the run without delay, plus a round trip a request.
        boxes = boxes_only[2] + boxes_only[0] * ROUND_TRIP
        whole = curl[2] + alone[2]
        better = min(whole, boxes)
        line = (f"{file} 20ms {tool}: {got[2]:.2f} s against {better:.2f} s, the better of reading it whole "
                f"and indexing it ({whole:.2f} s) and reading only its boxes ({boxes:.1f} s): "
                f"{got[2] / better:.2f} x (<= 1.25)")
        if tool == "mp4index --frames" and pipe is not None:
            line += f"; curl | mp4index --frames takes {pipe[2]:.2f} s"
        print(f"{line}: {verdict(got[2] <= 1.25 * better)}")
