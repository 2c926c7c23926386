#pragma once
// The one implementation of MP4Parser: owns the source, the atom tree and the index built from it.
#include <cstdint>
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
    const std::vector<frame_t*>& GetFrames(uint32_t trackId) override;
    const std::vector<frame_t*>& GetAllFrames() override;
    frame_t* GetFrame(uint32_t trackId, uint64_t index) override;
    frame_t* GetFrameAt(uint64_t index) override;
    uint64_t GetMaxFrameSize() override;
    const uint8_t* GetData(uint8_t* pDestination, uint64_t offset, uint64_t length, ErrorCode& err) override;
    const uint8_t* GetInternalBuffer() override;
    uint64_t GetInternalBufferSize() override;
    ErrorCode FeedCompleteDataCopy(const uint8_t* pData, uint64_t length) override;
    ErrorCode SetInputRules(uint32_t rules) override;
    RuleSet GetInputRules() override;
    uint64_t GetIncompleteTailSize() override;
    const track_format_t* GetTrackFormat(uint32_t trackId) override;

  private:
    void Reset();
    void DiscardIndex();
    ErrorCode Parse();
    ErrorCode ParseChecked();
    ErrorCode BuildIndex();
    ErrorCode BuildFrameLists();
    void ListTracksBefore(uint32_t trackId);

    const InputRules* rules = &kStrictRules;
    DataSource* source = nullptr;
    RootAtom* root = nullptr;
    info_t info;
    std::map<uint32_t, track_t*> tracks;
    std::vector<frame_t*> allFrames;
    std::map<uint32_t, std::vector<frame_t*>> framesByTrack;
    std::vector<frame_t*> emptyFrames;
    uint64_t maxFrameSize = 0;
    FrameArena frameStore;      // holds every frame_t of the index
    ErrorCode indexResult = 0;  // what BuildIndex returned for the tree in root
    // The private copy made by FeedCompleteDataCopy, freed in Reset after the source laid over it.
    uint8_t* ownedData = nullptr;
};

}  // namespace mp4parser
}  // namespace vexo
