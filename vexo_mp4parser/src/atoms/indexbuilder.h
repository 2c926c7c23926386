#pragma once
// The index-building steps that read the atom tree: movie info, track records and fragment frames.
#include <cstdint>
#include <map>
#include <new>
#include <vector>

#include "atoms.h"

namespace vexo {
namespace mp4parser {

// Storage for the frames of one index. Each frame_t is still its own object, created in file
// order, but they are carved from a few large blocks instead of one heap allocation each, and
// all are freed together by Release.
class FrameArena {
  public:
    FrameArena() = default;
    ~FrameArena() { Release(); }
    FrameArena(const FrameArena&) = delete;
    FrameArena& operator=(const FrameArena&) = delete;

    // Room for count more frames in one block, so a known total costs one allocation.
    void Reserve(uint64_t count);
    // A new frame, a copy of value.
    frame_t* Create(const frame_t& value) {
        if (next_ == end_) Reserve(kMinBlockFrames);
        return new (next_++) frame_t(value);
    }
    void Release();

  private:
    static constexpr uint64_t kMinBlockFrames = 4096;
    std::vector<frame_t*> blocks_;
    frame_t* next_ = nullptr;
    frame_t* end_ = nullptr;
};

// Fills info from the tree: timing field positions, fragments, header and payload ranges.
ErrorCode BuildInfo(const RootAtom* root, DataSource& source, info_t& info);
// One track_t per trak, with its codec bytes copied out of the source. tracks must be empty.
ErrorCode BuildTracks(const RootAtom* root, DataSource& source, std::map<uint32_t, track_t*>& tracks);
// Appends the track's frames from every moof to list and sets its framesCount. inDecodeOrder
// tells whether the list came out in ascending dts, that is already sorted.
ErrorCode BuildTrackFrames(const RootAtom* root, track_t* track, std::vector<frame_t*>& list,
                           FrameArena& arena, bool& inDecodeOrder);
// Appends the track's frames from one moof; trak is the track's AtomTRAK. Clears inDecodeOrder
// when a frame's dts is below the one before it in list.
ErrorCode AppendFragmentFrames(const RootAtom* root, track_t* track, std::vector<frame_t*>& list,
                               const AtomTRAK* trak, const AtomMOOF* moof, FrameArena& arena,
                               bool& inDecodeOrder);
// Number of samples the fragments hold for the given tracks, to size the frame lists once.
uint64_t CountFragmentSamples(const RootAtom* root, const std::map<uint32_t, track_t*>& tracks);

}  // namespace mp4parser
}  // namespace vexo
