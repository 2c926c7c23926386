#include "framerecords.h"

#include <algorithm>
#include <atomic>

#include "atoms/indexbuilder.h"

namespace vexo {
namespace mp4parser {

namespace {

// The merged order's records as 32-bit positions.
constexpr uint64_t kMaxRecords = UINT32_MAX;

std::atomic<bool> recordsOn{true};

}  // namespace

void SetFrameRecords(bool on) {
    recordsOn.store(on, std::memory_order_relaxed);
}

bool FrameRecordsOn() {
    return recordsOn.load(std::memory_order_relaxed);
}

void FrameRecords::Clear() {
    std::vector<frame_record_t>().swap(records_);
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
    // Each track's frames in decode order, merged into the tracks before it: frames of two tracks
    // never compare equal, so this is the order of one sort of all frames.
    std::vector<uint32_t> merged;
    std::vector<uint32_t> next;
    merged.reserve(records_.size());
    auto recordAt = [&](const record_track_t& track, uint64_t i) -> uint32_t {
        return static_cast<uint32_t>(track.first + (track.order.empty() ? i : track.order[i]));
    };
    for (const record_track_t& track : tracks_) {
        if (track.count == 0) continue;
        if (merged.empty()) {
            for (uint64_t i = 0; i < track.count; ++i) merged.push_back(recordAt(track, i));
            continue;
        }
        next.clear();
        next.reserve(merged.size() + track.count);
        size_t x = 0;
        uint64_t y = 0;
        while (x < merged.size() && y < track.count) {
            const uint32_t a = merged[x];
            const uint32_t b = recordAt(track, y);
            const record_track_t& owner = TrackOf(a);
            const bool takeY =
                CompareFrameTimes(static_cast<int64_t>(records_[b].dts), track.clockRate, track.trackId,
                                  static_cast<int64_t>(records_[a].dts), owner.clockRate, owner.trackId);
            next.push_back(takeY ? b : a);
            y += takeY;
            x += !takeY;
        }
        next.insert(next.end(), merged.begin() + x, merged.end());
        for (; y < track.count; ++y) next.push_back(recordAt(track, y));
        merged.swap(next);
    }
    merged_.swap(merged);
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
    frame.sampleIndex = run.firstSampleIndex + static_cast<uint32_t>(position - run.first);
    return frame;
}

uint64_t FrameRecords::Copy(const uint32_t* trackId, uint64_t from, uint64_t count, frame_t* out) const {
    if (trackId == nullptr) {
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

void FrameRecords::Build(FrameArena& arena, std::map<uint32_t, std::vector<frame_t*>>& lists,
                         std::vector<frame_t*>& merged, std::deque<fragment_t>& fragments) {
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
        std::vector<frame_t*>& list = lists[track.trackId];
        list.clear();
        list.reserve(track.count);
        frame_t* first = base + track.first;
        for (uint64_t i = 0; i < track.count; ++i)
            list.push_back(first + (track.order.empty() ? i : track.order[i]));
        for (const record_run_t& run : track.runs) {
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
