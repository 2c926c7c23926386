#pragma once
// The one implementation of MP4Parser: owns the source, the atom tree and the index built from it.
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "atoms/indexbuilder.h"
#include "datasource.h"
#include "mp4parser.h"

namespace vexo {
namespace mp4parser {

class RootAtom;

class MP4ParserImpl : public MP4Parser {
  public:
    MP4ParserImpl();
    ~MP4ParserImpl() override;
    MP4ParserImpl(const MP4ParserImpl&) = delete;
    MP4ParserImpl& operator=(const MP4ParserImpl&) = delete;

    ErrorCode FeedFile(const std::string& path) override;
    void FeedDataBegin() override;
    ErrorCode FeedDataChunk(const uint8_t* pData, uint64_t length) override;
    ErrorCode FeedDataEnd() override;
    ErrorCode FeedCompleteData(const uint8_t* pData, uint64_t length) override;
    const info_t& GetInfo() override;
    const std::map<uint32_t, track_t*>& GetTracks() override;
    track_t* GetTrack(uint32_t trackId) override;
    const frame_list_t& GetFrames(uint32_t trackId) override;
    const frame_list_t& GetAllFrames() override;
    frame_t* GetFrame(uint32_t trackId, uint64_t index) override;
    frame_t* GetFrameAt(uint64_t index) override;
    uint64_t GetMaxFrameSize() override;
    const uint8_t* GetData(uint8_t* pDestination, uint64_t offset, uint64_t length, ErrorCode& err) override;
    const uint8_t* GetInternalBuffer() override;
    uint64_t GetInternalBufferSize() override;
    ErrorCode FeedCompleteDataCopy(const uint8_t* pData, uint64_t length) override;
    ErrorCode FeedDataChunkFilled(uint64_t length, const ByteFiller& fill) override;
    ErrorCode FeedCompleteDataFilled(uint64_t length, const ByteFiller& fill) override;
    ErrorCode SetInputRules(uint32_t rules) override;
    RuleSet GetInputRules() override;
    uint64_t GetIncompleteTailSize() override;
    const track_format_t* GetTrackFormat(uint32_t trackId) override;
    ErrorCode FeedDataUpdate() override;
    const update_t& GetLastUpdate() override;
    uint64_t GetFirstFragment() override;
    uint64_t GetFragmentCount() override;
    const fragment_t* GetFragment(uint64_t index) override;
    ErrorCode ReleaseDataBefore(uint64_t offset) override;
    ErrorCode DropFragmentsBefore(uint64_t fragment) override;
    ErrorCode FeedPull(PullReader& reader, const PullOptions& options) override;
    ReadStats GetReadStats() override;
    const char* GetReadFailureText() override;
    uint64_t CopyFrames(uint32_t trackId, uint64_t from, uint64_t count, frame_t* out) override;
    uint64_t CopyMergedFrames(uint64_t from, uint64_t count, frame_t* out) override;
    uint64_t CountFrames(uint32_t trackId) override;
    bool GetFragmentBounds(uint64_t index, bounds_t& out) override;
    bool CountFragmentFrames(uint64_t index, std::map<uint32_t, uint64_t>& counts) override;
    uint64_t CopyFragmentFrames(uint64_t index, uint32_t trackId, uint64_t from, uint64_t count,
                                frame_t* out) override;

  private:
    // How a track's list stood before an index step, to place or take back its new frames.
    struct track_step_t {
        size_t before = 0;
        uint64_t maxFrameSize = 0;
        uint64_t nextDecodeTime = 0;
        bool inDecodeOrder = true;
        bool built = false;  // its frames were built (or tried) in this step
    };

    void Reset();
    void DiscardIndex();
    ErrorCode Parse(bool waitForFragments);
    ErrorCode ParseChecked();
    // Parses from a source just opened for a feed by name or reader; null: the open failed with err.
    ErrorCode ParseOpened(DataSource* opened, ErrorCode err);
    void ExplainOutcome(ErrorCode err);
    // A failed put of a chunk, logged and reported as the parser's code; 0 passes.
    ErrorCode Ingested(ErrorCode err);
    ErrorCode CheckedRead(ErrorCode err);
    ErrorCode Update();
    ErrorCode BuildIndex();
    void DescribeWaitingCodecs();
    ErrorCode IndexFragments(size_t firstMoof, bool firstBuild);
    bool IndexTablesAtOnce(const fragment_runs_t& runs);
    // What every index step ends with: the largest frame size, the scratch trimmed.
    void EndIndexStep();
    void TakeBack(const std::map<uint32_t, track_step_t>& steps);
    ErrorCode AppendAsRecords(size_t firstMoof, const fragment_runs_t& runs);
    void DropFrames(size_t count, std::map<uint32_t, uint64_t>& removed, uint64_t& mergedRemoved);
    void IndexAsRecords(const fragment_runs_t& runs);
    // The frame_t objects and lists of an index held as records, built when first asked for.
    void BuildFramesOnce();
    void NoteFragments(size_t firstMoof, const fragment_runs_t& runs, bool withFrames = true);
    void PlaceNewFrames(const std::map<uint32_t, track_step_t>& steps);
    void ListTracksBefore(uint32_t trackId);
    void TrimScratch();

    const InputRules* rules = &kStrictRules;
    DataSource* source = nullptr;
    RootAtom* root = nullptr;
    info_t info;
    std::map<uint32_t, track_t*> tracks;
    frame_list_t allFrames;
    std::map<uint32_t, frame_list_t> framesByTrack;
    frame_list_t emptyFrames;
    uint64_t maxFrameSize = 0;
    FrameArena frameStore;  // holds every frame_t of the index
    // A first index of fragments or sample tables (and the fragments after them), and its updates and
    // drops, until its frames are asked for (BuildFramesOnce).
    FrameRecords frameRecords;
    ErrorCode indexResult = 0;  // what BuildIndex returned for the tree in root
    // The private copy made by FeedCompleteDataCopy, freed in Reset after the source laid over it.
    keptmemory::block_t ownedData;  // from the kept-memory policy, like the chunk buffer
    // Live input: the fragments still in the index (the first has index firstFragment, the number
    // dropped), what the last parse or update added, and the failure that stops later updates.
    std::deque<fragment_t> fragments;
    std::map<uint32_t, uint64_t> nextDecodeTimes;  // where each track's frames end, for the next update
    uint64_t firstFragment = 0;
    update_t lastUpdate;
    ErrorCode updateFailure = 0;
    // Scratch of IndexFragments, kept from one step to the next so that an update allocates
    // nothing of its own; what a large step made long is freed after it (TrimScratch).
    fragment_runs_t runs_;
    std::map<uint32_t, track_step_t> steps_;
    std::map<uint32_t, uint64_t> recordsAdded_;  // by track, the frames an update adds
    std::vector<std::pair<frame_t* const*, frame_t* const*>> spansScratch_;
    std::vector<frame_list_t> sortedScratch_;
    frame_list_t mergeScratch_;
};

}  // namespace mp4parser
}  // namespace vexo
