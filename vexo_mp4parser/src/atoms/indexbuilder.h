#pragma once
// The index-building steps that read the atom tree: movie info, track records and fragment frames.
#include <cstdint>
#include <map>
#include <vector>

#include "atoms.h"

namespace vexo {
namespace mp4parser {

// Fills info from the tree: timing field positions, fragments, header and payload ranges.
ErrorCode BuildInfo(const RootAtom* root, DataSource& source, info_t& info);
// One track_t per trak, with its codec bytes copied out of the source. tracks must be empty.
ErrorCode BuildTracks(const RootAtom* root, DataSource& source, std::map<uint32_t, track_t*>& tracks);
// Appends the track's frames from every moof to list and sets its framesCount.
ErrorCode BuildTrackFrames(const RootAtom* root, track_t* track, std::vector<frame_t*>& list);
// Appends the track's frames from one moof; trak is the track's AtomTRAK.
ErrorCode AppendFragmentFrames(const RootAtom* root, track_t* track, std::vector<frame_t*>& list,
                               const AtomTRAK* trak, const AtomMOOF* moof);
// Number of samples the fragments hold for the given tracks, to size the frame lists once.
uint64_t CountFragmentSamples(const RootAtom* root, const std::map<uint32_t, track_t*>& tracks);

}  // namespace mp4parser
}  // namespace vexo
