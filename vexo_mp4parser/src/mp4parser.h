#pragma once
// The parser interface: feed one input (a file, a memory block or chunks), then query the index.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/errors.h"
#include "datasource.h"
#include "datasourcepull.h"
#include "inputrules.h"
#include "mp4records.h"

namespace vexo {
namespace mp4parser {

// Local codes of the parser module (id 2).
enum : uint16_t {
    MP4_ERR_NOT_IMPLEMENTED = 1,
    MP4_ERR_OPEN_SOURCE_FAILED = 2,
    MP4_ERR_NO_VALID_SOURCE = 3,
    MP4_ERR_NO_MORE_FRAMES = 4,
    MP4_ERR_NEED_MORE_DATA = 5,
    MP4_ERR_INCORRECT_ATOM_SIZE = 6,
    MP4_ERR_INCORRECT_ATOM_STRUCTURE = 7,
    MP4_ERR_MISSING_MANDATORY_ATOM = 8,
    MP4_ERR_INVALID_TRACK_ID = 9,
    MP4_ERR_INVALID_CODEC_COUNT = 10,
    MP4_ERR_FRAGMENT_ON_NON_FRAGMENTED = 11,
    MP4_ERR_TOO_MANY_SAMPLES = 12,
    MP4_ERR_TRUN_VERSION_UNSUPPORTED = 13,
    MP4_ERR_NO_TRACKS = 14,
    MP4_ERR_NO_VALID_PARTS = 15,
    MP4_ERR_INVALID_VIDEO_CODEC = 16,
    MP4_ERR_INVALID_AUDIO_CODEC = 17,
    MP4_ERR_INVALID_PARAMETERS = 18,
    MP4_ERR_RANGE_NOT_AVAILABLE = 19,
};

constexpr ErrorCode ParserError(uint16_t localCode) {
    return MakeErrorCode(ERROR_MODULE_PARSER, localCode);
}

class MP4Parser {
  public:
    static MP4Parser* GetInstance(ErrorCode& err);
    static void ReleaseInstance(MP4Parser* parser);

    virtual ~MP4Parser() {}
    virtual ErrorCode FeedFile(const std::string& path) = 0;
    virtual void FeedDataBegin() = 0;
    virtual ErrorCode FeedDataChunk(const uint8_t* pData, uint64_t length) = 0;
    virtual ErrorCode FeedDataEnd() = 0;
    // Wraps the caller's block without copying: it must outlive the parser's hold on it.
    virtual ErrorCode FeedCompleteData(const uint8_t* pData, uint64_t length) = 0;
    virtual const info_t& GetInfo() = 0;
    virtual const std::map<uint32_t, track_t*>& GetTracks() = 0;
    virtual track_t* GetTrack(uint32_t trackId) = 0;
    virtual const frame_list_t& GetFrames(uint32_t trackId) = 0;
    virtual const frame_list_t& GetAllFrames() = 0;
    virtual frame_t* GetFrame(uint32_t trackId, uint64_t index) = 0;
    virtual frame_t* GetFrameAt(uint64_t index) = 0;
    virtual uint64_t GetMaxFrameSize() = 0;
    virtual const uint8_t* GetData(uint8_t* pDestination, uint64_t offset, uint64_t length,
                                   ErrorCode& err) = 0;
    virtual const uint8_t* GetInternalBuffer() = 0;
    virtual uint64_t GetInternalBufferSize() = 0;
    // FeedCompleteData over a private copy of the block, which lives as long as the parser's
    // source. The JNI layer uses it, since a Java array's elements are released when the call returns.
    virtual ErrorCode FeedCompleteDataCopy(const uint8_t* pData, uint64_t length) = 0;
    // FeedDataChunk and FeedCompleteDataCopy of length bytes that fill writes straight into the
    // parser's storage, for bytes that cannot be reached in one piece (the JNI layer copies a Java
    // array a part at a time, so no collection waits for a whole copy or parse). A failure of fill
    // is returned as it is and feeds nothing.
    virtual ErrorCode FeedDataChunkFilled(uint64_t length, const ByteFiller& fill) = 0;
    virtual ErrorCode FeedCompleteDataFilled(uint64_t length, const ByteFiller& fill) = 0;
    // Selects the input rules (a RuleSet value) for the feeds that follow; strict until changed.
    // A value that names no rule set is refused with "Invalid function parameters" and changes nothing.
    virtual ErrorCode SetInputRules(uint32_t rules) = 0;
    virtual RuleSet GetInputRules() = 0;
    // Bytes at the end of the input that the index leaves out: those after the last complete
    // top-level atom, and under iso rules everything from the first fragment whose data the input
    // does not hold. 0 when nothing was parsed.
    virtual uint64_t GetIncompleteTailSize() = 0;
    // The format of a track of the index (codec string, timescale, resolution, rate, ...), or null
    // for a track the index does not hold. Valid until the next feed, as the track itself.
    virtual const track_format_t* GetTrackFormat(uint32_t trackId) = 0;

    // Live input. After a first parse (or before it: then it is the first), indexes the fragments
    // completed since the last parse or update: the chunks fed since, or what has been appended to
    // the file of FeedFile. Nothing indexed is read again; a fragment not complete yet waits for a
    // later update. Returns 0 also when nothing new was complete, and 5 while the first parse
    // still needs more data; any other failure stays for later updates. FeedDataEnd is unchanged.
    virtual ErrorCode FeedDataUpdate() = 0;
    // What the last parse or update added (empty after a failure); a later drop moves its positions.
    virtual const update_t& GetLastUpdate() = 0;
    // The fragments still in the index, oldest first; fragment_t::index of the first is the
    // number of fragments dropped.
    virtual uint64_t GetFirstFragment() = 0;
    virtual uint64_t GetFragmentCount() = 0;
    // A held fragment by its index, or null.
    virtual const fragment_t* GetFragment(uint64_t index) = 0;
    // Lets go of the input before offset (at most the end of what was parsed): its memory goes
    // back to the system, frames there stay in the index, and reading their bytes fails cleanly.
    virtual ErrorCode ReleaseDataBefore(uint64_t offset) = 0;
    // Drops the fragments before the one of index `fragment` from the index: their frames leave
    // the lists and info.moofs, and their memory is freed. Records handed out for them are invalid.
    virtual ErrorCode DropFragmentsBefore(uint64_t fragment) = 0;

    // Remote and random-access input: reads the boxes through the caller's reader, as FeedFile
    // reads a file, and never the media. The reader must stay valid until the next feed or the
    // parser's release, since GetData reads frames through it. A failed or misbehaving read ends
    // the feed with the data-source module's code 4; GetReadFailureText says what happened.
    virtual ErrorCode FeedPull(PullReader& reader, const PullOptions& options) = 0;
    // What the current input cost in reads: calls and bytes (zeros for input in memory).
    virtual ReadStats GetReadStats() = 0;
    // Why the last feed's read failed, or an empty text.
    virtual const char* GetReadFailureText() = 0;

    // Frames [from, from + count) of a track's list as GetFrames lists them, copied into out,
    // without building the frame lists when nobody asked for them yet. Returns how many were
    // copied: fewer at the end of the list, 0 for a track the index does not hold.
    virtual uint64_t CopyFrames(uint32_t trackId, uint64_t from, uint64_t count, frame_t* out) = 0;
    // The length of the list GetFrames returns, without building it.
    virtual uint64_t CountFrames(uint32_t trackId) = 0;
    // The same from the merged list of GetAllFrames.
    virtual uint64_t CopyMergedFrames(uint64_t from, uint64_t count, frame_t* out) = 0;
    // Where a held fragment lies in the input (from its moof to the end of what was parsed with
    // it), without building the frame lists as GetFragment does; false for a fragment not held.
    virtual bool GetFragmentBounds(uint64_t index, bounds_t& out) = 0;
    // The tracks a held fragment lists and how many frames each has in it (fragment_t::frames
    // without its pointers), without building the frame lists; false for a fragment not held.
    virtual bool CountFragmentFrames(uint64_t index, std::map<uint32_t, uint64_t>& counts) = 0;
    // A held fragment's frames of a track, [from, from + count) in their trun order as GetFragment
    // lists them, copied into out without building the frame lists. Returns how many were copied.
    virtual uint64_t CopyFragmentFrames(uint64_t index, uint32_t trackId, uint64_t from, uint64_t count,
                                        frame_t* out) = 0;
};

}  // namespace mp4parser
}  // namespace vexo
