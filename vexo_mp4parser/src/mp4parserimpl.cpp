#include "mp4parserimpl.h"

#include <algorithm>
#include <cstring>

#include "atoms/atoms.h"
#include "atoms/indexbuilder.h"
#include "atoms/sampletableindex.h"
#include "common/logging.h"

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

// CompareFrames as a function object, so the sort and merge templates inline it.
struct FrameOrder {
    bool operator()(const frame_t* a, const frame_t* b) const { return CompareFrames(a, b); }
};

// Fragments mostly come in decode order, so a track's list is usually sorted already; building
// it tells. (One track's frames share a clock, so CompareFrames orders them by dts alone.)
void SortFrames(std::vector<frame_t*>& frames, bool inDecodeOrder) {
    if (!inDecodeOrder) {
        std::sort(frames.begin(), frames.end(), FrameOrder());
    }
}

// A stable merge of two sorted lists into out (room for both). The choice at each step is
// as good as random between tracks, so it is made without a branch that would mispredict.
void MergeSorted(const std::vector<frame_t*>& a, const std::vector<frame_t*>& b, frame_t** out) {
    frame_t* const* x = a.data();
    frame_t* const* xEnd = x + a.size();
    frame_t* const* y = b.data();
    frame_t* const* yEnd = y + b.size();
    while (x != xEnd && y != yEnd) {
        const bool takeY = CompareFrames(*y, *x);  // on a tie the first list's frame goes first
        *out++ = takeY ? *y : *x;
        y += takeY;
        x += !takeY;
    }
    out = std::copy(x, xEnd, out);
    std::copy(y, yEnd, out);
}

// Merging the sorted lists in turn gives the order of one sort of all their frames, in linear time.
void MergeTrackLists(const std::map<uint32_t, std::vector<frame_t*>>& lists, std::vector<frame_t*>& merged) {
    merged.clear();
    std::vector<frame_t*> scratch;
    for (const auto& entry : lists) {
        if (merged.empty()) {
            merged = entry.second;
            continue;
        }
        scratch.resize(merged.size() + entry.second.size());
        MergeSorted(merged, entry.second, scratch.data());
        merged.swap(scratch);
    }
}

template <typename T>
void ReleaseVector(std::vector<T>& items) {
    std::vector<T>().swap(items);
}

}  // namespace

MP4Parser* MP4Parser::GetInstance(ErrorCode&) {
    return new MP4ParserImpl();
}

void MP4Parser::ReleaseInstance(MP4Parser* parser) {
    delete parser;
}

MP4ParserImpl::MP4ParserImpl() {}

MP4ParserImpl::~MP4ParserImpl() {
    Reset();
}

void MP4ParserImpl::DiscardIndex() {
    // Frees every frame once, also those a failed build kept out of allFrames.
    frameStore.Release();
    ReleaseVector(allFrames);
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
}

void MP4ParserImpl::Reset() {
    DiscardIndex();
    delete source;
    source = nullptr;
    delete[] ownedData;
    ownedData = nullptr;
}

ErrorCode MP4ParserImpl::Parse() {
    // The tree is read once per input; asking again gets the same answer, also when building failed.
    if (root != nullptr) {
        return indexResult;
    }
    root = new RootAtom();
    root->rules = rules;
    ErrorCode err = root->ReadAll(*source);
    if (err != 0) {
        delete root;
        root = nullptr;
        return err;
    }
    indexResult = BuildIndex();
    return indexResult;
}

ErrorCode MP4ParserImpl::ParseChecked() {
    ErrorCode err = Parse();
    ErrorCode readFailure = source->GetReadFailure();
    if (readFailure == 0) {
        return err;
    }
    // The input shrank while it was read: whatever the zeros parsed to describes nothing, so drop
    // it all and keep only the source, as after any failed read.
    DiscardIndex();
    return RAISE(readFailure);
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
    err = BuildFrameLists();
    if (err != 0) {
        return err;
    }
    for (auto& entry : tracks) {
        maxFrameSize = std::max(maxFrameSize, entry.second->maxFrameSize);
    }
    return 0;
}

// Builds and sorts each track's list, then merges them all into allFrames. When a track fails,
// allFrames lists the tracks built before it, one after another, unmerged.
ErrorCode MP4ParserImpl::BuildFrameLists() {
    const fragment_runs_t runs = IndexFragmentRuns(root, tracks);
    ErrorCode budget = CheckFrameBudget(runs, source->GetSize());
    if (budget != 0) {
        return budget;
    }
    frameStore.Reserve(CountSamples(runs) + (rules->sampleTables ? CountTableSamples(root, tracks) : 0));
    for (auto& entry : tracks) {
        std::vector<frame_t*>& list = framesByTrack[entry.first];
        bool inDecodeOrder = false;
        ErrorCode err =
            BuildTrackFrames(root, runs.at(entry.first), entry.second, list, frameStore, inDecodeOrder);
        if (err != 0) {
            ListTracksBefore(entry.first);
            return err;
        }
        SortFrames(list, inDecodeOrder);
    }
    MergeTrackLists(framesByTrack, allFrames);
    return 0;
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
    if (fileSource == nullptr) {
        FATAL("Unable to initialize the data source. Error was: (%d) %s", static_cast<int>(err),
              GetErrorDescription(err));
        return RAISE(ParserError(MP4_ERR_OPEN_SOURCE_FAILED));
    }
    source = fileSource;
    return ParseChecked();
}

void MP4ParserImpl::FeedDataBegin() {
    Reset();
    ErrorCode err = 0;
    source = CreateMemorySource(&err);
}

ErrorCode MP4ParserImpl::FeedDataChunk(const uint8_t* pData, uint64_t length) {
    if (source == nullptr) {
        return RAISE(ParserError(MP4_ERR_NO_VALID_SOURCE));
    }
    ErrorCode err = source->Put(pData, length);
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
    Reset();
    if (length != 0) {
        ownedData = new uint8_t[length];
        std::memcpy(ownedData, pData, length);
    }
    source = CreateConstMemorySource(ownedData, length);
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

const std::vector<frame_t*>& MP4ParserImpl::GetFrames(uint32_t trackId) {
    auto found = framesByTrack.find(trackId);
    return found == framesByTrack.end() ? emptyFrames : found->second;
}

const std::vector<frame_t*>& MP4ParserImpl::GetAllFrames() {
    return allFrames;
}

frame_t* MP4ParserImpl::GetFrame(uint32_t trackId, uint64_t index) {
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
