#include "mp4parserimpl.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>

#include "atoms/atoms.h"
#include "atoms/indexbuilder.h"
#include "atoms/sampletableindex.h"
#include "codecstrings.h"
#include "common/logging.h"
#include "common/stringutils.h"
#include "frameorder.h"

namespace vexo {
namespace mp4parser {

namespace {

const char* const kParserErrorTexts[] = {
    "OK",
    "Functionality not yet implemented",
    "Opening the data source failed",
    "No valid source defined",
    "No more frames",
    "Need more data",
    "Incorrect atom size",
    "Incorrect atom structure",
    "Missing mandatory atom",
    "Invalid track ID",
    "Invalid number of codecs per track detected",
    "A fragment detected on a non-fragmented MP4",
    "An atom contains too many samples",
    "The TRUN version is not supported",
    "No audio/video tracks detected",
    "No valid mp4 parts detected",
    "Invalid video codec structure",
    "Invalid audio codec structure",
    "Invalid function parameters",
    "Specified range not available",
    "unknown",
};

const char* DescribeParserError(uint16_t localCode) {
    return DescribeFromTable(kParserErrorTexts, localCode);
}

ErrorModuleHandle parserModuleHandle;
ErrorModuleRegistration parserModule(parserModuleHandle, ERROR_MODULE_PARSER, DescribeParserError);

using frame_span_t = frame_span_of<frame_t*>;

// CompareFrames as a function object, so the sort and merge templates inline it.
struct FrameOrder {
    bool operator()(const frame_t* a, const frame_t* b) const { return CompareFrames(a, b); }
};

size_t SortInNewFrames(frame_list_t& frames, size_t before, frame_list_t& scratch) {
    return SortInNew(frames, before, scratch, FrameOrder());
}

size_t MergeNewFrames(const std::vector<frame_span_t>& spans, frame_list_t& merged, frame_list_t& scratch) {
    return MergeNew<frame_t*>(spans, merged, scratch, FrameOrder());
}

// Takes the frames of the given runs out of the list: from its front when they are all there (a
// window moving over a stream in decode order), else wherever they stand.
void RemoveFrames(frame_list_t& list, std::vector<fragment_frames_t> runs) {
    uint64_t total = 0;
    for (const fragment_frames_t& run : runs) total += run.count;
    if (total == 0) return;
    auto address = [](const frame_t* frame) { return reinterpret_cast<uintptr_t>(frame); };
    std::sort(runs.begin(), runs.end(), [&](const fragment_frames_t& a, const fragment_frames_t& b) {
        return address(a.first) < address(b.first);
    });
    auto dropped = [&](const frame_t* frame) {
        auto after = std::upper_bound(
            runs.begin(), runs.end(), address(frame),
            [&](uintptr_t at, const fragment_frames_t& run) { return at < address(run.first); });
        if (after == runs.begin()) return false;
        const fragment_frames_t& run = *(after - 1);
        return address(frame) < address(run.first + run.count);
    };
    size_t front = 0;
    while (front < list.size() && front < total && dropped(list[front])) ++front;
    if (front == total) {
        list.erase(list.begin(), list.begin() + front);
    } else {
        list.erase(std::remove_if(list.begin(), list.end(), dropped), list.end());
    }
}

// The last update's place in a list that lost `removed` frames from its front (a window).
void ShiftAfterDrop(uint64_t& from, uint64_t& count, uint64_t removed, uint64_t size) {
    from = from > removed ? from - removed : 0;
    count = std::min<uint64_t>(count, size - std::min<uint64_t>(from, size));
}

// Scratch lists longer than this are not kept after an index step: an update needs far less, and
// a first build's would pin a large block for nothing.
constexpr size_t kScratchKept = 1 << 14;

template <typename T, typename Allocator>
void TrimScratch(std::vector<T, Allocator>& scratch) {
    if (scratch.capacity() > kScratchKept) std::vector<T, Allocator>().swap(scratch);
}

}  // namespace

MP4Parser* MP4Parser::GetInstance(ErrorCode&) {
    return new MP4ParserImpl();
}

void MP4Parser::ReleaseInstance(MP4Parser* parser) {
    delete parser;
}

MP4ParserImpl::MP4ParserImpl() {
    keptmemory::BeginUse();
}

MP4ParserImpl::~MP4ParserImpl() {
    Reset();
    keptmemory::EndUse();
}

void MP4ParserImpl::DiscardIndex() {
    // Forgets every frame at once, also those a failed build kept out of allFrames. The storage
    // goes to the kept pool, where the next build (of any parser) finds it if the cap left room.
    frameStore.Release();
    frameRecords.Clear();
    frame_list_t().swap(allFrames);
    framesByTrack.clear();
    // All of it, bounds included: a failed feed must not show the previous input's header ranges.
    info = info_t();
    for (auto& entry : tracks) {
        delete[] entry.second->codecData;
        delete entry.second;
    }
    tracks.clear();
    delete root;
    root = nullptr;
    maxFrameSize = 0;
    indexResult = 0;
    fragments.clear();
    nextDecodeTimes.clear();
    firstFragment = 0;
    lastUpdate = update_t();
    updateFailure = 0;
}

void MP4ParserImpl::Reset() {
    DiscardIndex();
    delete source;
    source = nullptr;
    keptmemory::Release(ownedData);
    ownedData = keptmemory::block_t();
}

ErrorCode MP4ParserImpl::Parse(bool waitForFragments) {
    // The tree is read once per input; asking again gets the same answer, also when building failed.
    if (root != nullptr) {
        return indexResult;
    }
    root = new RootAtom();
    root->rules = rules;
    ErrorCode err = root->ReadAll(*source, waitForFragments);
    if (err != 0) {
        delete root;
        root = nullptr;
        return err;
    }
    indexResult = BuildIndex();
    if (indexResult == ParserError(MP4_ERR_NEED_MORE_DATA) && rules->incompleteTail) {
        // Samples the moov lists lie past the bytes there are (a cut or growing progressive
        // file): nothing is kept, so the next end or update reads the input again.
        const ErrorCode err = indexResult;
        DiscardIndex();
        return err;
    }
    return indexResult;
}

ErrorCode MP4ParserImpl::ParseChecked() {
    const bool parses = root == nullptr;
    ForgetReadFailureSite();
    const ErrorCode err = CheckedRead(Parse(false));
    if (parses) ExplainOutcome(err);
    return err;
}

// One line for an operator: why an input was refused and where reading stopped, or how much of a
// cut input the index leaves out. A parse asked again gives its answer without a second line.
void MP4ParserImpl::ExplainOutcome(ErrorCode err) {
    const uint64_t size = source->GetSize();
    if (err != 0 && rules->explainRefusals) {
        const read_failure_site_t& site = GetReadFailureSite();
        const std::string where = !site.known ? FormatString("in an input of %" PRIu64 " bytes", size)
                                  : site.size == 0
                                      ? FormatString("at the box header at offset %" PRIu64, site.start)
                                      : FormatString("in `%s` at offset %" PRIu64 " (%" PRIu64 " bytes)",
                                                     FourCCText(site.type).c_str(), site.start, site.size);
        LOG(LOG_ERROR, "input refused: %s (0x%08x) %s", GetErrorDescription(err), err, where.c_str());
        return;
    }
    const uint64_t tail = err == 0 && rules->explainCutInput ? GetIncompleteTailSize() : 0;
    if (tail != 0) {
        WARN("input cut short: the last %" PRIu64 " of %" PRIu64 " bytes, from offset %" PRIu64
             ", hold an incomplete box or fragment and are not indexed",
             tail, size, size - tail);
    }
}

ErrorCode MP4ParserImpl::CheckedRead(ErrorCode err) {
    ErrorCode readFailure = source->GetReadFailure();
    if (readFailure == 0) {
        return err;
    }
    // The input shrank while it was read: whatever the zeros parsed to describes nothing, so drop
    // it all and keep only the source, as after any failed read.
    DiscardIndex();
    return RAISE(readFailure);
}

ErrorCode MP4ParserImpl::FeedDataUpdate() {
    if (source == nullptr) {
        return RAISE(ParserError(MP4_ERR_NO_VALID_SOURCE));
    }
    const ErrorCode refreshed = source->Refresh();
    if (root != nullptr && refreshed != 0) {
        // The input shrank before anything new was read: the index of the earlier reads stays, as
        // after any failed update, and the failure is for good.
        if (updateFailure == 0 && indexResult == 0) updateFailure = refreshed;
        lastUpdate = update_t();
        lastUpdate.firstFragment = firstFragment + fragments.size();
        return RAISE(refreshed);
    }
    // Until a first parse succeeds, each update tries one over what is complete so far.
    return CheckedRead(root == nullptr ? Parse(true) : Update());
}

ErrorCode MP4ParserImpl::Update() {
    // A feed whose index could not be built, or a stream that went wrong, stays as it is.
    if (indexResult != 0 || updateFailure != 0) {
        lastUpdate = update_t();
        lastUpdate.firstFragment = firstFragment + fragments.size();
        return indexResult != 0 ? indexResult : updateFailure;
    }
    // The tracks' entries stay for PlaceNewFrames to fill again: the tracks are those of the first build.
    lastUpdate.firstFragment = firstFragment + fragments.size();
    lastUpdate.fragmentCount = 0;
    lastUpdate.framesAdded = 0;
    lastUpdate.allFramesFrom = 0;
    const size_t firstMoof = root->moofs.size();
    const size_t infoMoofs = info.moofs.size();
    const bounds_t payload = info.payload;
    const uint64_t indexedEnd = root->indexedEnd;
    ErrorCode err = root->ReadMore(*source);
    if (err == 0) {
        AppendFragmentInfo(root, firstMoof, info);
        err = IndexFragments(firstMoof, false);
        if (err == 0) DescribeWaitingCodecs();
    }
    if (err != 0) {
        // The info as it stood, payload included: it must not cover fragments the index left out.
        info.moofs.erase(info.moofs.begin() + std::min(infoMoofs, info.moofs.size()), info.moofs.end());
        info.payload = payload;
        // And the tree: the tail and what may be released are those of the last good update.
        root->ForgetReadFrom(indexedEnd);
        lastUpdate = update_t();
        updateFailure = err;
    }
    return err;
}

ErrorCode MP4ParserImpl::BuildIndex() {
    ErrorCode err = BuildInfo(root, *source, info);
    if (err != 0) {
        return err;
    }
    err = BuildTracks(root, *source, tracks);
    if (err != 0) {
        return err;
    }
    if (tracks.empty()) {
        return RAISE(ParserError(MP4_ERR_NO_TRACKS));
    }
    err = IndexFragments(0, true);
    if (err == 0) DescribeWaitingCodecs();
    return err;
}

// Codec strings that wait for a track's first sample, once it has frames.
void MP4ParserImpl::DescribeWaitingCodecs() {
    for (auto& entry : tracks) {
        if (entry.second->codecFromSampleEntry == 0) continue;
        if (!frameRecords.Held()) {
            DescribeFromFirstSample(*entry.second, framesByTrack[entry.first], *source, *rules);
            continue;
        }
        // Frames held as records: the first of the entry in decode order, copied out, stands for
        // the list (or the list's first frame, when no frame names the entry).
        frame_t found;
        frame_list_t first;
        constexpr uint64_t kBatch = 256;
        frame_t batch[kBatch];
        uint64_t from = 0;
        for (uint64_t n; first.empty() && (n = CopyFrames(entry.first, from, kBatch, batch)) != 0;
             from += n) {
            if (from == 0) found = batch[0];
            for (uint64_t i = 0; i < n; ++i) {
                if (batch[i].sampleDescriptionIndex != entry.second->codecFromSampleEntry) continue;
                found = batch[i];
                first.push_back(&found);
                break;
            }
        }
        if (first.empty() && from != 0) first.push_back(&found);
        DescribeFromFirstSample(*entry.second, first, *source, *rules);
    }
}

// Builds the frames of the moofs from firstMoof on at the end of each track's list, then places
// them in order in the lists and allFrames. When a track fails in the first build, allFrames
// lists the tracks built before it, one after another, unmerged; in an update, every list is
// taken back to where it stood.
ErrorCode MP4ParserImpl::IndexFragments(size_t firstMoof, bool firstBuild) {
    IndexFragmentRuns(root, tracks, firstMoof, runs_);
    const fragment_runs_t& runs = runs_;
    ErrorCode budget = CheckFrameBudget(runs, source->GetSize());
    if (budget != 0) {
        TrimScratch();
        return budget;
    }
    const bool tables = firstBuild && rules->sampleTables;
    if (tables && FrameRecordsOn() && IndexTablesAtOnce(runs)) {
        return 0;
    }
    // Also a first parse without frames yet: a live stream's moov, whose updates then go on as records.
    if (firstBuild && FrameRecordsOn() && FragmentsFitRecords(root, runs, tracks, tables) &&
        frameRecords.Reserve(CountSamples(runs))) {
        IndexAsRecords(runs);
        return 0;
    }
    if (!firstBuild && frameRecords.Held()) {
        KeyByTracks(recordsAdded_, tracks);
        for (auto& entry : recordsAdded_) entry.second = CountSamples(runs.at(entry.first));
        if (UpdateFitsRecords(root, tracks) && frameRecords.BeginUpdate(recordsAdded_)) {
            return AppendAsRecords(firstMoof, runs);
        }
        // More frames than the records' positions address, or a moov that changed: on with frame_t.
    }
    // Records an update could not extend: new frames go after frame_t objects.
    if (!firstBuild) BuildFramesOnce();
    // One block for all new frames, so each run's frames are consecutive objects (fragment_t).
    frameStore.Reserve(CountSamples(runs) + (tables ? CountTableSamples(root, tracks) : 0));
    KeyByTracks(steps_, tracks);
    for (auto& entry : steps_) {
        entry.second = track_step_t();  // none built yet: a failure takes back only those that were
    }
    for (auto& entry : tracks) {
        frame_list_t& list = framesByTrack[entry.first];
        track_step_t& step = steps_[entry.first];
        step.built = true;
        step.before = list.size();
        step.maxFrameSize = entry.second->maxFrameSize;
        uint64_t& nextDecodeTime = nextDecodeTimes[entry.first];
        step.nextDecodeTime = nextDecodeTime;
        ErrorCode err = BuildTrackFrames(root, runs.at(entry.first), entry.second, list, frameStore,
                                         step.inDecodeOrder, tables, &nextDecodeTime);
        if (err != 0) {
            if (firstBuild) {
                ListTracksBefore(entry.first);
            } else {
                TakeBack(steps_);
            }
            TrimScratch();
            return err;
        }
    }
    NoteFragments(firstMoof, runs);
    PlaceNewFrames(steps_);
    // The frames hold everything the records said.
    ReleaseSampleRecords(root, firstMoof);
    EndIndexStep();
    return 0;
}

void MP4ParserImpl::EndIndexStep() {
    for (auto& entry : tracks) {
        maxFrameSize = std::max(maxFrameSize, entry.second->maxFrameSize);
    }
    TrimScratch();
}

void MP4ParserImpl::TrimScratch() {
    for (auto& entry : runs_) {
        mp4parser::TrimScratch(entry.second);
    }
    mp4parser::TrimScratch(mergeScratch_);
    for (frame_list_t& copy : sortedScratch_) {
        mp4parser::TrimScratch(copy);
    }
}

// The frames of all the tables at once as records, by several threads when there are many, each
// track's followed by its frames of the fragments after them (if any). False, with nothing kept,
// when they are to be built one by one.
bool MP4ParserImpl::IndexTablesAtOnce(const fragment_runs_t& runs) {
    if (!BuildTableRecords(root, tracks, runs, frameRecords, nextDecodeTimes)) {
        return false;
    }
    // Fragments without samples are held all the same, so that a later update numbers on from them;
    // their runs list each track with no frame, as the frame-by-frame build does.
    NoteFragments(0, runs, false);
    for (const auto& entry : tracks) {
        update_track_t& change = lastUpdate.tracks[entry.first];
        change.from = 0;
        change.count = entry.second->framesCount;
        lastUpdate.framesAdded += change.count;
    }
    lastUpdate.allFramesFrom = 0;
    ReleaseSampleRecords(root, 0);
    EndIndexStep();
    return true;
}

void MP4ParserImpl::TakeBack(const std::map<uint32_t, track_step_t>& steps) {
    for (const auto& entry : steps) {
        if (!entry.second.built) continue;
        // Records have no lists: their own take back is done by then.
        auto list = framesByTrack.find(entry.first);
        if (list != framesByTrack.end())
            list->second.resize(std::min(list->second.size(), entry.second.before));
        track_t* track = tracks.at(entry.first);
        track->framesCount = entry.second.before;
        track->maxFrameSize = entry.second.maxFrameSize;
        nextDecodeTimes[entry.first] = entry.second.nextDecodeTime;
    }
}

// An update of an index held as records (within BeginUpdate): each track's frames appended to
// its records, then placed in order; a failure takes every track back to where it stood.
ErrorCode MP4ParserImpl::AppendAsRecords(size_t firstMoof, const fragment_runs_t& runs) {
    const uint64_t fragmentBase = firstFragment + fragments.size();
    KeyByTracks(steps_, tracks);
    for (auto& entry : steps_) {
        entry.second = track_step_t();
    }
    for (auto& entry : tracks) {
        track_step_t& step = steps_[entry.first];
        step.built = true;
        step.before = entry.second->framesCount;
        step.maxFrameSize = entry.second->maxFrameSize;
        uint64_t& nextDecodeTime = nextDecodeTimes[entry.first];
        step.nextDecodeTime = nextDecodeTime;
        ErrorCode err = AppendTrackRecords(runs.at(entry.first), fragmentBase, entry.second, frameRecords,
                                           nextDecodeTime);
        if (err != 0) {
            frameRecords.TakeBack();
            TakeBack(steps_);
            TrimScratch();
            return err;
        }
    }
    NoteFragments(firstMoof, runs, false);
    frameRecords.PlaceNew(lastUpdate);
    ReleaseSampleRecords(root, firstMoof);
    EndIndexStep();
    return 0;
}

// A first build that succeeds as records: what IndexFragments notes, without frame_t objects.
void MP4ParserImpl::IndexAsRecords(const fragment_runs_t& runs) {
    for (auto& entry : tracks) {
        BuildTrackRecords(root, runs.at(entry.first), entry.second, frameRecords,
                          nextDecodeTimes[entry.first]);
        update_track_t& change = lastUpdate.tracks[entry.first];
        change.from = 0;
        change.count = entry.second->framesCount;
        lastUpdate.framesAdded += change.count;
    }
    NoteFragments(0, runs, false);
    lastUpdate.allFramesFrom = 0;
    ReleaseSampleRecords(root, 0);
    EndIndexStep();
}

void MP4ParserImpl::BuildFramesOnce() {
    if (!frameRecords.Held()) return;
    uint64_t total = 0;
    for (const auto& entry : tracks) {
        const uint64_t count = entry.second->framesCount;
        total += count;
        frame_list_t& list = framesByTrack[entry.first];
        list.reserve(count);
    }
    allFrames.reserve(total);
    frameRecords.Build(frameStore, framesByTrack, allFrames, fragments, firstFragment);
}

uint64_t MP4ParserImpl::CopyFrames(uint32_t trackId, uint64_t from, uint64_t count, frame_t* out) {
    if (frameRecords.Held()) return frameRecords.Copy(&trackId, from, count, out);
    const frame_list_t& list = GetFrames(trackId);
    if (from >= list.size()) return 0;
    count = std::min<uint64_t>(count, list.size() - from);
    for (uint64_t i = 0; i < count; ++i) out[i] = *list[from + i];
    return count;
}

uint64_t MP4ParserImpl::CountFrames(uint32_t trackId) {
    if (frameRecords.Held()) {
        // Held only after a build that succeeded: every track's count is its list's length.
        const track_t* track = GetTrack(trackId);
        return track == nullptr ? 0 : track->framesCount;
    }
    auto found = framesByTrack.find(trackId);
    return found == framesByTrack.end() ? 0 : found->second.size();
}

uint64_t MP4ParserImpl::CopyMergedFrames(uint64_t from, uint64_t count, frame_t* out) {
    if (frameRecords.Held()) return frameRecords.Copy(nullptr, from, count, out);
    if (from >= allFrames.size()) return 0;
    count = std::min<uint64_t>(count, allFrames.size() - from);
    for (uint64_t i = 0; i < count; ++i) out[i] = *allFrames[from + i];
    return count;
}

// One fragment_t per new moof, with each track's frames of it (unless they are records yet),
// noted before any sort.
void MP4ParserImpl::NoteFragments(size_t firstMoof, const fragment_runs_t& runs, bool withFrames) {
    const size_t count = root->moofs.size() - firstMoof;
    lastUpdate.firstFragment = firstFragment + fragments.size();
    lastUpdate.fragmentCount = count;
    for (size_t m = 0; m < count; ++m) {
        const size_t at = firstMoof + m;
        fragment_t fragment;
        fragment.index = firstFragment + fragments.size();
        fragment.start = root->moofs[at]->start;
        fragment.end = at + 1 < root->moofs.size() ? root->moofs[at + 1]->start : root->indexedEnd;
        fragments.push_back(fragment);
    }
    if (!withFrames) return;
    for (const auto& entry : runs) {
        // The fragments' frames close the list; a first build may start it with the moov's samples.
        const frame_list_t& list = framesByTrack[entry.first];
        size_t next = list.size() - CountSamples(entry.second);
        for (const fragment_run_t& run : entry.second) {
            fragment_frames_t& frames = fragments[fragments.size() - count + run.moof].frames[entry.first];
            if (frames.count == 0 && run.sampleCount != 0) frames.first = list[next];
            frames.count += run.sampleCount;
            next += run.sampleCount;
        }
    }
}

// Each track's new frames follow its list in decode order, or are sorted in; then they are
// merged into allFrames. lastUpdate notes where each list changed.
void MP4ParserImpl::PlaceNewFrames(const std::map<uint32_t, track_step_t>& steps) {
    std::vector<frame_span_t>& spans = spansScratch_;
    spans.clear();
    // Copies of new frames that no longer lie together, one list per track at most.
    std::vector<frame_list_t>& sortedIn = sortedScratch_;
    if (sortedIn.size() < steps.size()) sortedIn.resize(steps.size());
    size_t copies = 0;
    for (const auto& entry : steps) {
        frame_list_t& list = framesByTrack[entry.first];
        const size_t before = entry.second.before;
        update_track_t& change = lastUpdate.tracks[entry.first];
        change.from = before;
        change.count = list.size() - before;
        lastUpdate.framesAdded += change.count;
        if (!entry.second.inDecodeOrder && before != 0) {
            frame_list_t& copy = sortedIn[copies++];
            copy.assign(list.begin() + before, list.end());
            std::sort(copy.begin(), copy.end(), FrameOrder());
            spans.emplace_back(copy.data(), copy.data() + copy.size());
            change.from = SortInNewFrames(list, before, mergeScratch_);
            continue;
        }
        if (!entry.second.inDecodeOrder) {
            SortInNewFrames(list, 0, mergeScratch_);
        }
        spans.emplace_back(list.data() + before, list.data() + list.size());
    }
    lastUpdate.allFramesFrom = MergeNewFrames(spans, allFrames, mergeScratch_);
}
void MP4ParserImpl::ListTracksBefore(uint32_t trackId) {
    for (auto& entry : framesByTrack) {
        if (entry.first >= trackId) {
            break;
        }
        allFrames.insert(allFrames.end(), entry.second.begin(), entry.second.end());
    }
}

ErrorCode MP4ParserImpl::FeedFile(const std::string& path) {
    Reset();
    ErrorCode err = 0;
    DataSource* fileSource = CreateFileSource(path.c_str(), &err);
    return ParseOpened(fileSource, err);
}

ErrorCode MP4ParserImpl::ParseOpened(DataSource* opened, ErrorCode err) {
    if (opened == nullptr) {
        FATAL("Unable to initialize the data source. Error was: (%d) %s", static_cast<int>(err),
              GetErrorDescription(err));
        return RAISE(ParserError(MP4_ERR_OPEN_SOURCE_FAILED));
    }
    source = opened;
    return ParseChecked();
}

// A parser fed in chunks again keeps the previous chunks' buffer: its pages are in place, where a
// fresh buffer would be faulted in page by page.
void MP4ParserImpl::FeedDataBegin() {
    DataSource* previous = source;
    source = nullptr;
    Reset();
    if (previous != nullptr && EmptyMemorySource(previous)) {
        source = previous;
        return;
    }
    delete previous;
    ErrorCode err = 0;
    source = CreateMemorySource(&err);
}

ErrorCode MP4ParserImpl::FeedDataChunk(const uint8_t* pData, uint64_t length) {
    if (source == nullptr) {
        return RAISE(ParserError(MP4_ERR_NO_VALID_SOURCE));
    }
    return Ingested(source->Put(pData, length));
}

ErrorCode MP4ParserImpl::FeedDataChunkFilled(uint64_t length, const ByteFiller& fill) {
    if (source == nullptr) {
        return RAISE(ParserError(MP4_ERR_NO_VALID_SOURCE));
    }
    // The caller's own failure passes through as it is; the source's reads as any failed put.
    ErrorCode fillFailure = 0;
    const ErrorCode err = source->PutFilled(length, [&](uint8_t* destination, uint64_t n) {
        fillFailure = fill(destination, n);
        return fillFailure;
    });
    return fillFailure != 0 ? fillFailure : Ingested(err);
}

ErrorCode MP4ParserImpl::Ingested(ErrorCode err) {
    if (err != 0) {
        FATAL("data source ingest failed with error (%d) %s", static_cast<int>(err),
              GetErrorDescription(err));
        return RAISE(ParserError(MP4_ERR_NO_VALID_SOURCE));
    }
    return 0;
}

ErrorCode MP4ParserImpl::FeedDataEnd() {
    if (source == nullptr) {
        return RAISE(ParserError(MP4_ERR_NO_VALID_SOURCE));
    }
    return ParseChecked();
}

ErrorCode MP4ParserImpl::FeedCompleteData(const uint8_t* pData, uint64_t length) {
    Reset();
    source = CreateConstMemorySource(pData, length);
    return ParseChecked();
}

ErrorCode MP4ParserImpl::FeedCompleteDataCopy(const uint8_t* pData, uint64_t length) {
    return FeedCompleteDataFilled(length, [pData](uint8_t* destination, uint64_t n) {
        std::memcpy(destination, pData, n);
        return ErrorCode(0);
    });
}

ErrorCode MP4ParserImpl::FeedCompleteDataFilled(uint64_t length, const ByteFiller& fill) {
    Reset();
    if (length != 0) {
        ownedData = keptmemory::Allocate(length);
        if (ownedData.start == nullptr) throw std::bad_alloc();
        const ErrorCode err = fill(static_cast<uint8_t*>(ownedData.start), length);
        if (err != 0) {
            // Nothing was fed: the parser stays without a source, as after Reset.
            keptmemory::Release(ownedData);
            ownedData = keptmemory::block_t();
            return err;
        }
    }
    source = CreateConstMemorySource(static_cast<const uint8_t*>(ownedData.start), length);
    return ParseChecked();
}

ErrorCode MP4ParserImpl::SetInputRules(uint32_t set) {
    const InputRules* found = FindRules(set);
    if (found == nullptr) {
        WARN("Unknown input rules %u", set);
        return RAISE(ParserError(MP4_ERR_INVALID_PARAMETERS));
    }
    rules = found;
    return 0;
}

RuleSet MP4ParserImpl::GetInputRules() {
    return rules->set;
}

uint64_t MP4ParserImpl::GetIncompleteTailSize() {
    if (root == nullptr || source == nullptr) {
        return 0;
    }
    const uint64_t size = source->GetSize();
    return size > root->indexedEnd ? size - root->indexedEnd : 0;
}

const update_t& MP4ParserImpl::GetLastUpdate() {
    return lastUpdate;
}

uint64_t MP4ParserImpl::GetFirstFragment() {
    return firstFragment;
}

uint64_t MP4ParserImpl::GetFragmentCount() {
    return fragments.size();
}

const fragment_t* MP4ParserImpl::GetFragment(uint64_t index) {
    BuildFramesOnce();
    if (index < firstFragment || index - firstFragment >= fragments.size()) {
        return nullptr;
    }
    return &fragments[index - firstFragment];
}

ErrorCode MP4ParserImpl::ReleaseDataBefore(uint64_t offset) {
    if (source == nullptr) {
        return RAISE(ParserError(MP4_ERR_NO_VALID_SOURCE));
    }
    // What is not parsed yet is still to be read, from the start before a first parse.
    if (root == nullptr || offset > root->indexedEnd) {
        WARN("Only parsed input can be released");
        return RAISE(ParserError(MP4_ERR_INVALID_PARAMETERS));
    }
    source->ReleaseBefore(offset);
    return 0;
}

ErrorCode MP4ParserImpl::DropFragmentsBefore(uint64_t fragment) {
    if (fragment <= firstFragment || fragments.empty()) {
        return 0;
    }
    const size_t count = static_cast<size_t>(std::min<uint64_t>(fragment - firstFragment, fragments.size()));
    // Frames each track lost, and those the merged list lost, and its length after.
    std::map<uint32_t, uint64_t> removed;
    uint64_t mergedRemoved = 0;
    uint64_t mergedSize = 0;
    if (frameRecords.Held()) {
        frameRecords.DropBefore(firstFragment + count, removed);
        for (const auto& entry : tracks) {
            auto lost = removed.find(entry.first);
            if (lost != removed.end()) entry.second->framesCount -= lost->second;
            mergedRemoved += lost != removed.end() ? lost->second : 0;
            mergedSize += entry.second->framesCount;
        }
    } else {
        DropFrames(count, removed, mergedRemoved);
        mergedSize = allFrames.size();
    }
    for (const auto& entry : removed) {
        auto change = lastUpdate.tracks.find(entry.first);
        if (change != lastUpdate.tracks.end()) {
            ShiftAfterDrop(change->second.from, change->second.count, entry.second,
                           tracks.at(entry.first)->framesCount);
        }
    }
    uint64_t unused = 0;
    ShiftAfterDrop(lastUpdate.allFramesFrom, unused, mergedRemoved, mergedSize);
    lastUpdate.framesAdded = 0;
    for (const auto& entry : lastUpdate.tracks) lastUpdate.framesAdded += entry.second.count;
    root->DropFragmentsBefore(count < fragments.size() ? fragments[count].start : root->indexedEnd);
    info.moofs.erase(info.moofs.begin(), info.moofs.begin() + std::min(count, info.moofs.size()));
    fragments.erase(fragments.begin(), fragments.begin() + count);
    firstFragment += count;
    return 0;
}

// The frame lists' part of a drop of the first count fragments.
void MP4ParserImpl::DropFrames(size_t count, std::map<uint32_t, uint64_t>& removed, uint64_t& mergedRemoved) {
    std::map<uint32_t, std::vector<fragment_frames_t>> byTrack;
    std::vector<fragment_frames_t> all;
    for (size_t i = 0; i < count; ++i) {
        for (const auto& entry : fragments[i].frames) {
            if (entry.second.count == 0) continue;
            byTrack[entry.first].push_back(entry.second);
            all.push_back(entry.second);
        }
    }
    for (auto& entry : byTrack) {
        frame_list_t& list = framesByTrack[entry.first];
        const size_t before = list.size();
        RemoveFrames(list, entry.second);
        tracks.at(entry.first)->framesCount = list.size();
        removed[entry.first] = before - list.size();
    }
    const size_t mergedBefore = allFrames.size();
    RemoveFrames(allFrames, all);
    mergedRemoved = mergedBefore - allFrames.size();
    for (const fragment_frames_t& run : all) {
        frameStore.Drop(run.first, run.count);
    }
}

bool MP4ParserImpl::GetFragmentBounds(uint64_t index, bounds_t& out) {
    if (index < firstFragment || index - firstFragment >= fragments.size()) {
        return false;
    }
    const fragment_t& fragment = fragments[index - firstFragment];
    out = bounds_t(fragment.start, fragment.end - fragment.start);
    return true;
}

bool MP4ParserImpl::CountFragmentFrames(uint64_t index, std::map<uint32_t, uint64_t>& counts) {
    counts.clear();
    if (index < firstFragment || index - firstFragment >= fragments.size()) {
        return false;
    }
    if (frameRecords.Held()) {
        frameRecords.CountFragment(index, counts);
        return true;
    }
    for (const auto& entry : fragments[index - firstFragment].frames)
        counts[entry.first] = entry.second.count;
    return true;
}

uint64_t MP4ParserImpl::CopyFragmentFrames(uint64_t index, uint32_t trackId, uint64_t from, uint64_t count,
                                           frame_t* out) {
    if (index < firstFragment || index - firstFragment >= fragments.size()) {
        return 0;
    }
    if (frameRecords.Held()) return frameRecords.CopyFragment(index, trackId, from, count, out);
    const fragment_t& fragment = fragments[index - firstFragment];
    auto found = fragment.frames.find(trackId);
    if (found == fragment.frames.end() || from >= found->second.count) return 0;
    count = std::min<uint64_t>(count, found->second.count - from);
    for (uint64_t i = 0; i < count; ++i) out[i] = found->second.first[from + i];
    return count;
}

const info_t& MP4ParserImpl::GetInfo() {
    return info;
}

const track_format_t* MP4ParserImpl::GetTrackFormat(uint32_t trackId) {
    const track_t* track = GetTrack(trackId);
    return track == nullptr ? nullptr : &track->format;
}

const std::map<uint32_t, track_t*>& MP4ParserImpl::GetTracks() {
    return tracks;
}

track_t* MP4ParserImpl::GetTrack(uint32_t trackId) {
    auto found = tracks.find(trackId);
    return found == tracks.end() ? nullptr : found->second;
}

const frame_list_t& MP4ParserImpl::GetFrames(uint32_t trackId) {
    BuildFramesOnce();
    auto found = framesByTrack.find(trackId);
    return found == framesByTrack.end() ? emptyFrames : found->second;
}

const frame_list_t& MP4ParserImpl::GetAllFrames() {
    BuildFramesOnce();
    return allFrames;
}

frame_t* MP4ParserImpl::GetFrame(uint32_t trackId, uint64_t index) {
    BuildFramesOnce();
    auto found = framesByTrack.find(trackId);
    if (found == framesByTrack.end()) {
        FATAL("Track not found");
        return nullptr;
    }
    if (index >= found->second.size()) {
        FATAL("Frame index out of bounds");
        return nullptr;
    }
    return found->second[index];
}

frame_t* MP4ParserImpl::GetFrameAt(uint64_t index) {
    BuildFramesOnce();
    if (index >= allFrames.size()) {
        FATAL("Frame index out of bounds");
        return nullptr;
    }
    return allFrames[index];
}

uint64_t MP4ParserImpl::GetMaxFrameSize() {
    return maxFrameSize;
}

const uint8_t* MP4ParserImpl::GetData(uint8_t* pDestination, uint64_t offset, uint64_t length,
                                      ErrorCode& err) {
    if (source == nullptr) {
        FATAL("No source of data available");
        err = RAISE(ParserError(MP4_ERR_RANGE_NOT_AVAILABLE));
        return nullptr;
    }
    return source->GetData(pDestination, offset, length, &err);
}

const uint8_t* MP4ParserImpl::GetInternalBuffer() {
    return source == nullptr ? nullptr : source->GetInternalBuffer();
}

uint64_t MP4ParserImpl::GetInternalBufferSize() {
    return source == nullptr ? 0 : source->GetInternalBufferSize();
}

}  // namespace mp4parser
}  // namespace vexo
