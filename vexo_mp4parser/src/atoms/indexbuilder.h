#pragma once
// The index-building steps that read the atom tree: movie info, track records and fragment frames.
#include <cstdint>
#include <map>
#include <new>
#include <vector>

#include "atoms.h"
#include "framerecords.h"

namespace vexo {
namespace mp4parser {

// Storage for the frames of one index. Each frame_t is still its own object, created in file
// order, but they are carved from a few large blocks instead of one heap allocation each, and
// all are freed together by Release. The blocks come from the kept-memory policy: mappings of
// their own, given back to the system or to the kept pool when freed.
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
    // Storage for count consecutive frames, not yet constructed: the caller places a frame_t in
    // each, so several threads can fill parts of it at once.
    frame_t* Take(uint64_t count) {
        Reserve(count);
        frame_t* first = next_;
        next_ += count;
        return first;
    }
    void Release();
    // Notes that count consecutive frames from first are no longer used; a block whose frames
    // are all unused is freed, unless frames are still being carved from it.
    void Drop(const frame_t* first, uint64_t count);
    // How many frames all arenas of the process were asked room for so far, for tests: an index
    // whose frames nobody asked for asks for none.
    static uint64_t FramesAskedFor();

  private:
    struct block_t {
        keptmemory::block_t storage;
        frame_t* first;           // its first frame
        frame_t* used = nullptr;  // one past its last frame, once it is no longer the current block
        uint64_t dropped = 0;
    };
    void FreeUnused();
    uint64_t HeldFrames() const;  // created and not dropped

    static constexpr uint64_t kMinBlockFrames = 4096;
    std::vector<block_t> blocks_;  // the current block last
    frame_t* next_ = nullptr;
    frame_t* end_ = nullptr;
};

// Fills info from the tree: timing field positions, fragments, header and payload ranges.
ErrorCode BuildInfo(const RootAtom* root, DataSource& source, info_t& info);
// Appends the moofs from firstMoof on to info.moofs and extends the payload to what is indexed.
void AppendFragmentInfo(const RootAtom* root, size_t firstMoof, info_t& info);
// One track_t per trak, with its codec bytes copied out of the source. tracks must be empty.
ErrorCode BuildTracks(const RootAtom* root, DataSource& source, std::map<uint32_t, track_t*>& tracks);
// Where the codec string of a track's entry waits for its first sample (codecFromSampleEntry),
// reads that sample's first bytes once its frames exist: the entry's and the track's codec
// string follow from them. A sample that does not give one leaves the entry's code.
void DescribeFromFirstSample(track_t& track, const frame_list_t& frames, DataSource& source,
                             const InputRules& rules);
// One trun of a track in one moof, copied out of the tree by IndexFragmentRuns in a single walk,
// so that counting and building the frames read a flat table instead of chasing the moof, map,
// traf and trun pointers once more for every track.
struct fragment_run_t {
    bool present = false;        // false when the moof has no traf for the track (strict rules)
    bool continuesTraf = false;  // a later trun of its traf: decode time and sample index go on
    bool hasDecodeTime = false;  // its traf has a tfdt
    bool signedCts = false;      // trun version 1
    bool uniform = false;        // see AtomTRUN::uniform
    uint32_t sequenceNumber = 0;
    uint32_t moof = 0;  // position of its moof among those indexed together
    uint32_t sampleCount = 0;
    uint32_t firstSampleIndex = 0;        // of its first sample within the traf
    uint32_t sampleDescriptionIndex = 1;  // of its traf's tfhd, or the trex default
    uint64_t dataStart = 0;               // where its first sample's data lies
    uint64_t baseMediaDecodeTime = 0;
    const trun_sample_t* samples = nullptr;
};

// For every track of tracks, by track ID, its runs in file order: each trun of each of its trafs
// (a traf without trun gives one empty run), and under strict rules an absent run for a moof
// without a traf of the track.
using fragment_runs_t = std::map<uint32_t, std::vector<fragment_run_t>>;

// Only the moofs from firstMoof on, for an update.
fragment_runs_t IndexFragmentRuns(const RootAtom* root, const std::map<uint32_t, track_t*>& tracks,
                                  size_t firstMoof = 0);
// The same into runs, whose map nodes and lists are kept where they fit: an update refills them
// without allocating.
void IndexFragmentRuns(const RootAtom* root, const std::map<uint32_t, track_t*>& tracks, size_t firstMoof,
                       fragment_runs_t& runs);
// Makes byTrack hold exactly the tracks' IDs, keeping the entries it has for them (their values
// as they were): maps refilled at every update then cost no allocation.
template <typename Value>
void KeyByTracks(std::map<uint32_t, Value>& byTrack, const std::map<uint32_t, track_t*>& tracks) {
    auto held = byTrack.begin();
    auto track = tracks.begin();
    while (held != byTrack.end() && track != tracks.end() && held->first == track->first) {
        ++held;
        ++track;
    }
    if (held == byTrack.end() && track == tracks.end()) return;
    byTrack.clear();
    for (const auto& entry : tracks) byTrack[entry.first];
}
// Frees the sample records of the truns of the moofs from firstMoof on, once their frames are
// built, with all that lies below those moofs: they are the ones read since the last release
// (RootAtom::ReleaseFragmentDetail).
void ReleaseSampleRecords(RootAtom* root, size_t firstMoof);
// Refuses an index of more frames than the input has bytes: truns without per-sample fields
// could otherwise claim millions of frames from a few bytes.
ErrorCode CheckFrameBudget(const fragment_runs_t& runs, uint64_t inputSize);
// Number of samples in the runs, to size the frame lists once.
uint64_t CountSamples(const std::vector<fragment_run_t>& runs);
uint64_t CountSamples(const fragment_runs_t& runs);
// Appends the track's frames from every moof to list and sets its framesCount; runs are the
// track's. inDecodeOrder tells whether the list came out in ascending dts, that is sorted. An
// update leaves out the moov's samples and goes on from the decode time the track reached in
// resumeDecodeTime, which it then updates.
ErrorCode BuildTrackFrames(const RootAtom* root, const std::vector<fragment_run_t>& runs, track_t* track,
                           frame_list_t& list, FrameArena& arena, bool& inDecodeOrder, bool withTables = true,
                           uint64_t* resumeDecodeTime = nullptr);
// Appends the track's frames from one run; trak is the track's AtomTRAK. Clears inDecodeOrder
// when a frame's dts is below the one before it in list. nextDecodeTime is where the track's
// previous run ended (0 before the first); a run that continues its traf or whose traf has no
// tfdt starts there, and the run leaves its own end in it.
ErrorCode AppendFragmentFrames(track_t* track, frame_list_t& list, const AtomTRAK* trak,
                               const fragment_run_t& run, FrameArena& arena, bool& inDecodeOrder,
                               uint64_t& nextDecodeTime);

// True when the first build of these runs can go to compact records: every track has its trak and
// a run in every moof, and no track's tables list samples (they are built as frames). Anything
// else takes the frame-by-frame build, which reports what is wrong.
bool FragmentsFitRecords(const RootAtom* root, const fragment_runs_t& runs,
                         const std::map<uint32_t, track_t*>& tracks, bool withTables);
// The track's frames from its runs as records, with its framesCount and maxFrameSize; as
// BuildTrackFrames, decode times go on from nextDecodeTime, which is left where they end.
void BuildTrackRecords(const RootAtom* root, const std::vector<fragment_run_t>& runs, track_t* track,
                       FrameRecords& records, uint64_t& nextDecodeTime);
// The first build's fragment frames of a track whose table frames take positions [0, position),
// appended to its records (the last track added) after them, every run present (a moof that lacks
// the track's traf is the frame-by-frame build's to name). True when they follow one another in
// decode order; the step from the tables' last frame is the caller's to check.
bool AppendFragmentRecords(const std::vector<fragment_run_t>& runs, uint64_t position, record_track_t& held,
                           FrameRecords& records, track_t* track, uint64_t& nextDecodeTime);
// True when an update's frames can go on as records: every track still has its trak in the moov,
// at the clock rate its records have. Anything else takes the frame-by-frame update, which
// reports what is wrong.
bool UpdateFitsRecords(const RootAtom* root, const std::map<uint32_t, track_t*>& tracks);
// An update's frames of the track appended to its records (within FrameRecords::BeginUpdate), its
// runs' moofs counted from fragmentBase; fails as AppendFragmentFrames does at a run without traf.
ErrorCode AppendTrackRecords(const std::vector<fragment_run_t>& runs, uint64_t fragmentBase, track_t* track,
                             FrameRecords& records, uint64_t& nextDecodeTime);

}  // namespace mp4parser
}  // namespace vexo
