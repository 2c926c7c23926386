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
// True when the trak's tables list no sample and AppendTableFrames accepts them so (a fragmented
// file's empty tables, or none): its frames all come from fragments.
bool TablesListNothing(const AtomTRAK& trak);

// Appends one frame per sample of the trak's tables to list, in decode order, after checking the
// tables against each other and every sample's bytes against `inputEnd`, the end of the complete
// top-level atoms. A sample past it is "Need more data" when `mediaToCome` (a cut or growing
// file), else an inconsistent table. `endTime` is the decode
// time after the last sample, where a fragment without tfdt goes on.
ErrorCode AppendTableFrames(const AtomTRAK& trak, track_t* track, uint64_t inputEnd, bool mediaToCome,
                            frame_list_t& list, FrameArena& arena, uint64_t& endTime);

// How the frames of large tables, and the merged order of a large index held as records, are
// shared among the workers (common/workerpool.h says how many there are). The defaults suit real
// files; tests set others to build small tables and merge small indexes on several.
struct table_threads_t {
    uint64_t minSamples = 1u << 17;  // tables of fewer samples in all, and indexes of fewer
                                     // frames to merge: the calling thread only
    uint64_t taskSamples = 0;        // what a worker takes at a time, at least, in whole chunks;
                                     // 0: a third of a worker's even share, at least 32768
};
void SetTableThreads(const table_threads_t& threads);
table_threads_t GetTableThreads();
// How many indexes were built by BuildTableRecords so far, for tests.
uint64_t TableBuildsAtOnce();

// Every track's table frames at once as records (empty before), planned once and written by one
// worker or several, each track's followed by its frames of the fragments' runs (fragments, which
// may list none), in the order of the frame lists' build (the records work out the merged order when
// it is first needed); sets each track's framesCount and maxFrameSize and its endTimes entry (where
// its fragments' decode times end). False, with no record held, where the frames are better built
// one by one, which also tells what is wrong: a cut or growing file, inconsistent tables, a sample
// past the input, a moof without a track's traf.
bool BuildTableRecords(const RootAtom* root, const std::map<uint32_t, track_t*>& tracks,
                       const fragment_runs_t& fragments, FrameRecords& records,
                       std::map<uint32_t, uint64_t>& endTimes);

}  // namespace mp4parser
}  // namespace vexo
