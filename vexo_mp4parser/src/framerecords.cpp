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

namespace vexo {
namespace mp4parser {

namespace {

// The merged order's records as 32-bit positions.
constexpr uint64_t kMaxRecords = UINT32_MAX;

std::atomic<bool> recordsOn{true};

}  // namespace

void RecordStorage::reserve(uint64_t capacity) {
    if (capacity <= capacity_) return;
    // From the kept-memory policy: on a huge-page boundary and advised to use them when large, and
    // given back to the system or the kept pool when freed.
    const keptmemory::block_t block = keptmemory::Allocate(capacity * sizeof(frame_record_t));
    if (block.start == nullptr) throw std::bad_alloc();
    frame_record_t* data = static_cast<frame_record_t*>(block.start);
    if (size_ != 0) std::memcpy(static_cast<void*>(data), data_, size_ * sizeof(frame_record_t));
    Release();
    block_ = block;
    data_ = data;
    capacity_ = capacity;
}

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

void SetFrameRecords(bool on) {
    recordsOn.store(on, std::memory_order_relaxed);
}

bool FrameRecordsOn() {
    return recordsOn.load(std::memory_order_relaxed);
}

void FrameRecords::Clear() {
    records_.Free();
    std::vector<record_track_t>().swap(tracks_);
    std::vector<uint32_t>().swap(merged_);
}

bool FrameRecords::Reserve(uint64_t total) {
    if (total > kMaxRecords) return false;
    // Only reserved: the pages are touched where records are written.
    records_.reserve(total);
    return true;
}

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
    track.count = records_.size() - track.first;
    if (inDecodeOrder) return;
    // The same unstable sort under the same order as the frame lists' sort, over positions instead
    // of pointers: the frames come out in the same order, ties included.
    track.order.resize(track.count);
    for (uint64_t i = 0; i < track.count; ++i) track.order[i] = static_cast<uint32_t>(i);
    const frame_record_t* records = records_.data() + track.first;
    const int64_t rate = track.clockRate;
    const uint32_t id = track.trackId;
    std::sort(track.order.begin(), track.order.end(), [&](uint32_t a, uint32_t b) {
        return CompareFrameTimes(static_cast<int64_t>(records[a].dts), rate, id,
                                 static_cast<int64_t>(records[b].dts), rate, id);
    });
}

void FrameRecords::Merge() {
    if (!merged_.empty() || records_.size() == 0) return;
    std::vector<merge_track_t> tracks;
    for (const record_track_t& track : tracks_) {
        merge_track_t merging;
        merging.records = records_.data() + track.first;
        merging.order = track.order.empty() ? nullptr : track.order.data();
        merging.count = track.count;
        merging.firstRecord = track.first;
        merging.clockRate = track.clockRate;
        merging.trackId = track.trackId;
        tracks.push_back(merging);
    }
    merged_.resize(records_.size());
    // A large index is merged in parts side by side, by as many workers as build large tables.
    const unsigned parts = records_.size() < GetTableThreads().minSamples ? 1 : workerpool::Threads();
    MergeRecords(tracks, parts, merged_.data());
}

const record_track_t& FrameRecords::TrackOf(uint64_t record) const {
    auto after = std::upper_bound(tracks_.begin(), tracks_.end(), record,
                                  [](uint64_t at, const record_track_t& track) { return at < track.first; });
    return *(after - 1);
}

const record_run_t& FrameRecords::RunOf(const record_track_t& track, uint64_t position) const {
    // The last run that starts at or before position; an empty run there comes before the one
    // holding the frame.
    auto after = std::upper_bound(track.runs.begin(), track.runs.end(), position,
                                  [](uint64_t at, const record_run_t& run) { return at < run.first; });
    return *(after - 1);
}

frame_t FrameRecords::Frame(const record_track_t& track, const record_run_t& run, uint64_t position) const {
    const frame_record_t& record = records_[track.first + position];
    frame_t frame;
    frame.trackId = track.trackId;
    frame.trackType = track.trackType;
    frame.data = bounds_t(record.offset, record.size);
    frame.dts = static_cast<int64_t>(record.dts);
    frame.cts = run.signedCts ? static_cast<int64_t>(static_cast<int32_t>(record.cts))
                              : static_cast<int64_t>(record.cts);
    frame.clockRate = track.clockRate;
    frame.flags = record.flags;
    frame.logicalDuration = record.duration;
    frame.sequenceNumber = run.sequenceNumber;
    frame.sampleDescriptionIndex = run.sampleDescriptionIndex;
    frame.sampleIndex = run.firstSampleIndex + static_cast<uint32_t>(position - run.first);
    return frame;
}

uint64_t FrameRecords::Copy(const uint32_t* trackId, uint64_t from, uint64_t count, frame_t* out) {
    if (trackId == nullptr) {
        Merge();
        if (from >= merged_.size()) return 0;
        count = std::min<uint64_t>(count, merged_.size() - from);
        for (uint64_t i = 0; i < count; ++i) {
            const uint32_t record = merged_[from + i];
            const record_track_t& track = TrackOf(record);
            const uint64_t position = record - track.first;
            out[i] = Frame(track, RunOf(track, position), position);
        }
        return count;
    }
    auto found =
        std::lower_bound(tracks_.begin(), tracks_.end(), *trackId,
                         [](const record_track_t& track, uint32_t id) { return track.trackId < id; });
    if (found == tracks_.end() || found->trackId != *trackId || from >= found->count) return 0;
    const record_track_t& track = *found;
    count = std::min<uint64_t>(count, track.count - from);
    if (!track.order.empty()) {
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t position = track.order[from + i];
            out[i] = Frame(track, RunOf(track, position), position);
        }
        return count;
    }
    // In decode order the runs follow one another.
    const record_run_t* run = &RunOf(track, from);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t position = from + i;
        while (position >= run->first + run->count) ++run;
        out[i] = Frame(track, *run, position);
    }
    return count;
}

void FrameRecords::Build(FrameArena& arena, std::map<uint32_t, frame_list_t>& lists, frame_list_t& merged,
                         std::deque<fragment_t>& fragments) {
    Merge();
    // One block: the frames are consecutive objects, each run's and each record's at its position.
    arena.Reserve(records_.size());
    frame_t* base = nullptr;
    for (const record_track_t& track : tracks_) {
        for (const record_run_t& run : track.runs) {
            for (uint64_t position = run.first; position < run.first + run.count; ++position) {
                frame_t* created = arena.Create(Frame(track, run, position));
                if (base == nullptr) base = created;
            }
        }
    }
    for (const record_track_t& track : tracks_) {
        frame_list_t& list = lists[track.trackId];
        list.clear();
        list.reserve(track.count);
        frame_t* first = base + track.first;
        for (uint64_t i = 0; i < track.count; ++i)
            list.push_back(first + (track.order.empty() ? i : track.order[i]));
        for (const record_run_t& run : track.runs) {
            if (run.moof == kNoMoof) continue;
            fragment_frames_t& frames = fragments[run.moof].frames[track.trackId];
            if (frames.count == 0 && run.count != 0) frames.first = first + run.first;
            frames.count += run.count;
        }
    }
    merged.clear();
    merged.reserve(merged_.size());
    for (uint32_t record : merged_) merged.push_back(base + record);
    Clear();
}

}  // namespace mp4parser
}  // namespace vexo
