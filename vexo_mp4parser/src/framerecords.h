#pragma once
// The frames of a first index of fragments, or of complete sample tables, as compact records: 32
// bytes a frame, written once in track order, with what a trun's frames (or a track's samples of
// one sample description) share kept once per run and the merged order, once something needs it,
// as a permutation of 4 bytes a frame. The frame_t objects and their lists are built from them
// only when a caller asks for them (Build), once per feed; the column export and the CLI read the
// records as frame_t values (Copy) without building anything.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "mp4records.h"

namespace vexo {
namespace mp4parser {

class FrameArena;

struct frame_record_t {
    uint64_t offset = 0;
    uint64_t dts = 0;
    uint32_t size = 0;
    uint32_t duration = 0;
    uint32_t flags = 0;
    uint32_t cts = 0;  // as the trun stores it; signed when its run says so
};
static_assert(sizeof(frame_record_t) == 32, "a frame record is 32 bytes");

// The moof of a run of sample-table frames, which no fragment holds.
constexpr uint32_t kNoMoof = UINT32_MAX;

// One trun's frames among its track's records (also an empty one: its fragment still lists the track),
// or the table samples of a track that share one sample description.
struct record_run_t {
    uint64_t first = 0;  // position of its first frame among the track's records
    uint32_t count = 0;
    uint32_t moof = 0;  // position of its moof among those indexed together, or kNoMoof
    uint32_t sequenceNumber = 0;
    uint32_t firstSampleIndex = 0;
    uint32_t sampleDescriptionIndex = 1;
    bool signedCts = false;
};

struct record_track_t {
    uint32_t trackId = 0;
    uint32_t trackType = 0;
    int64_t clockRate = 0;
    uint64_t first = 0;  // its first record among all
    uint64_t count = 0;
    std::vector<record_run_t> runs;
    std::vector<uint32_t> order;  // decode order as positions among its records; empty when already in it
};

// Whether a first index of fragments or complete sample tables is held as records (the default) or
// built as frame_t objects at once, as updates are (the tables then frame by frame, as those of a
// cut file). Tests compare the two.
void SetFrameRecords(bool on);
bool FrameRecordsOn();

// The records' storage: reserved once from the counts known before they are written, from the
// kept-memory policy (on huge pages when large: one fault per 2 MiB written instead of one per
// 4 KiB), and touched only where records are written.
class RecordStorage {
  public:
    RecordStorage() = default;
    ~RecordStorage() { Free(); }
    RecordStorage(const RecordStorage&) = delete;
    RecordStorage& operator=(const RecordStorage&) = delete;

    void reserve(uint64_t capacity);
    void push_back(const frame_record_t& record) {
        if (size_ == capacity_) reserve(capacity_ == 0 ? 4096 : 2 * capacity_);
        data_[size_++] = record;
    }
    // Adds count records for the caller to write (several threads may write apart) and returns the
    // first, which stays where it is while the capacity reserved holds them all.
    frame_record_t* Extend(uint64_t count) {
        if (size_ + count > capacity_) reserve(std::max(size_ + count, 2 * capacity_));
        frame_record_t* first = data_ + size_;
        size_ += count;
        return first;
    }
    uint64_t size() const { return size_; }
    const frame_record_t* data() const { return data_; }
    const frame_record_t& operator[](uint64_t i) const { return data_[i]; }
    void Free();

  private:
    void Release();

    keptmemory::block_t block_;
    frame_record_t* data_ = nullptr;
    uint64_t size_ = 0;
    uint64_t capacity_ = 0;
};

class FrameRecords {
  public:
    // False while nothing is held: no first index was built this way, or its frames were built.
    bool Held() const { return !tracks_.empty(); }
    void Clear();
    // Room for total records; fails (false) beyond what the 32-bit permutation can address.
    bool Reserve(uint64_t total);
    record_track_t& AddTrack(uint32_t trackId, uint32_t trackType, int64_t clockRate);
    void Append(const frame_record_t& record) { records_.push_back(record); }
    // Room for count records at the end of the last track, written by the caller, possibly by
    // several threads at once; after Reserve of them all, it does not move.
    frame_record_t* AppendRoom(uint64_t count) { return records_.Extend(count); }
    // Closes the last track: its count, and its decode order when its records are not in it.
    void EndTrack(bool inDecodeOrder);
    // Frames [from, from + count) of a track's list, or of the merged list for trackId null,
    // copied into out as GetFrames and GetAllFrames list them. Returns how many there were. The
    // merged order is worked out the first time it is needed: the column export never needs it.
    uint64_t Copy(const uint32_t* trackId, uint64_t from, uint64_t count, frame_t* out);

    // The frame_t objects, once, in the order the eager build creates them (track by track, run by
    // run), their lists, and each fragment's frames; the records are then freed.
    void Build(FrameArena& arena, std::map<uint32_t, frame_list_t>& lists, frame_list_t& merged,
               std::deque<fragment_t>& fragments);

  private:
    // The merged order of all tracks' frames, unless it is there already: on several workers when
    // there are many frames (see table_threads_t).
    void Merge();
    frame_t Frame(const record_track_t& track, const record_run_t& run, uint64_t position) const;
    // The run of the track's record at position.
    const record_run_t& RunOf(const record_track_t& track, uint64_t position) const;
    const record_track_t& TrackOf(uint64_t record) const;

    RecordStorage records_;
    std::vector<record_track_t> tracks_;  // ascending track ID
    std::vector<uint32_t> merged_;        // records in the merged order
};

}  // namespace mp4parser
}  // namespace vexo
