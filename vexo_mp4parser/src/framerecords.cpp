/*
 * Keeps a parser's frames as compact records, with the fields that neighbouring frames share held
 * once per run, and expands them to frame_t objects only when frames are copied out or built. A
 * frame is named by its position in its track; the merged order names it by a 64-bit entry, track
 * index in the high half and position in the low. Tracks are first filled one after another into a
 * shared storage, then Detach gives each its own so they can grow and shrink separately. An update
 * runs BeginUpdate, then ExtendTrack and EndAppend per track, then PlaceNew to keep the frames or
 * TakeBack to undo them.
 */
#include "framerecords.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "atoms/indexbuilder.h"
#include "atoms/sampletableindex.h"
#include "common/hugepages.h"
#include "common/workerpool.h"
#include "framemerge.h"
#include "frameorder.h"

namespace vexo {
namespace mp4parser {

namespace {

// The merged order's records as 32-bit positions.
constexpr uint64_t kMaxRecords = UINT32_MAX;

std::atomic<bool> recordsOn{true};

}  // namespace

// Capacity only grows: a smaller request returns at once. The byte count passed along covers just
// the size_ records written so far, and data_ must be read afresh after a call, as the block may
// have moved.
void RecordStorage::reserve(uint64_t capacity) {
    if (capacity <= capacity_) return;
    // From the kept-memory policy: on a huge-page boundary and advised to use them when large, and
    // given back to the system or the kept pool when freed. Growing moves the pages written so far.
    const keptmemory::block_t block =
        keptmemory::Grow(block_, size_ * sizeof(frame_record_t), capacity * sizeof(frame_record_t));
    if (block.start == nullptr) throw std::bad_alloc();
    block_ = block;
    data_ = static_cast<frame_record_t*>(block.start);
    capacity_ = capacity;
}

// Resets the block so that a second call finds nothing to release. The pointer, size and capacity
// are left as they were; Free clears those too, so that the storage can be filled again.
void RecordStorage::Release() {
    keptmemory::Release(block_);
    block_ = keptmemory::block_t();
}

void RecordStorage::Free() {
    Release();
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

// Relaxed order is enough here, as the flag stands alone and publishes no other data.
void SetFrameRecords(bool on) {
    recordsOn.store(on, std::memory_order_relaxed);
}

bool FrameRecordsOn() {
    return recordsOn.load(std::memory_order_relaxed);
}

// Swapping with empty containers gives their memory back, which clear() would keep. The append
// target returns to the shared storage because it may point into a track's own storage, which goes
// with tracks_.
void FrameRecords::Clear() {
    records_.Free();
    target_ = &records_;
    std::vector<record_track_t>().swap(tracks_);
    decltype(merged_)().swap(merged_);
    std::vector<append_step_t>().swap(steps_);
    decltype(scratch_)().swap(scratch_);
    std::vector<std::vector<entry_t>>().swap(spans_);
}

// Refuses more records than a 32-bit position can name, before touching the storage.
bool FrameRecords::Reserve(uint64_t total) {
    if (total > kMaxRecords) return false;
    // Only reserved: the pages are touched where records are written.
    records_.reserve(total);
    return true;
}

// Starts a track where the shared storage ends now; whatever is appended until EndTrack belongs to
// it. Tracks must be added in ascending ID, as FindTrack and ExtendTrack search them by halves.
// The reference holds only until the next AddTrack, which may move the vector.
record_track_t& FrameRecords::AddTrack(uint32_t trackId, uint32_t trackType, int64_t clockRate) {
    tracks_.emplace_back();
    record_track_t& track = tracks_.back();
    track.trackId = trackId;
    track.trackType = trackType;
    track.clockRate = clockRate;
    track.first = records_.size();
    return track;
}

void FrameRecords::EndTrack(bool inDecodeOrder) {
    record_track_t& track = tracks_.back();
    // The storage's growth since AddTrack: with 100 records then and 350 now, the track has 250.
    track.count = records_.size() - track.first;
    // An order is stored only for a track that needs one. Everywhere below, an empty order means
    // that the positions from the head on are already in decode order.
    if (!inDecodeOrder) SortTrack(tracks_.size() - 1);
}

void FrameRecords::SortTrack(size_t k) {
    record_track_t& track = tracks_[k];
    // The same unstable sort under the same order as the frame lists' sort, over positions instead
    // of pointers: the frames come out in the same order, ties included.
    track.order.resize(track.count);
    // Positions count from the track's first record, not from the start of the shared storage, so
    // they stay true when Detach moves the records.
    for (uint64_t i = 0; i < track.count; ++i) track.order[i] = static_cast<uint32_t>(i);
    std::sort(track.order.begin(), track.order.end(),
              PositionOrder{records_.data() + track.first, track.clockRate, track.trackId});
}

// Builds the merged order once; later calls return at once while it has entries. Code that adds or
// drops frames afterwards must therefore update merged_ itself, as PlaceNew and DropBefore do.
void FrameRecords::Merge() {
    uint64_t total = 0;
    for (const record_track_t& track : tracks_) total += track.count;
    if (!merged_.empty() || total == 0) return;
    std::vector<merge_track_t> tracks;
    for (size_t k = 0; k < tracks_.size(); ++k) {
        const record_track_t& track = tracks_[k];
        merge_track_t merging;
        // Positions from the storage's start when in a decode order of their own, else from the head.
        const frame_record_t* start = track.own ? track.own->data() : records_.data() + track.first;
        // Without an order the merge counts from 0 at the head, so both the record pointer and the
        // first entry skip the dropped records: with a head of 10, its frame 0 is position 10. A
        // stored order already holds full positions, and skipping there would count the head
        // twice.
        const uint64_t skipped = track.order.empty() ? track.head : 0;
        merging.records = start + skipped;
        merging.order = track.order.empty() ? nullptr : track.order.data();
        merging.count = track.count;
        // Track index 2 with a head of 10 starts at entry 0x20000000A.
        merging.firstEntry = (static_cast<uint64_t>(k) << 32) + skipped;
        merging.clockRate = track.clockRate;
        merging.trackId = track.trackId;
        tracks.push_back(merging);
    }
    merged_.resize(total);
    // A large index is merged in parts side by side, by as many workers as build large tables.
    const unsigned parts = total < GetTableThreads().minSamples ? 1 : workerpool::Threads();
    MergeRecords(tracks, parts, merged_.data());
}

// Finds the run holding a position by binary search. The position must belong to the track, since
// without a run starting at or before it the step back would leave the vector. With runs starting
// at 0 (5 frames), 5 (none) and 5 (3 frames), position 5 gives the third.
const record_run_t& FrameRecords::RunOf(const record_track_t& track, uint64_t position) const {
    // The last run that starts at or before position; an empty run there comes before the one
    // holding the frame.
    auto after = std::upper_bound(track.runs.begin(), track.runs.end(), position,
                                  [](uint64_t at, const record_run_t& run) { return at < run.first; });
    return *(after - 1);
}

// Joins what is stored per frame with what its run and track hold for many, so the run passed must
// be the one that holds the position.
frame_t FrameRecords::Frame(const record_track_t& track, const record_run_t& run, uint64_t position) const {
    const frame_record_t& record = RecordAt(track, position);
    frame_t frame;
    frame.trackId = track.trackId;
    frame.trackType = track.trackType;
    frame.data = bounds_t(record.offset, record.size);
    frame.dts = static_cast<int64_t>(record.dts);
    // The run decides how the stored bits are read: as signed, 0xFFFFFFFE is -2.
    frame.cts = run.signedCts ? static_cast<int64_t>(static_cast<int32_t>(record.cts))
                              : static_cast<int64_t>(record.cts);
    frame.clockRate = track.clockRate;
    frame.flags = record.flags;
    frame.logicalDuration = record.duration;
    frame.sequenceNumber = run.sequenceNumber;
    frame.sampleDescriptionIndex = run.sampleDescriptionIndex;
    // Sample indexes count up within a run: position 103 in a run that starts at 100 with sample
    // index 1 gives 4.
    frame.sampleIndex = run.firstSampleIndex + static_cast<uint32_t>(position - run.first);
    return frame;
}

// Copies up to count frames, from index `from` of the merged order (null trackId) or of one
// track's decode order, and returns how many were written. A start at or past the end, or an
// unknown track, gives 0. The first merged copy may have to build the merged order.
uint64_t FrameRecords::Copy(const uint32_t* trackId, uint64_t from, uint64_t count, frame_t* out) {
    if (trackId == nullptr) {
        Merge();
        if (from >= merged_.size()) return 0;
        // The start is known to be inside the list, so the subtraction cannot wrap, and a huge
        // count is cut without computing from + count.
        count = std::min<uint64_t>(count, merged_.size() - from);
        for (uint64_t i = 0; i < count; ++i) {
            const entry_t entry = merged_[from + i];
            const record_track_t& track = tracks_[entry >> 32];
            const uint64_t position = entry & UINT32_MAX;
            out[i] = Frame(track, RunOf(track, position), position);
        }
        return count;
    }
    const record_track_t* found = FindTrack(*trackId);
    if (found == nullptr || from >= found->count) return 0;
    const record_track_t& track = *found;
    count = std::min<uint64_t>(count, track.count - from);
    // Positions jump about in a stored order, so each frame looks up its run anew.
    if (!track.order.empty()) {
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t position = track.order[from + i];
            out[i] = Frame(track, RunOf(track, position), position);
        }
        return count;
    }
    // In decode order the list is the positions from the head on.
    CopyPositions(track, track.head + from, count, out);
    return count;
}

// Relies on tracks_ being in ascending ID; null when the ID is absent.
const record_track_t* FrameRecords::FindTrack(uint32_t trackId) const {
    auto found =
        std::lower_bound(tracks_.begin(), tracks_.end(), trackId,
                         [](const record_track_t& track, uint32_t id) { return track.trackId < id; });
    return found == tracks_.end() || found->trackId != trackId ? nullptr : &*found;
}

// Looks up the run once and then walks forward, which is cheaper than a search per frame. The
// whole range must lie within the track's runs, as the walk does not check for their end.
void FrameRecords::CopyPositions(const record_track_t& track, uint64_t first, uint64_t count,
                                 frame_t* out) const {
    // With nothing to copy there may be no run at `first`, so RunOf must not be asked.
    if (count == 0) return;
    // Consecutive positions: the runs follow one another.
    const record_run_t* run = &RunOf(track, first);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t position = first + i;
        while (position >= run->first + run->count) ++run;
        out[i] = Frame(track, *run, position);
    }
}

namespace {

// The runs of fragments before fragment, after those of tables (which lead): true, then false.
auto RunBefore(uint64_t fragment) {
    return [fragment](const record_run_t& run) { return run.moof == kNoMoof || run.moof < fragment; };
}

}  // namespace

// When the track has nothing in the fragment, this gives a run of a later fragment or the end, so
// callers test both before using it.
std::vector<record_run_t>::const_iterator FrameRecords::FirstRunOf(const record_track_t& track,
                                                                   uint64_t fragment) const {
    return std::partition_point(track.runs.begin(), track.runs.end(), RunBefore(fragment));
}

// Adds to what counts already holds, and makes no entry for a track without a run in the fragment.
void FrameRecords::CountFragment(uint64_t fragment, std::map<uint32_t, uint64_t>& counts) const {
    for (const record_track_t& track : tracks_) {
        for (auto run = FirstRunOf(track, fragment); run != track.runs.end() && run->moof == fragment; ++run)
            counts[track.trackId] += run->count;
    }
}

// Here `from` counts frames of the one fragment in stored order, not in decode order, and the
// result is the number written.
uint64_t FrameRecords::CopyFragment(uint64_t fragment, uint32_t trackId, uint64_t from, uint64_t count,
                                    frame_t* out) const {
    const record_track_t* track = FindTrack(trackId);
    if (track == nullptr) return 0;
    // A fragment's runs of a track are consecutive positions, as its frame_t objects are.
    const auto first = FirstRunOf(*track, fragment);
    // A track can have several runs in one fragment, so their sizes are summed before the range is
    // clamped.
    uint64_t held = 0;
    for (auto run = first; run != track->runs.end() && run->moof == fragment; ++run) held += run->count;
    if (from >= held) return 0;
    count = std::min<uint64_t>(count, held - from);
    CopyPositions(*track, first->first + from, count, out);
    return count;
}

// Turns all records into frame_t objects and fills the track lists, the merged list and the
// fragments' frame ranges with pointers to them. A position becomes a pointer by its distance from
// the head, which works only because the arena hands out consecutive objects after Reserve. The
// records are dropped at the end, so the object is empty afterwards.
void FrameRecords::Build(FrameArena& arena, std::map<uint32_t, frame_list_t>& lists, frame_list_t& merged,
                         std::deque<fragment_t>& fragments, uint64_t firstFragment) {
    Merge();
    uint64_t total = 0;
    for (const record_track_t& track : tracks_) total += track.count;
    // One block: the frames are consecutive objects, each track's from its head on, run by run.
    arena.Reserve(total);
    std::vector<frame_t*> bases;  // each track's frame at its head
    bases.reserve(tracks_.size());
    for (const record_track_t& track : tracks_) {
        frame_t* base = nullptr;
        for (const record_run_t& run : track.runs) {
            for (uint64_t position = run.first; position < run.first + run.count; ++position) {
                frame_t* created = arena.Create(Frame(track, run, position));
                if (base == nullptr) base = created;
            }
        }
        // Stays null for a track without frames; its list is then empty and nothing is computed
        // from the pointer.
        bases.push_back(base);
    }
    for (size_t k = 0; k < tracks_.size(); ++k) {
        const record_track_t& track = tracks_[k];
        frame_list_t& list = lists[track.trackId];
        list.clear();
        list.reserve(track.count);
        frame_t* const base = bases[k];
        // With a head of 10, position 13 is the fourth object after the base, base + 3.
        for (uint64_t i = 0; i < track.count; ++i) list.push_back(base + (PositionAt(track, i) - track.head));
        for (const record_run_t& run : track.runs) {
            if (run.moof == kNoMoof) continue;
            // Fragment numbers keep counting while the deque starts at firstFragment: number 12
            // with a first of 10 is element 2.
            fragment_frames_t& frames = fragments[run.moof - firstFragment].frames[track.trackId];
            // The first run with frames sets the start, and later runs of the fragment only
            // lengthen the range, as their objects follow directly.
            if (frames.count == 0 && run.count != 0) frames.first = base + (run.first - track.head);
            frames.count += run.count;
        }
    }
    merged.clear();
    merged.reserve(merged_.size());
    for (entry_t entry : merged_) {
        const record_track_t& track = tracks_[entry >> 32];
        merged.push_back(bases[entry >> 32] + ((entry & UINT32_MAX) - track.head));
    }
    Clear();
}

// Moves each track's records from the shared storage to one of its own, so that one track can grow
// without shifting the others. Positions are relative to the track, so its runs, order and merged
// entries stay valid. Tracks that already have their own are passed over, which makes repeated
// calls harmless.
void FrameRecords::Detach() {
    for (record_track_t& track : tracks_) {
        if (track.own) continue;
        track.own.reset(new RecordStorage());
        track.own->Grow(track.count);
        for (uint64_t p = 0; p < track.count; ++p) track.own->push_back(records_[track.first + p]);
        track.first = 0;
    }
    records_.Free();
}

// Prepares an append of the given number of frames per track ID, and notes each track's state for
// EndAppend, PlaceNew and TakeBack. IDs without a track are ignored. All limits are checked before
// anything changes, so false leaves the records as they were.
bool FrameRecords::BeginUpdate(const std::map<uint32_t, uint64_t>& added) {
    for (const record_track_t& track : tracks_) {
        auto found = added.find(track.trackId);
        // The size includes a dropped head, because new positions follow the storage's end. With
        // 4294967000 positions used, 295 more fit and 296 are refused.
        const uint64_t size = track.own ? track.own->size() : track.count;
        if (found != added.end() && found->second > kMaxRecords - size) return false;
    }
    // Both steps must come before any append: the new records go to the tracks' own storages, and
    // PlaceNew merges only new frames into merged_, so the old ones must be there already.
    Detach();
    // The merged order is what an update's place in it is told from.
    Merge();
    steps_.assign(tracks_.size(), append_step_t());
    for (size_t k = 0; k < tracks_.size(); ++k) {
        record_track_t& track = tracks_[k];
        append_step_t& step = steps_[k];
        step.count = track.count;
        step.size = track.own->size();
        step.runs = track.runs.size();
        auto found = added.find(track.trackId);
        if (found != added.end()) track.own->Grow(step.size + found->second);
    }
    return true;
}

// Directs appends to one track's own storage until EndAppend, and reports where its next record
// goes. The track must exist: the search result is used without a check for the end.
record_track_t& FrameRecords::ExtendTrack(uint32_t trackId, int64_t& lastDts, uint64_t& position) {
    auto found =
        std::lower_bound(tracks_.begin(), tracks_.end(), trackId,
                         [](const record_track_t& track, uint32_t id) { return track.trackId < id; });
    extended_ = static_cast<size_t>(found - tracks_.begin());
    record_track_t& track = *found;
    target_ = track.own.get();
    position = target_->size();
    // The last frame in decode order, which need not be the last stored. An empty track gives the
    // lowest value, so that no first frame counts as out of order.
    lastDts = track.count == 0
                  ? INT64_MIN
                  : static_cast<int64_t>(RecordAt(track, PositionAt(track, track.count - 1)).dts);
    return track;
}

void FrameRecords::EndAppend(bool inDecodeOrder) {
    record_track_t& track = tracks_[extended_];
    const append_step_t& step = steps_[extended_];
    // Counted from the noted state, not from the current count: 900 frames in a storage of 1000
    // (100 dropped at its head) that grew to 1030 make 930.
    track.count = step.count + (track.own->size() - step.size);
    steps_[extended_].inDecodeOrder = inDecodeOrder;
    target_ = &records_;
}

// Undoes the appends since BeginUpdate by cutting records and runs back to their noted lengths.
// The orders need no repair, as only PlaceNew changes them; once that has run, steps_ is empty and
// this takes nothing back.
void FrameRecords::TakeBack() {
    for (size_t k = 0; k < tracks_.size() && k < steps_.size(); ++k) {
        record_track_t& track = tracks_[k];
        const append_step_t& step = steps_[k];
        track.own->Truncate(step.size);
        track.runs.resize(step.runs);
        track.count = step.count;
    }
    steps_.clear();
    target_ = &records_;
}

// Places the appended frames in each track's decode order and in the merged order, and reports in
// update where each of them first changed, so that a reader can keep what comes before.
void FrameRecords::PlaceNew(update_t& update) {
    std::vector<frame_span_of<entry_t>>& spans = spanRanges_;
    spans.clear();
    // Sized before the loop because spans holds pointers into these vectors. It never shrinks
    // here, so their storage serves the next update.
    if (spans_.size() < tracks_.size()) spans_.resize(tracks_.size());
    // What the merged order compares, a load away from each entry.
    keys_.clear();
    for (const record_track_t& track : tracks_)
        keys_.push_back({track.own->data(), track.clockRate, track.trackId});
    for (size_t k = 0; k < tracks_.size(); ++k) {
        record_track_t& track = tracks_[k];
        const append_step_t& step = steps_[k];
        const uint64_t added = track.count - step.count;
        update_track_t& change = update.tracks[track.trackId];
        // Right for frames that simply follow; sorting new frames in below may move it to an
        // earlier index.
        change.from = step.count;
        change.count = added;
        update.framesAdded += added;
        std::vector<entry_t>& span = spans_[k];
        span.clear();
        const entry_t tag = static_cast<entry_t>(k) << 32;
        if (step.inDecodeOrder) {
            // Behind the last frame in decode order: appended as they are.
            for (uint64_t p = step.size; p < track.own->size(); ++p) {
                // Only a track already out of order keeps a list to extend; for the others the new
                // positions are implied.
                if (!track.order.empty()) track.order.push_back(static_cast<uint32_t>(p));
                span.push_back(tag | p);
            }
        } else {
            // The first out-of-order append ends the implied order, so it has to be written out: a
            // head of 10 and 3 old frames give 10, 11, 12.
            if (track.order.empty()) {
                track.order.reserve(track.count);
                for (uint64_t i = 0; i < step.count; ++i)
                    track.order.push_back(static_cast<uint32_t>(track.head + i));
            }
            for (uint64_t p = step.size; p < track.own->size(); ++p)
                track.order.push_back(static_cast<uint32_t>(p));
            const PositionOrder less{track.own->data(), track.clockRate, track.trackId};
            // The new frames sorted on their own for the merged order, then sorted into the track's.
            std::vector<uint32_t> sorted(track.order.begin() + step.count, track.order.end());
            // This copy is sorted from the same sequence as the tail that SortInNew sorts next, so
            // ties fall the same way in the track's and the merged order.
            std::sort(sorted.begin(), sorted.end(), less);
            for (uint32_t p : sorted) span.push_back(tag | p);
            std::vector<uint32_t> scratch;
            // With old times 0, 10, 20, 30 and new ones 15 and 40, the list changes from index 2,
            // where 15 now stands.
            change.from = SortInNew(track.order, step.count, scratch, less);
        }
        spans.emplace_back(span.data(), span.data() + span.size());
    }
    const PositionOrder* keys = keys_.data();
    auto less = [keys](entry_t a, entry_t b) {
        // The high half of an entry picks the track's key, the low half the record within its
        // storage.
        const PositionOrder& x = keys[a >> 32];
        const PositionOrder& y = keys[b >> 32];
        return CompareFrameTimes(static_cast<int64_t>(x.records[a & UINT32_MAX].dts), x.rate, x.id,
                                 static_cast<int64_t>(y.records[b & UINT32_MAX].dts), y.rate, y.id);
    };
    update.allFramesFrom = MergeNew<entry_t>(spans, merged_, scratch_, less);
    steps_.clear();
    TrimScratch();
}

// Drops the frames of fragments numbered below `fragment` and keeps those from tables. Runs,
// orders and merged entries are all brought into line, and removed gets the number lost for each
// track that lost frames. A merged order not built yet stays empty, for Merge to build from what
// is left.
void FrameRecords::DropBefore(uint64_t fragment, std::map<uint32_t, uint64_t>& removed) {
    Detach();
    // Each track loses positions [from, cut); those after move up by `shifts` (by none when the
    // dropped ones lead: the head moves past them instead).
    std::vector<uint64_t> froms(tracks_.size());
    std::vector<uint64_t> cuts(tracks_.size());
    std::vector<uint64_t> shifts(tracks_.size(), 0);
    for (size_t k = 0; k < tracks_.size(); ++k) {
        record_track_t& track = tracks_[k];
        // The runs are in fragment order after those of tables: the dropped ones follow the tables',
        // and their frames are the positions after the tables' frames.
        auto dropped = std::partition_point(track.runs.begin(), track.runs.end(),
                                            [](const record_run_t& run) { return run.moof == kNoMoof; });
        auto kept = std::partition_point(dropped, track.runs.end(), RunBefore(fragment));
        const size_t tableRuns = static_cast<size_t>(dropped - track.runs.begin());
        // With table frames at 0 to 99, dropped ones at 100 to 149 and kept ones from 150, from is
        // 100, cut is 150 and position 160 becomes 110.
        const uint64_t from = tableRuns == 0 ? track.head : (dropped - 1)->first + (dropped - 1)->count;
        const uint64_t cut = kept == track.runs.end() ? track.own->size() : kept->first;
        // Comes after from and cut are read, as erasing invalidates both iterators; the table runs
        // are remembered by number for the same reason.
        track.runs.erase(dropped, kept);
        const uint64_t lost = cut - from;
        froms[k] = tableRuns == 0 ? 0 : from;
        cuts[k] = cut;
        if (lost == 0) continue;
        removed[track.trackId] = lost;
        track.count -= lost;
        // Nothing stays ahead of the dropped frames, so moving the head is enough: no record is
        // copied and the kept positions remain valid.
        if (from == track.head) {
            track.head = cut;
            if (!track.order.empty()) {
                track.order.erase(std::remove_if(track.order.begin(), track.order.end(),
                                                 [cut](uint32_t p) { return p < cut; }),
                                  track.order.end());
            }
            continue;
        }
        // Table frames stay ahead: the fragments' frames after the dropped ones move up to them.
        frame_record_t* data = track.own->data();
        const uint64_t size = track.own->size();
        // The two ranges overlap when more is kept than dropped, which memcpy would not allow.
        std::memmove(data + from, data + cut, (size - cut) * sizeof(frame_record_t));
        track.own->Truncate(size - lost);
        // The erase left the kept runs directly behind the table runs, so these are exactly the
        // ones whose frames moved.
        for (auto run = track.runs.begin() + tableRuns; run != track.runs.end(); ++run) run->first -= lost;
        shifts[k] = lost;
        if (!track.order.empty()) {
            track.order.erase(std::remove_if(track.order.begin(), track.order.end(),
                                             [from, cut](uint32_t p) { return p >= from && p < cut; }),
                              track.order.end());
            // Runs after the dropped positions are gone, as both steps compare against cut in the
            // old numbering.
            for (uint32_t& p : track.order) {
                if (p >= cut) p -= static_cast<uint32_t>(lost);
            }
        }
    }
    // Removal keeps the remaining entries in order, so no new merge is needed. It must precede the
    // shift below, after which a moved position could fall into the dropped range.
    merged_.erase(std::remove_if(merged_.begin(), merged_.end(),
                                 [&](entry_t entry) {
                                     const uint64_t p = entry & UINT32_MAX;
                                     return p >= froms[entry >> 32] && p < cuts[entry >> 32];
                                 }),
                  merged_.end());
    for (entry_t& entry : merged_) {
        // The position is at least as large as the shift, so the subtraction never borrows from
        // the track index above it.
        if ((entry & UINT32_MAX) >= cuts[entry >> 32]) entry -= shifts[entry >> 32];
    }
    Compact();
}

void FrameRecords::Compact() {
    // A storage goes once its dropped head is at least as long as what it holds: each frame is
    // moved at most once for each time it is written, and a window keeps about twice its frames.
    constexpr uint64_t kSmallest = 4096;
    std::vector<uint64_t> shifts(tracks_.size(), 0);
    bool any = false;
    for (size_t k = 0; k < tracks_.size(); ++k) {
        record_track_t& track = tracks_[k];
        // A head of 5000 before 6000 frames stays; a head of 6000 before 5000 frames is worth the
        // copy.
        if (track.head < std::max(kSmallest, track.count)) continue;
        std::unique_ptr<RecordStorage> moved(new RecordStorage());
        // Room for twice the frames lets a sliding window append for a while without growing
        // again.
        moved->Grow(std::max(kSmallest, 2 * track.count));
        const uint64_t end = track.own->size();
        for (uint64_t p = track.head; p < end; ++p) moved->push_back(track.own->data()[p]);
        track.own = std::move(moved);
        const uint64_t shift = track.head;
        // Everything that names a position must move by the same amount: the runs and the order
        // here, the merged entries once all tracks are done.
        for (record_run_t& run : track.runs) run.first -= shift;
        for (uint32_t& p : track.order) p -= static_cast<uint32_t>(shift);
        track.head = 0;
        shifts[k] = shift;
        any = true;
    }
    if (!any) return;
    for (entry_t& entry : merged_) entry -= shifts[entry >> 32];
}

// Frees working buffers that a large update left with room for more than 16384 entries; smaller
// ones are kept for the next update.
void FrameRecords::TrimScratch() {
    constexpr size_t kKept = 1 << 14;
    if (scratch_.capacity() > kKept) decltype(scratch_)().swap(scratch_);
    for (std::vector<entry_t>& span : spans_) {
        if (span.capacity() > kKept) std::vector<entry_t>().swap(span);
    }
}

}  // namespace mp4parser
}  // namespace vexo
