#include "indexbuilder.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/logging.h"
#include "sampletableindex.h"

namespace vexo {
namespace mp4parser {

namespace {

constexpr ErrorCode kInvalidParameters = ParserError(MP4_ERR_INVALID_PARAMETERS);

// How far ahead of the frame being built AppendFragmentFrames asks for memory.
constexpr ptrdiff_t kFramesAhead = 16;

std::atomic<uint64_t> framesAskedFor{0};

// The handlers of text and subtitle tracks.
bool IsTextHandler(uint32_t handler) {
    return handler == FourCC("text") || handler == FourCC("sbtl") || handler == FourCC("subt");
}

// The packed ISO 639-2/T code of mdhd as text; "und" when unset or not three letters.
std::string LanguageText(uint32_t packed) {
    std::string text(3, ' ');
    for (int i = 0; i < 3; ++i) {
        const uint32_t letter = (packed >> (10 - 5 * i)) & 0x1F;
        if (letter < 1 || letter > 26) return "und";
        text[i] = static_cast<char>('a' + letter - 1);
    }
    return text;
}

// A byte range of the input copied out, after checking it lies within the input (a memory
// source refuses a cursor past its end).
ErrorCode CopyRange(DataSource& source, uint64_t offset, uint64_t length, std::vector<uint8_t>& out) {
    const uint64_t size = source.GetSize();
    if (offset > size || length > size - offset) {
        return RAISE(kNeedMoreData);
    }
    out.resize(length);
    if (length != 0) {
        source.SetCursor(offset);
        source.ReadBuffer(out.data(), length);
    }
    return 0;
}

void CopyEntryBoxes(const AtomSampleEntry& entry, sample_entry_format_t& out) {
    out.pixelAspect = entry.pixelAspect;
    out.bitRate = entry.bitRate;
    out.colour = entry.colourInfo;
    out.masteringDisplay = entry.masteringDisplay;
    out.contentLight = entry.contentLight;
}

// What one sample entry tells, and what its configuration bytes add to it. Under iso rules a
// configuration that cannot be read refuses the track with its box's code. fromSample is set
// where the codec string waits for the first sample.
ErrorCode DescribeEntry(const stsd_entry_t& listed, uint32_t handler, DataSource& source,
                        const InputRules& rules, sample_entry_format_t& out, bool& fromSample) {
    fromSample = false;
    const AtomSampleEntry* entry = listed.entry;
    if (entry == nullptr) {
        // An entry the table does not know: the handler tells which of its fields it has.
        out.sampleEntry = listed.type;
        out.codec = FourCCText(listed.type);
        if (handler == FourCC("vide")) {
            out.width = listed.visual.width;
            out.height = listed.visual.height;
        } else if (handler == FourCC("soun")) {
            out.sampleRate = listed.audio.sampleRate;
            out.channelCount = listed.audio.channelCount;
        }
        return 0;
    }
    out.sampleEntry = entry->originalFormat;
    if (entry->sinf != nullptr && entry->sinf->schm != nullptr) {
        out.protectionScheme = entry->sinf->schm->schemeType;
    }
    out.width = entry->fields.width;
    out.height = entry->fields.height;
    CopyEntryBoxes(*entry, out);
    ErrorCode err =
        CopyRange(source, entry->colourProfile.offset, entry->colourProfile.length, out.colour.iccProfile);
    if (err == 0) err = CopyRange(source, entry->configOffset, entry->configLength, out.codecData);
    if (err != 0) {
        return err;
    }
    const bool audio =
        (entry->format != nullptr ? entry->format : entry->entryType)->kind == SampleKind::Audio;
    if (audio) {
        out.sampleRate = entry->fields.sampleRate;
        out.channelCount = entry->fields.channelCount;
    }
    if (entry->format == nullptr) {
        // A protected entry whose original format the table does not know.
        out.codec = FourCCText(out.sampleEntry);
        return 0;
    }
    const sample_entry_type_t& kind = *entry->format;
    if (out.codecData.empty() && kind.describeSample != nullptr) {
        out.codec = FourCCText(kind.type);
        fromSample = true;
        return 0;
    }
    codec_description_t description;
    description.colour = entry->colour;
    description.hasColour = entry->hasColour;
    const bool described = kind.describe(kind.type, out.codecData.data(), out.codecData.size(), description);
    if (!described && rules.allSampleEntries) {
        const config_box_type_t* box = FindConfigBoxType(kind.configBox, rules);
        const uint16_t code = box != nullptr ? box->invalidCode : uint16_t{MP4_ERR_INVALID_PARAMETERS};
        return RAISE(ParserError(code));
    }
    // Under strict rules a configuration that says nothing more still names the entry.
    out.codec = described ? description.codec : FourCCText(kind.type);
    // Sample entries often hold template values (two channels for mono AAC): the configuration wins.
    if (audio && described) {
        if (description.sampleRate != 0) out.sampleRate = description.sampleRate;
        if (description.channelCount != 0) out.channelCount = description.channelCount;
    }
    return 0;
}

// The track's entry among the stsd's: the one that describes it, else the first unknown one.
size_t TrackEntryIndex(const AtomSTSD& stsd) {
    for (size_t i = 0; i < stsd.entries.size(); ++i) {
        if (stsd.entries[i].entry == stsd.entry) return i;
    }
    return 0;
}

// The track's record: its media header, handler and edit list, every sample entry, and the
// fields of the entry that describes the track.
ErrorCode DescribeTrack(const AtomTRAK& trak, DataSource& source, const InputRules& rules, track_t& track) {
    track_format_t& format = track.format;
    const AtomMDIA& mdia = *trak.mdia;
    format.timescale = mdia.mdhd->cmtd.timescale;
    format.duration = mdia.mdhd->cmtd.duration;
    format.language = LanguageText(mdia.mdhd->language);
    format.handlerType = mdia.hdlr == nullptr ? 0 : mdia.hdlr->handlerType;
    const AtomSTSD& stsd = *mdia.minf->stbl->stsd;
    const size_t main = TrackEntryIndex(stsd);
    format.sampleEntries.resize(stsd.entries.size());
    for (size_t i = 0; i < stsd.entries.size(); ++i) {
        sample_entry_format_t& described = format.sampleEntries[i];
        described.index = static_cast<uint32_t>(i + 1);
        bool fromSample = false;
        ErrorCode err =
            DescribeEntry(stsd.entries[i], format.handlerType, source, rules, described, fromSample);
        if (err != 0) {
            return err;
        }
        if (fromSample && i == main) track.codecFromSampleEntry = described.index;
    }
    const AtomSampleEntry* entry = stsd.entry;
    if (entry == nullptr || entry->format == nullptr) {
        // A sample entry the table does not know: its frames are still indexed.
        track.type = IsTextHandler(format.handlerType) ? TRACK_TYPE_TEXT : TRACK_TYPE_OTHER;
    } else {
        track.type = TrackTypeOf(entry->format->kind);
    }
    if (format.sampleEntries.empty()) {
        return 0;
    }
    format.sampleEntryIndex = static_cast<uint32_t>(main + 1);
    static_cast<entry_description_t&>(format) = format.sampleEntries[main];
    return 0;
}

// A movie-timeline duration in the track's timescale, rounded to the nearest tick (halves away
// from zero) and held within int64_t; 0 without a movie timescale.
int64_t ToTrackTicks(unsigned __int128 movieTicks, uint32_t movieTimescale, uint32_t trackTimescale) {
    if (movieTimescale == 0) return 0;
    // Beyond 2^64 movie ticks the result saturates anyway; the clamp keeps the product in 96 bits.
    const unsigned __int128 bounded = std::min<unsigned __int128>(movieTicks, UINT64_MAX);
    const unsigned __int128 ticks = (bounded * trackTimescale + movieTimescale / 2) / movieTimescale;
    return ticks > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(ticks);
}

// The edit list and what it makes of the track's timeline: the media time presentation starts
// from (the first edit that is not empty) and the empty edits before it, as a delay. Edits after
// it are listed, not applied. A negative media time other than -1 is no time at all: it counts as
// empty too.
void DescribeEdits(const AtomMOOV& moov, const AtomTRAK& trak, track_format_t& format) {
    format.movieTimescale = moov.mvhd->cmtd.timescale;
    if (trak.edts == nullptr || trak.edts->elst == nullptr) return;
    format.edits = trak.edts->elst->edits;
    unsigned __int128 empty = 0;  // 2^32 durations of up to 2^64 each fit
    for (const edit_t& edit : format.edits) {
        if (edit.mediaTime >= 0) {
            format.editMediaTime = edit.mediaTime;
            break;
        }
        empty += edit.segmentDuration;
    }
    format.presentationDelay = ToTrackTicks(empty, format.movieTimescale, format.timescale);
}

ErrorCode CreateTrack(const AtomTRAK& trak, DataSource& source, const InputRules& rules, track_t*& created) {
    auto track = std::make_unique<track_t>();
    track->id = trak.tkhd->trackID;
    ErrorCode err = DescribeTrack(trak, source, rules, *track);
    if (err != 0) {
        return err;
    }
    // The track's codec bytes are those of the entry that describes it.
    const std::vector<sample_entry_format_t>& entries = track->format.sampleEntries;
    const size_t main = TrackEntryIndex(*trak.mdia->minf->stbl->stsd);
    if (!entries.empty() && !entries[main].codecData.empty()) {
        const std::vector<uint8_t>& bytes = entries[main].codecData;
        track->codecDataLength = bytes.size();
        track->codecData = new uint8_t[bytes.size()];
        std::copy(bytes.begin(), bytes.end(), track->codecData);
    }
    created = track.release();
    return 0;
}

}  // namespace

void DescribeFromFirstSample(track_t& track, const frame_list_t& frames, DataSource& source,
                             const InputRules& rules) {
    // The sequence header leads the first temporal unit: its first bytes are enough.
    constexpr uint64_t kSampleBytes = 4096;
    const uint32_t index = track.codecFromSampleEntry;
    std::vector<sample_entry_format_t>& entries = track.format.sampleEntries;
    if (index == 0 || frames.empty() || index > entries.size()) return;
    const frame_t* first = frames.front();
    for (const frame_t* frame : frames) {
        if (frame->sampleDescriptionIndex == index) {
            first = frame;
            break;
        }
    }
    track.codecFromSampleEntry = 0;
    if (first->sampleDescriptionIndex != index) return;
    sample_entry_format_t& entry = entries[index - 1];
    const sample_entry_type_t* kind = FindSampleEntryType(entry.sampleEntry, rules);
    std::vector<uint8_t> bytes;
    if (kind == nullptr || kind->describeSample == nullptr ||
        CopyRange(source, first->data.offset, std::min<uint64_t>(first->data.size, kSampleBytes), bytes) !=
            0) {
        return;
    }
    codec_description_t description;
    description.hasColour = entry.colour.colourType == FourCC("nclx");
    description.colour.primaries = entry.colour.primaries;
    description.colour.transfer = entry.colour.transfer;
    description.colour.matrix = entry.colour.matrix;
    description.colour.fullRange = entry.colour.fullRange ? 1 : 0;
    if (!kind->describeSample(kind->type, bytes.data(), bytes.size(), description)) return;
    if (track.format.codec == entry.codec) track.format.codec = description.codec;
    entry.codec = description.codec;
}

namespace {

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
        const AtomTFDT* tfdt = entry.second->tfdt;
        traf.tfdt_baseMediaDecodeTime = tfdt == nullptr ? bounds_t() : tfdt->baseMediaDecodeTimeBounds;
        traf.duration = entry.second->TotalDuration();
    }
    return record;
}

// The sample arrays lie scattered over the heap: asking for a run's records two runs ahead
// hides most of the wait for them.
void PrefetchSamples(const fragment_run_t& run) {
    const char* bytes = reinterpret_cast<const char*>(run.samples);
    const uint64_t length = StoredRecords(run.uniform, run.sampleCount) * sizeof(trun_sample_t);
    for (uint64_t at = 0; at < length; at += 64) {
        __builtin_prefetch(bytes + at);
    }
}

// Walks the samples of one run by running sums, in unsigned 64 bits (hostile sizes and durations
// wrap, they never overflow): emit(offset, decodeTime, sample, i) for each. A run that continues
// its traf, or whose traf has no tfdt, starts where the track's previous run ended
// (nextDecodeTime); returns where this one ends.
template <typename Emit>
uint64_t WalkRun(const fragment_run_t& run, uint64_t nextDecodeTime, Emit emit) {
    uint64_t decodeTime = run.hasDecodeTime && !run.continuesTraf ? run.baseMediaDecodeTime : nextDecodeTime;
    uint64_t offset = run.dataStart;
    for (uint32_t i = 0; i < run.sampleCount; ++i) {
        const trun_sample_t& sample = run.samples[SampleRecord(run.uniform, i)];
        emit(offset, decodeTime, sample, i);
        offset += sample.size;
        decodeTime += sample.duration;
    }
    return decodeTime;
}

// The runs of one traf, in file order; one empty run for a traf without trun.
void DescribeRuns(const AtomMOOF& moof, const AtomTRAF& traf, std::vector<fragment_run_t>& runs) {
    fragment_run_t run;
    run.present = true;
    run.hasDecodeTime = traf.tfdt != nullptr;
    run.sequenceNumber = moof.mfhd->sequenceNumber;
    run.baseMediaDecodeTime = run.hasDecodeTime ? traf.tfdt->baseMediaDecodeTime : 0;
    run.sampleDescriptionIndex = traf.tfhd->sampleDescriptionIndex;
    if (traf.truns.empty()) {
        runs.push_back(run);
        return;
    }
    for (const AtomTRUN* trun : traf.truns) {
        run.signedCts = trun->SignedCompositionOffsets();
        run.uniform = trun->uniform;
        run.sampleCount = trun->sampleCount;
        run.dataStart = trun->dataStart;
        run.samples = trun->samples;
        runs.push_back(run);
        run.continuesTraf = true;
        run.firstSampleIndex += trun->sampleCount;
    }
}

const BaseAtom* FirstMediaData(const RootAtom& root) {
    for (const BaseAtom* child : root.children) {
        if (child->type == ATOM_MDAT) {
            return child;
        }
    }
    return nullptr;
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
    info.header = bounds_t(0, moov->End());
    info.moofs.reserve(info.moofs.size() + root->moofs.size());
    AppendFragmentInfo(root, 0, info);
    const BaseAtom* media = FirstMediaData(*root);
    if (media != nullptr && media->start < moov->start) {
        // A moov written after its media: the header is the moov itself, the payload the media before it.
        info.header = bounds_t(moov->start, moov->size);
        info.payload = bounds_t(media->start, moov->start - media->start);
    }
    return 0;
}

void AppendFragmentInfo(const RootAtom* root, size_t firstMoof, info_t& info) {
    // The payload grows with the fragments after the moov (the usual case, header from 0).
    if (info.header.offset == 0) {
        uint64_t moovEnd = root->moov->End();
        uint64_t lastEnd = root->indexedEnd;
        info.payload = bounds_t(moovEnd, lastEnd > moovEnd ? lastEnd - moovEnd : 0);
    }
    for (size_t m = firstMoof; m < root->moofs.size(); ++m) {
        info.moofs.push_back(DescribeFragment(*root->moofs[m]));
    }
}

ErrorCode BuildTracks(const RootAtom* root, DataSource& source, std::map<uint32_t, track_t*>& tracks) {
    if (!tracks.empty()) {
        FATAL("Invalid tracks parameter");
        return RAISE(kInvalidParameters);
    }
    for (const auto& entry : root->moov->traks) {
        track_t* track = nullptr;
        ErrorCode err = CreateTrack(*entry.second, source, *root->rules, track);
        if (err != 0) {
            return err;
        }
        DescribeEdits(*root->moov, *entry.second, track->format);
        StoreTrack(tracks, track);
    }
    return 0;
}

uint64_t FrameArena::FramesAskedFor() {
    return framesAskedFor.load(std::memory_order_relaxed);
}

void FrameArena::Reserve(uint64_t count) {
    framesAskedFor.fetch_add(count, std::memory_order_relaxed);
    if (static_cast<uint64_t>(end_ - next_) >= count) return;
    // An index that grows a little at a time (live updates) gets blocks as large as the frames it
    // holds, so their number stays logarithmic and large ones come on huge pages; a window that drops
    // old frames keeps them small.
    count = std::max({count, kMinBlockFrames, HeldFrames()});
    if (!blocks_.empty()) {
        blocks_.back().used = next_;
    }
    // Plain storage, content undefined: a frame owns nothing and its destructor does nothing, so a
    // block is freed without visiting its frames, and a frame is constructed before it is read.
    const keptmemory::block_t storage = keptmemory::Allocate(count * sizeof(frame_t));
    if (storage.start == nullptr) throw std::bad_alloc();
    block_t block{storage, static_cast<frame_t*>(storage.start)};
    blocks_.push_back(block);
    next_ = block.first;
    end_ = next_ + storage.length / sizeof(frame_t);
    FreeUnused();
}

void FrameArena::Release() {
    for (const block_t& block : blocks_) {
        keptmemory::Release(block.storage);
    }
    blocks_.clear();
    next_ = nullptr;
    end_ = nullptr;
}

uint64_t FrameArena::HeldFrames() const {
    uint64_t held = 0;
    for (const block_t& block : blocks_) {
        held +=
            static_cast<uint64_t>((block.used != nullptr ? block.used : next_) - block.first) - block.dropped;
    }
    return held;
}

void FrameArena::Drop(const frame_t* first, uint64_t count) {
    auto address = [](const frame_t* frame) { return reinterpret_cast<uintptr_t>(frame); };
    for (block_t& block : blocks_) {
        const frame_t* limit = block.used != nullptr ? block.used : next_;
        if (address(first) >= address(block.first) && address(first) < address(limit)) {
            block.dropped += count;
            break;
        }
    }
    FreeUnused();
}

void FrameArena::FreeUnused() {
    auto unused = [](const block_t& block) {
        return block.used != nullptr && block.dropped == static_cast<uint64_t>(block.used - block.first);
    };
    auto kept = std::remove_if(blocks_.begin(), blocks_.end(), [&](const block_t& block) {
        if (!unused(block)) return false;
        keptmemory::Release(block.storage);
        return true;
    });
    blocks_.erase(kept, blocks_.end());
}

void ReleaseSampleRecords(RootAtom* root, size_t) {
    // The moofs from firstMoof on are those read since the detail was last released: their truns,
    // and the sample records with them, go with it.
    root->ReleaseFragmentDetail();
}

fragment_runs_t IndexFragmentRuns(const RootAtom* root, const std::map<uint32_t, track_t*>& tracks,
                                  size_t firstMoof) {
    fragment_runs_t runs;
    IndexFragmentRuns(root, tracks, firstMoof, runs);
    return runs;
}

void IndexFragmentRuns(const RootAtom* root, const std::map<uint32_t, track_t*>& tracks, size_t firstMoof,
                       fragment_runs_t& runs) {
    KeyByTracks(runs, tracks);
    for (auto& entry : runs) {
        entry.second.clear();
    }
    const size_t count = root->moofs.size() - std::min(firstMoof, root->moofs.size());
    // Nothing is sized by moofs times tracks: a hostile input of many tracks and many moofs
    // lists only the trafs it holds, and under strict rules a track's runs end at its first absent
    // one, where building its frames stops.
    // The usual moof holds a traf of every track: one run each is reserved, which spares the copies
    // of doubling, within what the moofs' bytes can hold (a run takes a trun of 16 bytes at least,
    // or a traf and its tfhd), so many tracks in few bytes reserve no more than that.
    constexpr uint64_t kMinRunBytes = 16;
    uint64_t reservable = root->ScannedMoofBytes() / kMinRunBytes;
    for (auto& entry : runs) {
        const uint64_t wanted = std::min<uint64_t>(count, reservable);
        if (entry.second.capacity() < wanted) entry.second.reserve(wanted);
        reservable -= wanted;
    }
    const bool noteMissing = !root->rules->missingTrafs;
    for (size_t m = 0; m < count; ++m) {
        const AtomMOOF* moof = root->moofs[firstMoof + m];
        // Both maps ascend by track ID: one walk pairs each track with its traf.
        auto traf = moof->trafs.begin();
        for (auto& entry : runs) {
            if (!entry.second.empty() && !entry.second.back().present) continue;
            const size_t before = entry.second.size();
            while (traf != moof->trafs.end() && traf->first < entry.first) ++traf;
            if (traf != moof->trafs.end() && traf->first == entry.first) {
                DescribeRuns(*moof, *traf->second, entry.second);
            } else if (noteMissing) {
                entry.second.emplace_back();
            }
            for (size_t r = before; r < entry.second.size(); ++r)
                entry.second[r].moof = static_cast<uint32_t>(m);
        }
    }
}

ErrorCode CheckFrameBudget(const fragment_runs_t& runs, uint64_t inputSize) {
    if (CountSamples(runs) > inputSize) {
        FATAL("More samples than bytes in the input");
        return RAISE(ParserError(MP4_ERR_TOO_MANY_SAMPLES));
    }
    return 0;
}

uint64_t CountSamples(const std::vector<fragment_run_t>& runs) {
    uint64_t count = 0;
    for (const fragment_run_t& run : runs) {
        count += run.sampleCount;
    }
    return count;
}

uint64_t CountSamples(const fragment_runs_t& runs) {
    uint64_t count = 0;
    for (const auto& entry : runs) {
        count += CountSamples(entry.second);
    }
    return count;
}

ErrorCode BuildTrackFrames(const RootAtom* root, const std::vector<fragment_run_t>& runs, track_t* track,
                           frame_list_t& list, FrameArena& arena, bool& inDecodeOrder, bool withTables,
                           uint64_t* resumeDecodeTime) {
    const AtomMOOV* moov = root->moov;
    auto trak = track == nullptr ? moov->traks.end() : moov->traks.find(track->id);
    if (trak == moov->traks.end()) {
        FATAL("Invalid track provided");
        return RAISE(kInvalidParameters);
    }
    if (moov->mvex == nullptr && !root->rules->sampleTables) {
        WARN("%s not yet implemented", "");
        return RAISE(ParserError(MP4_ERR_NOT_IMPLEMENTED));
    }
    const bool tables = withTables && root->rules->sampleTables;
    const uint64_t wanted =
        list.size() + CountSamples(runs) + (tables ? CountTableSamples(*trak->second) : 0);
    // Updates append a little at a time: growing geometrically keeps each append amortised constant.
    if (wanted > list.capacity()) {
        list.reserve(std::max<uint64_t>(wanted, list.empty() ? 0 : list.capacity() * 2));
    }
    inDecodeOrder = true;
    uint64_t nextDecodeTime = resumeDecodeTime != nullptr ? *resumeDecodeTime : 0;
    if (tables) {
        // The moov's samples come first; the track's fragments, if any, go on after them.
        // The media may be still to come: an incomplete atom follows the complete ones, or no
        // mdat has arrived yet.
        const bool mediaToCome = root->inputSize > root->size || root->mdat == nullptr;
        ErrorCode err =
            AppendTableFrames(*trak->second, track, root->size, mediaToCome, list, arena, nextDecodeTime);
        if (err != 0) {
            return err;
        }
    }
    for (size_t r = 0; r < runs.size(); ++r) {
        if (r + 2 < runs.size()) {
            PrefetchSamples(runs[r + 2]);
        }
        ErrorCode err =
            AppendFragmentFrames(track, list, trak->second, runs[r], arena, inDecodeOrder, nextDecodeTime);
        if (err != 0) {
            return err;
        }
    }
    track->framesCount = list.size();
    if (resumeDecodeTime != nullptr) {
        *resumeDecodeTime = nextDecodeTime;
    }
    return 0;
}

ErrorCode AppendFragmentFrames(track_t* track, frame_list_t& list, const AtomTRAK* trak,
                               const fragment_run_t& run, FrameArena& arena, bool& inDecodeOrder,
                               uint64_t& nextDecodeTime) {
    if (!run.present) {
        FATAL("Invalid track ID provided");
        return RAISE(kInvalidParameters);
    }
    frame_t frame;
    frame.trackId = track->id;
    frame.trackType = track->type;
    frame.clockRate = trak->mdia->mdhd->cmtd.timescale;
    frame.sequenceNumber = run.sequenceNumber;
    frame.sampleDescriptionIndex = run.sampleDescriptionIndex;
    int64_t previousDts = list.empty() ? INT64_MIN : list.back()->dts;
    bool ordered = inDecodeOrder;
    uint64_t maxFrameSize = track->maxFrameSize;
    nextDecodeTime =
        WalkRun(run, nextDecodeTime,
                [&](uint64_t offset, uint64_t decodeTime, const trun_sample_t& sample, uint32_t i) {
                    frame.data = bounds_t(offset, sample.size);
                    frame.dts = static_cast<int64_t>(decodeTime);
                    frame.cts = run.signedCts
                                    ? static_cast<int64_t>(static_cast<int32_t>(sample.compositionTimeOffset))
                                    : static_cast<int64_t>(sample.compositionTimeOffset);
                    frame.flags = sample.flags;
                    frame.logicalDuration = sample.duration;
                    frame.sampleIndex = run.firstSampleIndex + i;
                    frame_t* created = arena.Create(frame);
                    // The frames of a run are consecutive: asking for a later one's line now hides most of
                    // the wait for it when only a few frames are built at a time (live updates).
                    __builtin_prefetch(created + kFramesAhead, 1);
                    list.push_back(created);
                    // Noted while the frame is at hand, so the sort can skip a list already in order.
                    ordered &= frame.dts >= previousDts;
                    previousDts = frame.dts;
                    maxFrameSize = std::max<uint64_t>(maxFrameSize, sample.size);
                });
    track->maxFrameSize = maxFrameSize;
    inDecodeOrder = ordered;
    return 0;
}

bool FragmentsFitRecords(const RootAtom* root, const fragment_runs_t& runs,
                         const std::map<uint32_t, track_t*>& tracks, bool withTables) {
    const AtomMOOV* moov = root->moov;
    const bool tables = withTables && root->rules->sampleTables;
    if (moov->mvex == nullptr && !root->rules->sampleTables) return false;
    for (const auto& entry : tracks) {
        auto trak = moov->traks.find(entry.first);
        if (trak == moov->traks.end() || (tables && !TablesListNothing(*trak->second))) return false;
        auto found = runs.find(entry.first);
        if (found == runs.end()) return false;
        for (const fragment_run_t& run : found->second) {
            if (!run.present) return false;
        }
    }
    return true;
}

namespace {

// Appends the runs' frames as records to the track being written, from position on (each run's
// moof counted from fragmentBase), behind a frame of decode time previousDts. False when they do
// not follow one another in decode order.
bool AppendRunRecords(const fragment_run_t* runs, size_t count, uint64_t fragmentBase, uint64_t position,
                      int64_t previousDts, record_track_t& held, FrameRecords& records, track_t* track,
                      uint64_t& nextDecodeTime) {
    // Updates add a few at a time: growing geometrically keeps each amortised constant.
    if (held.runs.size() + count > held.runs.capacity()) {
        held.runs.reserve(std::max(held.runs.size() + count, 2 * held.runs.capacity()));
    }
    bool ordered = true;
    uint64_t maxFrameSize = track->maxFrameSize;
    for (size_t r = 0; r < count; ++r) {
        if (r + 2 < count) {
            PrefetchSamples(runs[r + 2]);
        }
        const fragment_run_t& run = runs[r];
        record_run_t described;
        described.first = position;
        described.count = run.sampleCount;
        described.moof = fragmentBase + run.moof;
        described.sequenceNumber = run.sequenceNumber;
        described.firstSampleIndex = run.firstSampleIndex;
        described.sampleDescriptionIndex = run.sampleDescriptionIndex;
        described.signedCts = run.signedCts;
        held.runs.push_back(described);
        position += run.sampleCount;
        nextDecodeTime =
            WalkRun(run, nextDecodeTime,
                    [&](uint64_t offset, uint64_t decodeTime, const trun_sample_t& sample, uint32_t) {
                        frame_record_t record;
                        record.offset = offset;
                        record.dts = decodeTime;
                        record.size = sample.size;
                        record.duration = sample.duration;
                        record.flags = sample.flags;
                        record.cts = sample.compositionTimeOffset;
                        records.Append(record);
                        const int64_t dts = static_cast<int64_t>(decodeTime);
                        ordered &= dts >= previousDts;
                        previousDts = dts;
                        maxFrameSize = std::max<uint64_t>(maxFrameSize, sample.size);
                    });
    }
    track->maxFrameSize = maxFrameSize;
    return ordered;
}

}  // namespace

bool UpdateFitsRecords(const RootAtom* root, const std::map<uint32_t, track_t*>& tracks) {
    const AtomMOOV* moov = root->moov;
    if (moov->mvex == nullptr && !root->rules->sampleTables) return false;
    for (const auto& entry : tracks) {
        auto trak = moov->traks.find(entry.first);
        if (trak == moov->traks.end() ||
            trak->second->mdia->mdhd->cmtd.timescale != entry.second->format.timescale) {
            return false;
        }
    }
    return true;
}

bool AppendFragmentRecords(const std::vector<fragment_run_t>& runs, uint64_t position, record_track_t& held,
                           FrameRecords& records, track_t* track, uint64_t& nextDecodeTime) {
    return AppendRunRecords(runs.data(), runs.size(), 0, position, INT64_MIN, held, records, track,
                            nextDecodeTime);
}

void BuildTrackRecords(const RootAtom* root, const std::vector<fragment_run_t>& runs, track_t* track,
                       FrameRecords& records, uint64_t& nextDecodeTime) {
    const AtomTRAK* trak = root->moov->traks.at(track->id);
    record_track_t& held = records.AddTrack(track->id, track->type, trak->mdia->mdhd->cmtd.timescale);
    records.EndTrack(
        AppendRunRecords(runs.data(), runs.size(), 0, 0, INT64_MIN, held, records, track, nextDecodeTime));
    track->framesCount = held.count;
}

ErrorCode AppendTrackRecords(const std::vector<fragment_run_t>& runs, uint64_t fragmentBase, track_t* track,
                             FrameRecords& records, uint64_t& nextDecodeTime) {
    int64_t lastDts = 0;
    uint64_t position = 0;
    record_track_t& held = records.ExtendTrack(track->id, lastDts, position);
    // As the frames' update: the runs up to one whose moof has no traf of the track are built.
    size_t present = 0;
    while (present < runs.size() && runs[present].present) ++present;
    records.EndAppend(AppendRunRecords(runs.data(), present, fragmentBase, position, lastDts, held, records,
                                       track, nextDecodeTime));
    track->framesCount = held.count;
    if (present != runs.size()) {
        FATAL("Invalid track ID provided");
        return RAISE(kInvalidParameters);
    }
    return 0;
}

}  // namespace mp4parser
}  // namespace vexo
