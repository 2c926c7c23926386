#pragma once
// The merged order of an index's frame records: every track's records in decode order, merged
// into one order by decode time in seconds, then track ID, as the frame lists' sort orders frames.
#include <cstdint>
#include <vector>

#include "framerecords.h"

namespace vexo {
namespace mp4parser {

// One track's records as the merge reads them.
struct merge_track_t {
    const frame_record_t* records = nullptr;  // its first record
    const uint32_t* order = nullptr;          // decode order as positions among them; null when in it
    uint64_t count = 0;
    uint64_t firstEntry = 0;  // the merged entry of its first record
    int64_t clockRate = 0;
    uint32_t trackId = 0;

    int64_t Dts(uint64_t i) const {
        return static_cast<int64_t>(records[order == nullptr ? i : order[i]].dts);
    }
    uint64_t Entry(uint64_t i) const { return firstEntry + (order == nullptr ? i : order[i]); }
};

// Writes the entries of all the tracks' records in the merged order to out (room for all of them),
// each track's in its decode order. With more than one part, the order is cut at frames of
// the largest track spread evenly (a binary search in the others) and the parts are merged side by
// side by up to that many workers; one part is a plain merge. Either gives the one order there is,
// as frames of two tracks never compare equal.
void MergeRecords(const std::vector<merge_track_t>& tracks, unsigned parts, uint64_t* out);

}  // namespace mp4parser
}  // namespace vexo
