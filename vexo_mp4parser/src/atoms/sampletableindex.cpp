#include "sampletableindex.h"

#include <algorithm>

#include "common/logging.h"

namespace vexo {
namespace mp4parser {

namespace {

constexpr ErrorCode kIncorrectAtomStructure = ParserError(MP4_ERR_INCORRECT_ATOM_STRUCTURE);

// The sample-flags words of the fragmented path, so every frame speaks one convention:
// a sync sample depends on no other; any other sample is non-sync and depends on others.
constexpr uint32_t kSyncSampleFlags = 0x02000000;
constexpr uint32_t kOtherSampleFlags = 0x01010000;

ErrorCode RefuseTables(const char* why) {
    FATAL("Inconsistent sample tables: %s", why);
    return RAISE(kIncorrectAtomStructure);
}

template <typename Entry>
uint64_t TotalSamples(const std::vector<Entry>& entries) {
    uint64_t total = 0;
    for (const Entry& entry : entries) {
        total += entry.sampleCount;
    }
    return total;
}

// Everything that can be checked before a frame is built: the tables agree on the sample count,
// the chunk runs are in order within the chunk list, and the sync samples are sample numbers.
ErrorCode CheckTables(const AtomSTBL& stbl, uint64_t sampleCount) {
    if (stbl.stts == nullptr || stbl.stsc == nullptr || stbl.stco == nullptr) {
        return RAISE(kMissingMandatoryAtom);
    }
    if (TotalSamples(stbl.stts->entries) != sampleCount) {
        return RefuseTables("stts and stsz differ in sample count");
    }
    if (stbl.ctts != nullptr && TotalSamples(stbl.ctts->entries) != sampleCount) {
        return RefuseTables("ctts and stsz differ in sample count");
    }
    const std::vector<stsc_entry_t>& runs = stbl.stsc->entries;
    if (runs.empty() || runs.front().firstChunk != 1) {
        return RefuseTables("stsc does not start at the first chunk");
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        if ((i > 0 && runs[i].firstChunk <= runs[i - 1].firstChunk) ||
            runs[i].firstChunk > stbl.stco->offsets.size()) {
            return RefuseTables("stsc chunk numbers not increasing within the chunk offsets");
        }
    }
    if (stbl.stss != nullptr) {
        uint32_t previous = 0;
        for (uint32_t number : stbl.stss->entries) {
            if (number <= previous || number > sampleCount) {
                return RefuseTables("stss sample numbers not increasing within the samples");
            }
            previous = number;
        }
    }
    return 0;
}

// Walks stts, ctts and stss alongside the samples, one entry at a time.
class SampleTimes {
  public:
    explicit SampleTimes(const AtomSTBL& stbl) : stbl_(stbl) {
        if (stbl.ctts != nullptr) {
            ctts_ = stbl.ctts->entries.data();
            cttsLeft_ = NextCount(ctts_, stbl.ctts->entries.data() + stbl.ctts->entries.size());
        }
        stts_ = stbl.stts->entries.data();
        sttsLeft_ = NextCount(stts_, stts_ + stbl.stts->entries.size());
        if (stbl.stss != nullptr) {
            sync_ = stbl.stss->entries.data();
            syncEnd_ = sync_ + stbl.stss->entries.size();
        }
    }

    // Fills the times and flags of sample `index` (0-based) into frame, then steps on.
    void Next(uint32_t index, frame_t& frame) {
        frame.dts = static_cast<int64_t>(decodeTime_);
        frame.logicalDuration = stts_->sampleDelta;
        decodeTime_ += stts_->sampleDelta;
        if (--sttsLeft_ == 0) {
            ++stts_;
            sttsLeft_ = NextCount(stts_, stbl_.stts->entries.data() + stbl_.stts->entries.size());
        }
        frame.cts = 0;
        if (ctts_ != nullptr) {
            frame.cts = stbl_.ctts->Offset(*ctts_);
            if (--cttsLeft_ == 0) {
                ++ctts_;
                cttsLeft_ = NextCount(ctts_, stbl_.ctts->entries.data() + stbl_.ctts->entries.size());
            }
        }
        bool sync = true;  // without stss every sample is a sync sample
        if (stbl_.stss != nullptr) {
            sync = sync_ != syncEnd_ && *sync_ == index + 1;
            sync_ += sync ? 1 : 0;
        }
        frame.flags = sync ? kSyncSampleFlags : kOtherSampleFlags;
    }

    uint64_t DecodeTime() const { return decodeTime_; }

  private:
    // Skips entries of no samples; the totals were checked, so the end is met only after the last sample.
    template <typename Entry>
    static uint32_t NextCount(const Entry*& entry, const Entry* end) {
        while (entry != end && entry->sampleCount == 0) {
            ++entry;
        }
        return entry != end ? entry->sampleCount : 0;
    }

    const AtomSTBL& stbl_;
    const stts_entry_t* stts_ = nullptr;
    uint32_t sttsLeft_ = 0;
    const ctts_entry_t* ctts_ = nullptr;
    uint32_t cttsLeft_ = 0;
    const uint32_t* sync_ = nullptr;
    const uint32_t* syncEnd_ = nullptr;
    uint64_t decodeTime_ = 0;
};

const AtomSTBL& TrackTables(const AtomTRAK& trak) {
    return *trak.mdia->minf->stbl;
}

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

ErrorCode AppendTableFrames(const AtomTRAK& trak, track_t* track, uint64_t inputEnd, bool mediaToCome,
                            std::vector<frame_t*>& list, FrameArena& arena, uint64_t& endTime) {
    const AtomSTBL& stbl = TrackTables(trak);
    const uint32_t sampleCount = static_cast<uint32_t>(CountTableSamples(trak));
    endTime = 0;
    if (sampleCount == 0) {
        // A fragmented file's empty tables, or none at all.
        const bool noTimes = stbl.stts == nullptr || TotalSamples(stbl.stts->entries) == 0;
        return noTimes ? 0 : RefuseTables("stts and stsz differ in sample count");
    }
    ErrorCode err = CheckTables(stbl, sampleCount);
    if (err != 0) {
        return err;
    }
    const AtomSTSZ& stsz = *stbl.stsz;
    const std::vector<stsc_entry_t>& runs = stbl.stsc->entries;
    const std::vector<uint64_t>& chunks = stbl.stco->offsets;
    SampleTimes times(stbl);
    frame_t frame;
    frame.trackId = track->id;
    frame.trackType = track->type;
    frame.clockRate = trak.mdia->mdhd->cmtd.timescale;
    uint64_t maxFrameSize = track->maxFrameSize;
    uint32_t sample = 0;
    for (size_t r = 0; r < runs.size(); ++r) {
        // Chunk numbers are 1-based; a run lasts up to the next run's first chunk, the last one to the end.
        const uint64_t endChunk = r + 1 < runs.size() ? runs[r + 1].firstChunk - 1 : chunks.size();
        const uint32_t perChunk = runs[r].samplesPerChunk;
        for (uint64_t chunk = runs[r].firstChunk - 1; chunk < endChunk; ++chunk) {
            if (perChunk > sampleCount - sample) {
                return RefuseTables("stsc lists more samples than stsz");
            }
            uint64_t offset = chunks[chunk];
            for (uint32_t k = 0; k < perChunk; ++k, ++sample) {
                const uint32_t size = stsz.Size(sample);
                if (offset > inputEnd || size > inputEnd - offset) {
                    return mediaToCome ? RAISE(kNeedMoreData)
                                       : RefuseTables("a sample lies past the end of the input");
                }
                frame.data = bounds_t(offset, size);
                frame.sampleIndex = sample;
                times.Next(sample, frame);
                list.push_back(arena.Create(frame));
                maxFrameSize = std::max<uint64_t>(maxFrameSize, size);
                offset += size;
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

}  // namespace mp4parser
}  // namespace vexo
