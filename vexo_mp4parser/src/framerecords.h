#pragma once
// The frames of an index of fragments, or of complete sample tables (each track's followed by its
// frames of the fragments after them), as compact records: 32 bytes a frame, written once in track
// order, with what a trun's frames (or a track's samples of one sample description) share kept once
// per run and the merged order, once something needs it, as a permutation of 8 bytes a frame. The frame_t
// objects and their lists are built from them only when a caller asks for them (Build), once per feed; the
// column export and the CLI read the records as frame_t values (Copy) without building anything. A live feed
// appends each update's frames to them, and a window drops its oldest fragments from them, still without
// frame_t.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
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

// One track's decode order over positions among its records: the order of the frame lists' sort.
struct PositionOrder {
    const frame_record_t* records;
    int64_t rate;
    uint32_t id;
    bool operator()(uint64_t a, uint64_t b) const {
        return CompareFrameTimes(static_cast<int64_t>(records[a].dts), rate, id,
                                 static_cast<int64_t>(records[b].dts), rate, id);
    }
};

// The moof of a run of sample-table frames, which no fragment holds.
constexpr uint64_t kNoMoof = UINT64_MAX;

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
    // Room for needed records, growing at least twice as large when it grows.
    void Grow(uint64_t needed) {
        if (needed > capacity_) reserve(std::max(needed, 2 * capacity_));
    }
    // Keeps the first size records (a failed update's are taken back).
    void Truncate(uint64_t size) {
        if (size < size_) size_ = size;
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
    frame_record_t* data() { return data_; }
    const frame_record_t& operator[](uint64_t i) const { return data_[i]; }
    void Free();

  private:
    void Release();

    keptmemory::block_t block_;
    frame_record_t* data_ = nullptr;
    uint64_t size_ = 0;
    uint64_t capacity_ = 0;
};

// One trun's frames among its track's records (also an empty one: its fragment still lists the track),
// or the table samples of a track that share one sample description; those come first.
struct record_run_t {
    uint64_t first = 0;  // position of its first frame among the track's records
    uint64_t moof = 0;   // index of its moof among the input's fragments (dropped ones counted), or kNoMoof
    uint32_t count = 0;
    uint32_t sequenceNumber = 0;
    uint32_t firstSampleIndex = 0;
    uint32_t sampleDescriptionIndex = 1;
    bool signedCts = false;
};

// A track's records. Positions count from its first record in its storage: the shared block from
// `first` on, or once updates append to it or a window drops from it, a storage of its own, whose
// first `head` records are dropped frames not yet given back.
struct record_track_t {
    uint32_t trackId = 0;
    uint32_t trackType = 0;
    int64_t clockRate = 0;
    uint64_t first = 0;  // its first record in the shared block
    uint64_t count = 0;  // frames held: the length of its list
    uint64_t head = 0;   // position of its first held frame
    std::vector<record_run_t> runs;
    std::vector<uint32_t> order;  // decode order as positions among its records; empty when already in it
    std::unique_ptr<RecordStorage> own;
};

// Whether a first index of fragments or complete sample tables is held as records (the default) or
// built as frame_t objects at once, and its updates with them (the tables then frame by frame, as
// those of a cut file). Tests compare the two.
void SetFrameRecords(bool on);
bool FrameRecordsOn();

class FrameRecords {
  public:
    // False while nothing is held: no first index was built this way, or its frames were built.
    bool Held() const { return !tracks_.empty(); }
    void Clear();
    // Room for total records; fails (false) beyond what 32-bit positions can address.
    bool Reserve(uint64_t total);
    record_track_t& AddTrack(uint32_t trackId, uint32_t trackType, int64_t clockRate);
    void Append(const frame_record_t& record) { target_->push_back(record); }
    // Room for count records at the end of the last track, written by the caller, possibly by
    // several threads at once; after Reserve of them all, it does not move.
    frame_record_t* AppendRoom(uint64_t count) { return target_->Extend(count); }
    // Closes the last track: its count, and its decode order when its records are not in it.
    void EndTrack(bool inDecodeOrder);
    // The decode order of the track at index k (in ascending track ID), once its records are
    // written, when they are not in it.
    void SortTrack(size_t k);
    // Frames [from, from + count) of a track's list, or of the merged list for trackId null,
    // copied into out as GetFrames and GetAllFrames list them. Returns how many there were. The
    // merged order is worked out the first time it is needed: the column export never needs it.
    uint64_t Copy(const uint32_t* trackId, uint64_t from, uint64_t count, frame_t* out);

    // The tracks with runs in the fragment of index fragment, and their frames in it.
    void CountFragment(uint64_t fragment, std::map<uint32_t, uint64_t>& counts) const;
    // A track's frames [from, from + count) of the fragment, in trun order; returns how many.
    uint64_t CopyFragment(uint64_t fragment, uint32_t trackId, uint64_t from, uint64_t count,
                          frame_t* out) const;

    // The frame_t objects, once, in the order the eager build creates them (track by track, run by
    // run), their lists, and each fragment's frames (fragments[0] is the fragment of index
    // firstFragment); the records are then freed.
    void Build(FrameArena& arena, std::map<uint32_t, frame_list_t>& lists, frame_list_t& merged,
               std::deque<fragment_t>& fragments, uint64_t firstFragment = 0);

    // An update of a live feed, on the records. Begin: false when added more frames (by track ID)
    // would not fit the positions, so the caller builds frame_t and goes on with those.
    bool BeginUpdate(const std::map<uint32_t, uint64_t>& added);
    // The track of trackId, whose records Append extends until EndAppend; lastDts is the decode
    // time of its last frame in decode order (INT64_MIN without one), and position where its next
    // record goes.
    record_track_t& ExtendTrack(uint32_t trackId, int64_t& lastDts, uint64_t& position);
    void EndAppend(bool inDecodeOrder);
    // Every track back to where BeginUpdate found it.
    void TakeBack();
    // The new frames placed in each track's decode order and in the merged order; update notes
    // where each list changed, as the frame lists' update does.
    void PlaceNew(update_t& update);
    // Drops the frames of the fragments before the one of index fragment; removed gets how many
    // frames each track lost. Table frames stay, ahead of the fragments' that are left. Storage
    // mostly dropped is given back.
    void DropBefore(uint64_t fragment, std::map<uint32_t, uint64_t>& removed);

  private:
    // A merged entry: the track's index among tracks_ in the high half, the position in the low.
    using entry_t = uint64_t;
    // Mapped when large: 8 bytes a frame, dropped once the frame_t lists are built.
    using entry_list_t = std::vector<entry_t, keptmemory::MappedAllocator<entry_t>>;
    struct append_step_t {
        uint64_t count = 0;  // the track's frames and records before the update
        uint64_t size = 0;
        size_t runs = 0;
        bool inDecodeOrder = true;
    };

    // The merged order of all tracks' frames, unless it is there already: on several workers when
    // there are many frames (see table_threads_t).
    void Merge();
    // Each track in a storage of its own, so that it can grow and drop.
    void Detach();
    // Gives back the storage before the heads that take more than they hold.
    void Compact();
    // Frees what a large update made long.
    void TrimScratch();
    const frame_record_t& RecordAt(const record_track_t& track, uint64_t position) const {
        return track.own ? track.own->data()[position] : records_[track.first + position];
    }
    uint64_t PositionAt(const record_track_t& track, uint64_t index) const {
        return track.order.empty() ? track.head + index : track.order[index];
    }
    frame_t Frame(const record_track_t& track, const record_run_t& run, uint64_t position) const;
    // The run of the track's record at position.
    const record_run_t& RunOf(const record_track_t& track, uint64_t position) const;
    // The track's frames at consecutive positions [first, first + count), copied into out.
    void CopyPositions(const record_track_t& track, uint64_t first, uint64_t count, frame_t* out) const;
    // The track's first run of the fragment, or its end.
    std::vector<record_run_t>::const_iterator FirstRunOf(const record_track_t& track,
                                                         uint64_t fragment) const;
    const record_track_t* FindTrack(uint32_t trackId) const;

    RecordStorage records_;               // the shared block of a first build
    RecordStorage* target_ = &records_;   // where Append writes
    std::vector<record_track_t> tracks_;  // ascending track ID
    entry_list_t merged_;                 // the merged order
    std::vector<append_step_t> steps_;    // by track, during an update
    size_t extended_ = 0;                 // the track being extended
    entry_list_t scratch_;
    std::vector<std::vector<entry_t>> spans_;
    std::vector<std::pair<const entry_t*, const entry_t*>> spanRanges_;
    std::vector<PositionOrder> keys_;
};

}  // namespace mp4parser
}  // namespace vexo
