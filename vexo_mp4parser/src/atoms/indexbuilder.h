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

    // Room for count more frames in one block, so a known total costs one allocation: the next
    // count frames created are consecutive objects.
    void Reserve(uint64_t count);
    // A new frame, a copy of value.
    frame_t* Create(const frame_t& value) {
        if (next_ == end_) Reserve(kMinBlockFrames);
        return new (next_++) frame_t(value);
    }
    void Release();
    // Notes that count consecutive frames from first are no longer used; a block whose frames
    // are all unused is freed, unless frames are still being carved from it.
    void Drop(const frame_t* first, uint64_t count);

  private:
    struct block_t {
        void* raw;                // as allocated, for release
        frame_t* first;           // its first frame
        frame_t* used = nullptr;  // one past its last frame, once it is no longer the current block
        uint64_t dropped = 0;
    };
    void FreeUnused();

    static constexpr uint64_t kMinBlockFrames = 4096;
    std::vector<block_t> blocks_;  // the current block last
    frame_t* next_ = nullptr;
    frame_t* end_ = nullptr;
};

// Fills info from the tree: timing field positions, fragments, header and payload ranges.
ErrorCode BuildInfo(const RootAtom* root, DataSource& source, info_t& info);
// Appends the moofs from firstMoof on to info.moofs and extends the payload to the last atom read.
void AppendFragmentInfo(const RootAtom* root, size_t firstMoof, info_t& info);
// One track_t per trak, with its codec bytes copied out of the source. tracks must be empty.
ErrorCode BuildTracks(const RootAtom* root, DataSource& source, std::map<uint32_t, track_t*>& tracks);
// One track's trun in one moof, copied out of the tree by IndexFragmentRuns in a single walk,
// so that counting and building the frames read a flat table instead of chasing the moof, map,
// traf and trun pointers once more for every track.
struct fragment_run_t {
    bool present = false;  // false when the moof has no traf for the track
    uint32_t sequenceNumber = 0;
    uint32_t sampleCount = 0;
    uint32_t dataOffset = 0;
    uint64_t moofStart = 0;
    uint64_t baseMediaDecodeTime = 0;
    const trun_sample_t* samples = nullptr;
};

// For every track of tracks, by track ID, its run in each moof, in file order.
using fragment_runs_t = std::map<uint32_t, std::vector<fragment_run_t>>;

// Only the moofs from firstMoof on, for an update.
fragment_runs_t IndexFragmentRuns(const RootAtom* root, const std::map<uint32_t, track_t*>& tracks,
                                  size_t firstMoof = 0);
// Number of samples in the runs, to size the frame lists once.
uint64_t CountSamples(const std::vector<fragment_run_t>& runs);
uint64_t CountSamples(const fragment_runs_t& runs);
// Appends the track's frames from every moof to list and sets its framesCount; runs are the
// track's. inDecodeOrder tells whether the list came out in ascending dts, that is sorted.
ErrorCode BuildTrackFrames(const RootAtom* root, const std::vector<fragment_run_t>& runs, track_t* track,
                           std::vector<frame_t*>& list, FrameArena& arena, bool& inDecodeOrder,
                           bool withTables = true);
// Appends the track's frames from its run in one moof; trak is the track's AtomTRAK. Clears
// inDecodeOrder when a frame's dts is below the one before it in list.
ErrorCode AppendFragmentFrames(track_t* track, std::vector<frame_t*>& list, const AtomTRAK* trak,
                               const fragment_run_t& run, FrameArena& arena, bool& inDecodeOrder);

}  // namespace mp4parser
}  // namespace vexo
