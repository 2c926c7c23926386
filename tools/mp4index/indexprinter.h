#pragma once
// The text forms of a parsed index: a track table, a frame table and the whole index as JSON.
#include <cstdint>
#include <string>

#include "mp4parser.h"

namespace mp4index {

// The tracks to print: every track, or the one that --track names.
struct TrackSelection {
    bool all = true;
    uint32_t trackId = 0;
    bool Includes(uint32_t id) const { return all || id == trackId; }
};

// One TSV line per track: id, type, codec, frames, largest frame, duration in seconds, codec bytes.
std::string TrackTable(vexo::mp4parser::MP4Parser& parser, const TrackSelection& selection);
// One TSV line per frame in the merged order, with presentation time, key flag and times in seconds.
std::string FrameTable(vexo::mp4parser::MP4Parser& parser, const TrackSelection& selection);
// The first line of FrameTable, and its lines of the frames one fragment brought (live input).
std::string FrameTableHeader();
std::string FragmentFrameRows(vexo::mp4parser::MP4Parser& parser, uint64_t fragment,
                              const TrackSelection& selection);
// Info with the value of each timing field beside its range, the selected tracks with codec bytes and
// every frame, and the name of the input.
std::string IndexJson(vexo::mp4parser::MP4Parser& parser, const TrackSelection& selection,
                      const std::string& file);

}  // namespace mp4index
