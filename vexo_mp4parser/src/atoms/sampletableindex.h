#pragma once
// The frames of a track's sample tables (a progressive file, or the part of a fragmented one
// that the moov lists before its first fragment).
#include <cstdint>
#include <map>
#include <vector>

#include "indexbuilder.h"

namespace vexo {
namespace mp4parser {

// The samples the track's tables list (its stsz count), to size the frame lists once.
uint64_t CountTableSamples(const AtomTRAK& trak);
uint64_t CountTableSamples(const RootAtom* root, const std::map<uint32_t, track_t*>& tracks);

// Appends one frame per sample of the trak's tables to list, in decode order, after checking the
// tables against each other and every sample's bytes against `inputEnd`, the end of the complete
// top-level atoms. A sample past it is "Need more data" when `mediaToCome` (a cut or growing
// file), else an inconsistent table. `endTime` is the decode
// time after the last sample, where a fragment without tfdt goes on.
ErrorCode AppendTableFrames(const AtomTRAK& trak, track_t* track, uint64_t inputEnd, bool mediaToCome,
                            std::vector<frame_t*>& list, FrameArena& arena, uint64_t& endTime);

}  // namespace mp4parser
}  // namespace vexo
