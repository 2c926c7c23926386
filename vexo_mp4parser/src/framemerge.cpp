#include "framemerge.h"

#include <atomic>

#include "common/workerpool.h"

namespace vexo {
namespace mp4parser {

namespace {

// True when frame i of track a goes before frame j of track b.
bool Before(const merge_track_t& a, uint64_t i, const merge_track_t& b, uint64_t j) {
    return CompareFrameTimes(a.Dts(i), a.clockRate, a.trackId, b.Dts(j), b.clockRate, b.trackId);
}

// Merges, for each track t, its frames from at[t] to to[t] into out: the earliest first. Two
// tracks, the usual case, go without a branch on which is next, as that choice is as good as
// random.
void MergePart(const std::vector<merge_track_t>& tracks, std::vector<uint64_t> at,
               const std::vector<uint64_t>& to, uint64_t* out) {
    std::vector<size_t> live;
    for (size_t t = 0; t < tracks.size(); ++t) {
        if (at[t] < to[t]) live.push_back(t);
    }
    while (live.size() > 2) {
        size_t first = 0;
        for (size_t c = 1; c < live.size(); ++c) {
            if (Before(tracks[live[c]], at[live[c]], tracks[live[first]], at[live[first]])) first = c;
        }
        const size_t t = live[first];
        *out++ = tracks[t].Entry(at[t]++);
        if (at[t] == to[t]) live.erase(live.begin() + static_cast<ptrdiff_t>(first));
    }
    if (live.size() == 2) {
        const merge_track_t& a = tracks[live[0]];
        const merge_track_t& b = tracks[live[1]];
        uint64_t i = at[live[0]];
        uint64_t j = at[live[1]];
        const uint64_t iEnd = to[live[0]];
        const uint64_t jEnd = to[live[1]];
        while (i != iEnd && j != jEnd) {
            const bool takeB = Before(b, j, a, i);
            *out++ = takeB ? b.Entry(j) : a.Entry(i);
            j += takeB;
            i += !takeB;
        }
        at[live[0]] = i;
        at[live[1]] = j;
    }
    for (size_t t : live) {
        for (uint64_t i = at[t]; i != to[t]; ++i) *out++ = tracks[t].Entry(i);
    }
}

// Cuts the merged order into parts that threads merge side by side: at frames of the largest
// track spread evenly, each other track cut before its first frame that goes after the cut.
// Row p holds each track's first frame of part p; the last row, the tracks' counts.
std::vector<std::vector<uint64_t>> CutMergedOrder(const std::vector<merge_track_t>& tracks, size_t parts) {
    size_t largest = 0;
    for (size_t t = 1; t < tracks.size(); ++t) {
        if (tracks[t].count > tracks[largest].count) largest = t;
    }
    std::vector<std::vector<uint64_t>> cuts(1, std::vector<uint64_t>(tracks.size(), 0));
    for (size_t p = 1; p < parts; ++p) {
        const uint64_t at = tracks[largest].count * p / parts;
        std::vector<uint64_t> row(tracks.size());
        for (size_t t = 0; t < tracks.size(); ++t) {
            uint64_t low = 0;
            uint64_t high = tracks[t].count;
            while (low < high && t != largest) {
                const uint64_t middle = low + (high - low) / 2;
                if (Before(tracks[t], middle, tracks[largest], at)) {
                    low = middle + 1;
                } else {
                    high = middle;
                }
            }
            row[t] = t == largest ? at : low;
        }
        cuts.push_back(row);
    }
    std::vector<uint64_t> counts;
    for (const merge_track_t& track : tracks) counts.push_back(track.count);
    cuts.push_back(counts);
    return cuts;
}

}  // namespace

void MergeRecords(const std::vector<merge_track_t>& tracks, unsigned parts, uint64_t* out) {
    if (tracks.empty()) return;
    const std::vector<std::vector<uint64_t>> cuts = CutMergedOrder(tracks, parts == 0 ? 1 : parts);
    std::atomic<size_t> nextPart{0};
    workerpool::Run(static_cast<unsigned>(cuts.size() - 1), [&] {
        for (size_t p = nextPart++; p + 1 < cuts.size(); p = nextPart++) {
            uint64_t from = 0;
            for (uint64_t first : cuts[p]) from += first;
            MergePart(tracks, cuts[p], cuts[p + 1], out + from);
        }
    });
}

}  // namespace mp4parser
}  // namespace vexo
