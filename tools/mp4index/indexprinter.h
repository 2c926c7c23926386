#pragma once
// The text forms of a parsed index: a track table, a frame table and the whole index as JSON.
#include <string>

#include "mp4parser.h"

namespace mp4index {

// One TSV line per track: id, type, codec, frames, largest frame, duration in seconds, codec bytes.
std::string TrackTable(vexo::mp4parser::MP4Parser& parser);
// One TSV line per frame in the merged order.
std::string FrameTable(vexo::mp4parser::MP4Parser& parser);
// Info, tracks with codec bytes and every frame.
std::string IndexJson(vexo::mp4parser::MP4Parser& parser);

}  // namespace mp4index
