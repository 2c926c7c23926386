#include "indexbuilder.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/logging.h"

namespace vexo {
namespace mp4parser {

namespace {

constexpr ErrorCode kInvalidParameters = ParserError(MP4_ERR_INVALID_PARAMETERS);

// The codec configuration bytes of a track: the avcC body for video, the esds body after its
// version and flags for audio.
struct codec_range_t {
    uint32_t type;
    uint64_t offset;
    uint64_t length;
};

codec_range_t CodecRange(const AtomSTSD& stsd) {
    if (stsd.avc1 != nullptr) {
        return {TRACK_TYPE_VIDEO, stsd.avc1->avcC->payloadOffset, stsd.avc1->avcC->payloadLength};
    }
    return {TRACK_TYPE_AUDIO, stsd.mp4a->esds->payloadOffset, stsd.mp4a->esds->payloadLength};
}

ErrorCode CreateTrack(const AtomTRAK& trak, DataSource& source, track_t*& created) {
    codec_range_t codec = CodecRange(*trak.mdia->minf->stbl->stsd);
    // Checked before moving the cursor: a memory source refuses a cursor past its end.
    uint64_t size = source.GetSize();
    if (codec.offset > size || codec.length > size - codec.offset) {
        return RAISE(kNeedMoreData);
    }
    auto track = std::make_unique<track_t>();
    track->id = trak.tkhd->trackID;
    track->type = codec.type;
    track->codecDataLength = codec.length;
    source.SetCursor(codec.offset);
    track->codecData = new uint8_t[codec.length];
    source.ReadBuffer(track->codecData, codec.length);
    created = track.release();
    return 0;
}

void StoreTrack(std::map<uint32_t, track_t*>& tracks, track_t* track) {
    track_t*& slot = tracks[track->id];
    if (slot != nullptr) {
        delete[] slot->codecData;
        delete slot;
    }
    slot = track;
}

info_moof_t DescribeFragment(const AtomMOOF& moof) {
    info_moof_t record;
    record.mfhd_sequence_number = moof.mfhd->sequenceNumberBounds;
    for (const auto& entry : moof.trafs) {
        info_traf_t& traf = record.trafs[entry.first];
        traf.trackID = entry.first;
        traf.tfdt_baseMediaDecodeTime = entry.second->tfdt->baseMediaDecodeTimeBounds;
        traf.duration = entry.second->trun->totalDuration;
    }
    return record;
}

uint64_t CountTrackSamples(const RootAtom* root, uint32_t trackId) {
    uint64_t count = 0;
    for (const AtomMOOF* moof : root->moofs) {
        auto found = moof->trafs.find(trackId);
        if (found != moof->trafs.end()) {
            count += found->second->trun->sampleCount;
        }
    }
    return count;
}

}  // namespace

ErrorCode BuildInfo(const RootAtom* root, DataSource&, info_t& info) {
    if (root->children.empty()) {
        return RAISE(kNeedMoreData);
    }
    const AtomMOOV* moov = root->moov;
    info.moov.mvhd = moov->mvhd->cmtd.bounds;
    for (const auto& entry : moov->traks) {
        info_trak_t& trak = info.moov.tracks[entry.first];
        trak.trackID = entry.first;
        trak.tkhd = entry.second->tkhd->cmtdBounds;
        trak.mdhd = entry.second->mdia->mdhd->cmtd.bounds;
    }
    uint64_t moovEnd = moov->End();
    uint64_t lastEnd = root->children.back()->End();
    info.header = bounds_t(0, moovEnd);
    info.payload = bounds_t(moovEnd, lastEnd > moovEnd ? lastEnd - moovEnd : 0);
    info.moofs.reserve(info.moofs.size() + root->moofs.size());
    for (const AtomMOOF* moof : root->moofs) {
        info.moofs.push_back(DescribeFragment(*moof));
    }
    return 0;
}

ErrorCode BuildTracks(const RootAtom* root, DataSource& source, std::map<uint32_t, track_t*>& tracks) {
    if (!tracks.empty()) {
        FATAL("Invalid tracks parameter");
        return RAISE(kInvalidParameters);
    }
    for (const auto& entry : root->moov->traks) {
        track_t* track = nullptr;
        ErrorCode err = CreateTrack(*entry.second, source, track);
        if (err != 0) {
            return err;
        }
        StoreTrack(tracks, track);
    }
    return 0;
}

void FrameArena::Reserve(uint64_t count) {
    if (static_cast<uint64_t>(end_ - next_) >= count) return;
    count = std::max(count, kMinBlockFrames);
    // Plain storage: a frame owns nothing and its destructor does nothing, so a block is freed
    // without visiting its frames.
    frame_t* block = static_cast<frame_t*>(::operator new(count * sizeof(frame_t)));
    blocks_.push_back(block);
    next_ = block;
    end_ = block + count;
}

void FrameArena::Release() {
    for (frame_t* block : blocks_) {
        ::operator delete(block);
    }
    blocks_.clear();
    next_ = nullptr;
    end_ = nullptr;
}

ErrorCode BuildTrackFrames(const RootAtom* root, track_t* track, std::vector<frame_t*>& list,
                           FrameArena& arena, bool& inDecodeOrder) {
    const AtomMOOV* moov = root->moov;
    auto trak = track == nullptr ? moov->traks.end() : moov->traks.find(track->id);
    if (trak == moov->traks.end()) {
        FATAL("Invalid track provided");
        return RAISE(kInvalidParameters);
    }
    if (moov->mvex == nullptr) {
        WARN("%s not yet implemented", "");
        return RAISE(ParserError(MP4_ERR_NOT_IMPLEMENTED));
    }
    list.reserve(list.size() + CountTrackSamples(root, track->id));
    inDecodeOrder = true;
    for (const AtomMOOF* moof : root->moofs) {
        ErrorCode err = AppendFragmentFrames(root, track, list, trak->second, moof, arena, inDecodeOrder);
        if (err != 0) {
            return err;
        }
    }
    track->framesCount = list.size();
    return 0;
}

ErrorCode AppendFragmentFrames(const RootAtom*, track_t* track, std::vector<frame_t*>& list,
                               const AtomTRAK* trak, const AtomMOOF* moof, FrameArena& arena,
                               bool& inDecodeOrder) {
    auto traf = moof->trafs.find(track->id);
    if (traf == moof->trafs.end()) {
        FATAL("Invalid track ID provided");
        return RAISE(kInvalidParameters);
    }
    const AtomTRUN* trun = traf->second->trun;
    // Running sums in unsigned 64 bits: hostile sizes and durations wrap, they never overflow.
    uint64_t decodeTime = traf->second->tfdt->baseMediaDecodeTime;
    uint64_t offset = moof->start + static_cast<uint64_t>(trun->dataOffset);
    frame_t frame;
    frame.trackId = track->id;
    frame.trackType = track->type;
    frame.clockRate = trak->mdia->mdhd->cmtd.timescale;
    frame.sequenceNumber = moof->mfhd->sequenceNumber;
    int64_t previousDts = list.empty() ? INT64_MIN : list.back()->dts;
    bool ordered = inDecodeOrder;
    uint64_t maxFrameSize = track->maxFrameSize;
    for (uint32_t i = 0; i < trun->sampleCount; ++i) {
        const trun_sample_t& sample = trun->samples[i];
        frame.data = bounds_t(offset, sample.size);
        frame.dts = static_cast<int64_t>(decodeTime);
        frame.cts = sample.compositionTimeOffset;
        frame.flags = sample.flags;
        frame.logicalDuration = sample.duration;
        frame.sampleIndex = i;
        list.push_back(arena.Create(frame));
        // Noted while the frame is at hand, so the sort can skip a list already in order.
        ordered &= frame.dts >= previousDts;
        previousDts = frame.dts;
        maxFrameSize = std::max<uint64_t>(maxFrameSize, sample.size);
        offset += sample.size;
        decodeTime += sample.duration;
    }
    track->maxFrameSize = maxFrameSize;
    inDecodeOrder = ordered;
    return 0;
}

uint64_t CountFragmentSamples(const RootAtom* root, const std::map<uint32_t, track_t*>& tracks) {
    uint64_t count = 0;
    for (const auto& entry : tracks) {
        count += CountTrackSamples(root, entry.first);
    }
    return count;
}

}  // namespace mp4parser
}  // namespace vexo
