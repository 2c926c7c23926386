#include "sampletableindex.h"

#include <algorithm>
#include <atomic>

#include "common/logging.h"
#include "common/workerpool.h"

namespace vexo {
namespace mp4parser {

namespace {

constexpr ErrorCode kIncorrectAtomStructure = ParserError(MP4_ERR_INCORRECT_ATOM_STRUCTURE);

// The sample-flags words of the fragmented path, so every frame speaks one convention:
// a sync sample depends on no other; any other sample is non-sync and depends on others.
constexpr uint32_t kSyncSampleFlags = 0x02000000;
constexpr uint32_t kOtherSampleFlags = 0x01010000;

// Below the default minSamples a thread costs more than it saves, and so it does for fewer
// samples than kTaskSamples.
constexpr uint64_t kTaskSamples = 1u << 15;

// Set by tests before they feed; atomic, so a feed on another thread reads a whole value.
std::atomic<uint64_t> minSamplesSetting{table_threads_t().minSamples};
std::atomic<uint64_t> taskSamplesSetting{table_threads_t().taskSamples};
std::atomic<uint64_t> buildsAtOnce{0};

ErrorCode RefuseTables(const char* why) {
    FATAL("Inconsistent sample tables: %s", why);
    return RAISE(kIncorrectAtomStructure);
}

template <typename Entry>
uint64_t TotalSamples(const TableArray<Entry>& entries) {
    uint64_t total = 0;
    for (const Entry& entry : entries) {
        total += entry.sampleCount;
    }
    return total;
}

// What can be found wrong before a frame is built, or null: the tables disagree on the sample
// count, the chunk runs are out of order or past the chunk list, or a sync sample is no sample
// number. `missing` tells that stts, stsc or stco is absent, which is checked first.
const char* TableFault(const AtomSTBL& stbl, uint64_t sampleCount, bool& missing) {
    missing = stbl.stts == nullptr || stbl.stsc == nullptr || stbl.stco == nullptr;
    if (missing) {
        return nullptr;
    }
    if (TotalSamples(stbl.stts->entries) != sampleCount) {
        return "stts and stsz differ in sample count";
    }
    if (stbl.ctts != nullptr && TotalSamples(stbl.ctts->entries) != sampleCount) {
        return "ctts and stsz differ in sample count";
    }
    const TableArray<stsc_entry_t>& runs = stbl.stsc->entries;
    if (runs.empty() || runs.front().firstChunk != 1) {
        return "stsc does not start at the first chunk";
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        if ((i > 0 && runs[i].firstChunk <= runs[i - 1].firstChunk) ||
            runs[i].firstChunk > stbl.stco->offsets.size()) {
            return "stsc chunk numbers not increasing within the chunk offsets";
        }
    }
    if (stbl.stss != nullptr) {
        uint32_t previous = 0;
        for (uint32_t number : stbl.stss->entries) {
            if (number <= previous || number > sampleCount) {
                return "stss sample numbers not increasing within the samples";
            }
            previous = number;
        }
    }
    return nullptr;
}

ErrorCode CheckTables(const AtomSTBL& stbl, uint64_t sampleCount) {
    bool missing = false;
    const char* fault = TableFault(stbl, sampleCount, missing);
    if (missing) {
        return RAISE(kMissingMandatoryAtom);
    }
    return fault != nullptr ? RefuseTables(fault) : 0;
}

// Steps through a run-length table (stts, ctts) a sample at a time, or many at once. Entries of no
// samples are passed over; the totals were checked, so the end is met only after the last sample.
template <typename Entry>
class RunCursor {
  public:
    RunCursor() = default;
    explicit RunCursor(const TableArray<Entry>& entries)
        : entry_(entries.data()), end_(entries.data() + entries.size()) {
        left_ = NextCount();
    }

    const Entry& Current() const { return *entry_; }
    void Step() {
        if (--left_ == 0) {
            ++entry_;
            left_ = NextCount();
        }
    }
    // Steps over count samples, handing each entry passed and the samples taken from it to each.
    template <typename Each>
    void Skip(uint64_t count, Each each) {
        while (count != 0 && left_ != 0) {
            const uint32_t taken = static_cast<uint32_t>(std::min<uint64_t>(count, left_));
            each(*entry_, taken);
            count -= taken;
            left_ -= taken;
            if (left_ == 0) {
                ++entry_;
                left_ = NextCount();
            }
        }
    }

  private:
    uint32_t NextCount() {
        while (entry_ != end_ && entry_->sampleCount == 0) {
            ++entry_;
        }
        return entry_ != end_ ? entry_->sampleCount : 0;
    }

    const Entry* entry_ = nullptr;
    const Entry* end_ = nullptr;
    uint32_t left_ = 0;
};

// A track's decode times from stts: the time of the next sample, in unsigned 64 bits, so hostile
// deltas wrap the same way however many samples are passed at once.
class DecodeClock {
  public:
    explicit DecodeClock(const AtomSTTS& stts) : deltas_(stts.entries) {}

    uint64_t Time() const { return time_; }
    // The duration of the sample at Time(); the clock moves on to the next sample.
    uint32_t Next() {
        const uint32_t delta = deltas_.Current().sampleDelta;
        time_ += delta;
        deltas_.Step();
        return delta;
    }
    void Skip(uint64_t count) {
        deltas_.Skip(count, [this](const stts_entry_t& entry, uint32_t taken) {
            time_ += static_cast<uint64_t>(taken) * entry.sampleDelta;
        });
    }

  private:
    RunCursor<stts_entry_t> deltas_;
    uint64_t time_ = 0;
};

// Walks stts, ctts and stss alongside the samples.
class SampleTimes {
  public:
    explicit SampleTimes(const AtomSTBL& stbl) : clock_(*stbl.stts), ctts_(stbl.ctts) {
        if (ctts_ != nullptr) {
            offsets_ = RunCursor<ctts_entry_t>(ctts_->entries);
        }
        if (stbl.stss != nullptr) {
            hasSync_ = true;
            sync_ = stbl.stss->entries.data();
            syncEnd_ = sync_ + stbl.stss->entries.size();
        }
    }

    // Fills the times and flags of sample `index` (0-based) into record, then steps on. The
    // composition offset stays as ctts stores it; it is read as signed (AtomCTTS::Offset).
    void Next(uint32_t index, frame_record_t& record) {
        record.dts = clock_.Time();
        record.duration = clock_.Next();
        record.cts = 0;
        if (ctts_ != nullptr) {
            record.cts = offsets_.Current().sampleOffset;
            offsets_.Step();
        }
        bool sync = true;  // without stss every sample is a sync sample
        if (hasSync_) {
            sync = sync_ != syncEnd_ && *sync_ == index + 1;
            sync_ += sync ? 1 : 0;
        }
        record.flags = sync ? kSyncSampleFlags : kOtherSampleFlags;
    }

    // Steps from sample `from` (0-based) over count samples without filling frames.
    void Skip(uint32_t from, uint32_t count) {
        clock_.Skip(count);
        if (ctts_ != nullptr) {
            offsets_.Skip(count, [](const ctts_entry_t&, uint32_t) {});
        }
        if (hasSync_) {
            sync_ = std::lower_bound(sync_, syncEnd_, static_cast<uint64_t>(from) + count + 1);
        }
    }

    uint64_t DecodeTime() const { return clock_.Time(); }

  private:
    DecodeClock clock_;
    const AtomCTTS* ctts_;
    RunCursor<ctts_entry_t> offsets_;
    bool hasSync_ = false;
    const uint32_t* sync_ = nullptr;
    const uint32_t* syncEnd_ = nullptr;
};

// Tables that list no samples at all: consistent only when stts lists none either.
bool NoTimes(const AtomSTBL& stbl) {
    return stbl.stts == nullptr || TotalSamples(stbl.stts->entries) == 0;
}

const AtomSTBL& TrackTables(const AtomTRAK& trak) {
    return *trak.mdia->minf->stbl;
}

// One past the last chunk (0-based) of stsc run r: the next run's first, or the end of the list.
uint64_t RunEnd(const TableArray<stsc_entry_t>& runs, size_t r, uint64_t chunkCount) {
    return r + 1 < runs.size() ? runs[r + 1].firstChunk - 1 : chunkCount;
}

// The records of one chunk's samples (as its stsc run gives them), which lie one after another from
// offset: each is handed to emit with its sample number (0-based). False at the first sample past
// inputEnd, before it is handed over.
template <typename Emit>
bool ChunkFrames(const AtomSTSZ& stsz, uint64_t offset, const stsc_entry_t& run, uint32_t& sample,
                 uint64_t inputEnd, SampleTimes& times, uint64_t& maxFrameSize, Emit&& emit) {
    for (uint32_t k = 0; k < run.samplesPerChunk; ++k, ++sample) {
        const uint32_t size = stsz.Size(sample);
        if (offset > inputEnd || size > inputEnd - offset) {
            return false;
        }
        frame_record_t record;
        record.offset = offset;
        record.size = size;
        times.Next(sample, record);
        emit(record, sample);
        maxFrameSize = std::max<uint64_t>(maxFrameSize, size);
        offset += size;
    }
    return true;
}

int64_t TrackClockRate(const AtomTRAK& trak) {
    return trak.mdia->mdhd->cmtd.timescale;
}

// A track's table frames as built at once: where their records go and what they come to.
struct table_track_t {
    track_t* track = nullptr;
    const AtomSTBL* stbl = nullptr;
    int64_t clockRate = 0;
    uint32_t count = 0;
    std::vector<record_run_t> runs;  // its samples by sample description, in order
    frame_record_t* first = nullptr;
    uint64_t endTime = 0;
    const std::vector<fragment_run_t>* fragments = nullptr;  // the runs after the tables
    uint64_t fragmentFrames = 0;
    bool fragmentsOrdered = true;
    uint64_t maxFrameSize = 0;  // the track's before the build, for a build that fails
};

// Notes that samples [first, first + count) have the sample description `entry`: a run of its
// own, or more of the run before when that has the same.
void AddSampleRun(std::vector<record_run_t>& runs, uint32_t first, uint32_t count, uint32_t entry) {
    if (count == 0) return;
    if (!runs.empty() && runs.back().sampleDescriptionIndex == entry) {
        runs.back().count += count;
        return;
    }
    record_run_t run;
    run.first = first;
    run.count = count;
    run.moof = kNoMoof;
    run.firstSampleIndex = first;  // a frame's sample index is its sample number in the track
    run.sampleDescriptionIndex = entry;
    run.signedCts = true;
    runs.push_back(run);
}

// Whole chunks of one track, built by one thread into storage no other thread touches.
struct table_task_t {
    size_t track = 0;  // in the plan
    size_t run = 0;    // the stsc run of its first chunk
    uint64_t chunk = 0;
    uint64_t endChunk = 0;
    uint32_t sample = 0;  // its first
    SampleTimes times;    // at its first sample
    uint64_t maxFrameSize = 0;
};

// Cuts a track's samples into tasks of about taskSamples in whole chunks, notes its runs of one
// sample description and finds where its decode times end. False where the samples are better
// left to AppendTableFrames, which says what is wrong: the tables disagree, or a chunk starts
// past the input (a cut file).
bool PlanTrack(table_track_t& plan, size_t index, uint64_t inputEnd, uint64_t taskSamples,
               std::vector<table_task_t>& tasks) {
    const AtomSTBL& stbl = *plan.stbl;
    if (plan.count == 0) {
        return NoTimes(stbl);
    }
    bool missing = false;
    if (TableFault(stbl, plan.count, missing) != nullptr || missing) {
        return false;
    }
    const TableArray<stsc_entry_t>& runs = stbl.stsc->entries;
    const TableArray<uint64_t>& chunks = stbl.stco->offsets;
    SampleTimes times(stbl);
    uint32_t sample = 0;
    tasks.push_back({index, 0, 0, 0, 0, times});
    for (size_t r = 0; r < runs.size(); ++r) {
        const uint32_t perChunk = runs[r].samplesPerChunk;
        const uint32_t runFirst = sample;
        for (uint64_t chunk = runs[r].firstChunk - 1; chunk < RunEnd(runs, r, chunks.size()); ++chunk) {
            if (perChunk > plan.count - sample || (perChunk != 0 && chunks[chunk] > inputEnd)) {
                return false;
            }
            table_task_t& task = tasks.back();
            if (sample - task.sample >= taskSamples) {
                task.endChunk = chunk;
                times.Skip(task.sample, sample - task.sample);
                tasks.push_back({index, r, chunk, 0, sample, times});
            }
            sample += perChunk;
        }
        AddSampleRun(plan.runs, runFirst, sample - runFirst, runs[r].sampleDescriptionIndex);
    }
    if (sample != plan.count) {
        return false;
    }
    table_task_t& last = tasks.back();
    last.endChunk = chunks.size();
    times.Skip(last.sample, sample - last.sample);
    plan.endTime = times.DecodeTime();
    return true;
}

// Writes a task's records in place. False at a sample past the input, or when another task failed.
bool RunTask(table_task_t& task, const table_track_t& plan, uint64_t inputEnd,
             const std::atomic<bool>& failed) {
    const AtomSTBL& stbl = *plan.stbl;
    const TableArray<stsc_entry_t>& runs = stbl.stsc->entries;
    const TableArray<uint64_t>& chunks = stbl.stco->offsets;
    frame_record_t* slot = plan.first + task.sample;
    auto emit = [&slot](const frame_record_t& record, uint32_t) { *slot++ = record; };
    uint32_t sample = task.sample;
    size_t r = task.run;
    for (uint64_t chunk = task.chunk; chunk < task.endChunk; ++chunk) {
        while (chunk >= RunEnd(runs, r, chunks.size())) {
            ++r;
        }
        if (failed.load(std::memory_order_relaxed) ||
            !ChunkFrames(*stbl.stsz, chunks[chunk], runs[r], sample, inputEnd, task.times, task.maxFrameSize,
                         emit)) {
            return false;
        }
    }
    return true;
}

// One table index, planned once and written by 1..N workers: the calling thread and the pool
// threads that join it take tasks of whole chunks. The merged order is left to the records, which
// work it out when something first needs it (the column export never does).
class TableIndexBuild {
  public:
    TableIndexBuild(const RootAtom* root, const std::map<uint32_t, track_t*>& tracks,
                    const fragment_runs_t& fragments, FrameRecords& records, uint64_t total,
                    uint64_t taskSamples)
        : root_(root),
          tracks_(tracks),
          fragments_(fragments),
          records_(records),
          total_(total),
          taskSamples_(taskSamples) {}
    TableIndexBuild(const TableIndexBuild&) = delete;
    TableIndexBuild& operator=(const TableIndexBuild&) = delete;

    // False, with no record left, when the tables are better built one by one, or a sample lies
    // past the input.
    bool Run(unsigned workers, std::map<uint32_t, uint64_t>& endTimes) {
        if (!Plan() || !Lay()) {
            return false;
        }
        // A worker beyond the tasks would find nothing to build.
        workerpool::Run(static_cast<unsigned>(std::min<uint64_t>(workers, tasks_.size())),
                        [this] { TakeTasks(); });
        if (failed_.load()) {
            // A sample past the input: nothing is kept, and the frame-by-frame build says which.
            records_.Clear();
            for (const table_track_t& plan : plans_) plan.track->maxFrameSize = plan.maxFrameSize;
            return false;
        }
        for (const table_task_t& task : tasks_) {
            track_t* track = plans_[task.track].track;
            track->maxFrameSize = std::max(track->maxFrameSize, task.maxFrameSize);
        }
        for (size_t k = 0; k < plans_.size(); ++k) {
            const table_track_t& plan = plans_[k];
            plan.track->framesCount = plan.count + plan.fragmentFrames;
            endTimes[plan.track->id] = plan.endTime;
            // The fragments' frames go on from the tables' last one, as the frame lists' build checks.
            const bool ordered =
                plan.fragmentsOrdered && (plan.count == 0 || plan.fragmentFrames == 0 ||
                                          static_cast<int64_t>(plan.first[plan.count].dts) >=
                                              static_cast<int64_t>(plan.first[plan.count - 1].dts));
            if (!ordered) records_.SortTrack(k);
        }
        return true;
    }

  private:
    // Every track's tasks; false when a track's tables are better built one by one.
    bool Plan() {
        for (const auto& entry : tracks_) {
            auto trak = root_->moov->traks.find(entry.first);
            if (trak == root_->moov->traks.end()) {
                return false;
            }
            plans_.emplace_back();
            table_track_t& plan = plans_.back();
            plan.track = entry.second;
            plan.stbl = &TrackTables(*trak->second);
            plan.clockRate = TrackClockRate(*trak->second);
            plan.count = static_cast<uint32_t>(CountTableSamples(*trak->second));
            auto fragments = fragments_.find(entry.first);
            if (fragments != fragments_.end()) {
                // A moof without the track's traf is named by the frame-by-frame build.
                for (const fragment_run_t& run : fragments->second) {
                    if (!run.present) return false;
                }
                plan.fragments = &fragments->second;
                plan.fragmentFrames = CountSamples(fragments->second);
            }
            plan.maxFrameSize = entry.second->maxFrameSize;
            if (!PlanTrack(plan, plans_.size() - 1, root_->size, taskSamples_, tasks_)) {
                return false;
            }
        }
        return true;
    }

    // Where every record goes: the tracks one after another, in ascending track ID, each in
    // decode order (stts deltas are unsigned, and a track's times cannot reach 2^63). Only
    // reserved here: the pages are first touched by the workers that write them.
    bool Lay() {
        if (!records_.Reserve(total_)) {
            return false;
        }
        for (table_track_t& plan : plans_) {
            record_track_t& track = records_.AddTrack(plan.track->id, plan.track->type, plan.clockRate);
            track.runs = std::move(plan.runs);
            plan.first = records_.AppendRoom(plan.count);
            // The fragments' frames after the tables', written here; their decode times go on
            // from where the tables' end, and the end of them is where an update goes on.
            if (plan.fragments != nullptr) {
                plan.fragmentsOrdered = AppendFragmentRecords(*plan.fragments, plan.count, track, records_,
                                                              plan.track, plan.endTime);
            }
            records_.EndTrack(true);
        }
        return true;
    }

    // What every worker runs until no task is left.
    void TakeTasks() {
        for (size_t t = nextTask_++; t < tasks_.size(); t = nextTask_++) {
            if (!RunTask(tasks_[t], plans_[tasks_[t].track], root_->size, failed_)) {
                failed_.store(true, std::memory_order_relaxed);
            }
        }
    }

    const RootAtom* root_;
    const std::map<uint32_t, track_t*>& tracks_;
    const fragment_runs_t& fragments_;
    FrameRecords& records_;
    const uint64_t total_;
    const uint64_t taskSamples_;

    std::vector<table_track_t> plans_;
    std::vector<table_task_t> tasks_;
    std::atomic<size_t> nextTask_{0};
    std::atomic<bool> failed_{false};
};

}  // namespace

uint64_t CountTableSamples(const AtomTRAK& trak) {
    const AtomSTSZ* stsz = TrackTables(trak).stsz;
    return stsz == nullptr ? 0 : stsz->sampleCount;
}

uint64_t CountTableSamples(const RootAtom* root, const std::map<uint32_t, track_t*>& tracks) {
    uint64_t count = 0;
    for (const auto& entry : tracks) {
        auto trak = root->moov->traks.find(entry.first);
        count += trak == root->moov->traks.end() ? 0 : CountTableSamples(*trak->second);
    }
    return count;
}

bool TablesListNothing(const AtomTRAK& trak) {
    return CountTableSamples(trak) == 0 && NoTimes(TrackTables(trak));
}

ErrorCode AppendTableFrames(const AtomTRAK& trak, track_t* track, uint64_t inputEnd, bool mediaToCome,
                            frame_list_t& list, FrameArena& arena, uint64_t& endTime) {
    const AtomSTBL& stbl = TrackTables(trak);
    const uint32_t sampleCount = static_cast<uint32_t>(CountTableSamples(trak));
    endTime = 0;
    if (sampleCount == 0) {
        // A fragmented file's empty tables, or none at all.
        return NoTimes(stbl) ? 0 : RefuseTables("stts and stsz differ in sample count");
    }
    ErrorCode err = CheckTables(stbl, sampleCount);
    if (err != 0) {
        return err;
    }
    const TableArray<stsc_entry_t>& runs = stbl.stsc->entries;
    const TableArray<uint64_t>& chunks = stbl.stco->offsets;
    SampleTimes times(stbl);
    frame_t frame;
    frame.trackId = track->id;
    frame.trackType = track->type;
    frame.clockRate = TrackClockRate(trak);
    uint64_t maxFrameSize = track->maxFrameSize;
    uint32_t sample = 0;
    for (size_t r = 0; r < runs.size(); ++r) {
        // Chunk numbers are 1-based; a run lasts up to the next run's first chunk, the last one to the end.
        const uint32_t perChunk = runs[r].samplesPerChunk;
        for (uint64_t chunk = runs[r].firstChunk - 1; chunk < RunEnd(runs, r, chunks.size()); ++chunk) {
            if (perChunk > sampleCount - sample) {
                return RefuseTables("stsc lists more samples than stsz");
            }
            frame.sampleDescriptionIndex = runs[r].sampleDescriptionIndex;
            auto emit = [&](const frame_record_t& record, uint32_t number) {
                frame.data = bounds_t(record.offset, record.size);
                frame.dts = static_cast<int64_t>(record.dts);
                frame.cts = static_cast<int32_t>(record.cts);  // signed, as AtomCTTS::Offset reads it
                frame.logicalDuration = record.duration;
                frame.flags = record.flags;
                frame.sampleIndex = number;
                list.push_back(arena.Create(frame));
            };
            if (!ChunkFrames(*stbl.stsz, chunks[chunk], runs[r], sample, inputEnd, times, maxFrameSize,
                             emit)) {
                return mediaToCome ? RAISE(kNeedMoreData)
                                   : RefuseTables("a sample lies past the end of the input");
            }
        }
    }
    track->maxFrameSize = maxFrameSize;
    if (sample != sampleCount) {
        return RefuseTables("stsc lists fewer samples than stsz");
    }
    endTime = times.DecodeTime();
    return 0;
}

void SetTableThreads(const table_threads_t& threads) {
    minSamplesSetting = threads.minSamples;
    taskSamplesSetting = threads.taskSamples;
}

table_threads_t GetTableThreads() {
    table_threads_t threads;
    threads.minSamples = minSamplesSetting;
    threads.taskSamples = taskSamplesSetting;
    return threads;
}

uint64_t TableBuildsAtOnce() {
    return buildsAtOnce;
}

bool BuildTableRecords(const RootAtom* root, const std::map<uint32_t, track_t*>& tracks,
                       const fragment_runs_t& fragments, FrameRecords& records,
                       std::map<uint32_t, uint64_t>& endTimes) {
    const table_threads_t setting = GetTableThreads();
    const uint64_t tableSamples = CountTableSamples(root, tracks);
    // A cut or growing file is left to the frame-by-frame build, which tells what is missing.
    const bool mediaToCome = root->inputSize > root->size || root->mdat == nullptr;
    if (tableSamples == 0 || mediaToCome) {
        return false;
    }
    const uint64_t total = tableSamples + CountSamples(fragments);
    const unsigned workers = tableSamples < setting.minSamples ? 1 : workerpool::Threads();
    // About three tasks per worker: tracks are cut at whole chunks, so tasks differ in size, and
    // smaller ones even out what each worker ends up with.
    const uint64_t taskSamples = setting.taskSamples != 0
                                     ? setting.taskSamples
                                     : std::max<uint64_t>(kTaskSamples, tableSamples / (3 * workers));
    TableIndexBuild build(root, tracks, fragments, records, total, taskSamples);
    if (!build.Run(workers, endTimes)) {
        return false;
    }
    ++buildsAtOnce;
    return true;
}

}  // namespace mp4parser
}  // namespace vexo
