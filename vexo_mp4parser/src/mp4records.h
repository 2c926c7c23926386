#pragma once
// The records the parser builds and hands out. The JNI layer copies them field by field.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/keptmemory.h"

namespace vexo {
namespace mp4parser {

struct bounds_t {
    uint64_t offset;
    uint64_t size;
    bounds_t(uint64_t offset_ = 0, uint64_t size_ = 0) : offset(offset_), size(size_) {}
    virtual ~bounds_t() {}
};

struct info_cmtd_t {
    bounds_t creation;
    bounds_t modification;
    bounds_t timescale;
    bounds_t duration;
    virtual ~info_cmtd_t() {}
};

struct info_trak_t {
    uint32_t trackID = 0;
    info_cmtd_t tkhd;
    info_cmtd_t mdhd;
};

struct info_moov_t {
    info_cmtd_t mvhd;
    std::map<uint32_t, info_trak_t> tracks;
};

struct info_traf_t {
    uint32_t trackID = 0;
    bounds_t tfdt_baseMediaDecodeTime;
    uint64_t duration = 0;
};

struct info_moof_t {
    bounds_t mfhd_sequence_number;
    std::map<uint32_t, info_traf_t> trafs;
};

struct info_t {
    info_moov_t moov;
    std::vector<info_moof_t> moofs;
    bounds_t header;
    bounds_t payload;
};

enum : uint32_t {
    TRACK_TYPE_AUDIO = 0,
    TRACK_TYPE_VIDEO = 1,
    TRACK_TYPE_TEXT = 2,   // text and subtitle tracks
    TRACK_TYPE_OTHER = 3,  // a sample entry the parser cannot describe, under iso rules
};

// Boxes of a visual sample entry, under iso rules. Each is all zero (and the colour type 0) when
// the entry has none.
struct pixel_aspect_t {  // pasp: the width of a pixel over its height
    uint32_t hSpacing = 0;
    uint32_t vSpacing = 0;
};

struct bit_rate_t {  // btrt, in bytes and bits per second
    bool present = false;
    uint32_t bufferSize = 0;
    uint32_t maxBitrate = 0;
    uint32_t avgBitrate = 0;
};

struct colour_info_t {        // colr
    uint32_t colourType = 0;  // 'nclx', 'nclc' (QuickTime), 'rICC', 'prof'; 0 without colr
    uint32_t primaries = 0;   // nclx and nclc: ISO/IEC 23091-2 code points
    uint32_t transfer = 0;
    uint32_t matrix = 0;
    bool fullRange = false;           // nclx only
    std::vector<uint8_t> iccProfile;  // rICC and prof: the ICC profile as stored
};

struct mastering_display_t {  // mdcv (SMPTE ST 2086)
    bool present = false;
    // Chromaticities in units of 0.00002, in the order the box lists them.
    uint32_t primariesX[3] = {0, 0, 0};
    uint32_t primariesY[3] = {0, 0, 0};
    uint32_t whitePointX = 0;
    uint32_t whitePointY = 0;
    uint32_t maxLuminance = 0;  // in units of 0.0001 cd/m2
    uint32_t minLuminance = 0;
};

struct content_light_t {  // clli, in cd/m2
    bool present = false;
    uint32_t maxContentLightLevel = 0;
    uint32_t maxPicAverageLightLevel = 0;
};

// One entry of a track's edit list: `segmentDuration` of the movie timeline (in the mvhd timescale)
// presents the media from `mediaTime` (in the track's timescale) on, at `mediaRate`. An empty edit
// (media time -1) presents nothing: it delays what follows.
struct edit_t {
    uint64_t segmentDuration = 0;
    int64_t mediaTime = -1;
    int32_t mediaRate = 0x00010000;  // 16.16 fixed point: media_rate_integer, then media_rate_fraction
};

// What a sample entry says of its samples.
struct entry_description_t {
    uint32_t sampleEntry = 0;  // the entry's code; the original format for a protected one
    std::string codec;         // RFC 6381 codec string; the entry's code when nothing more is known
    uint32_t width = 0;        // visual entry
    uint32_t height = 0;
    uint32_t sampleRate = 0;  // audio: from the codec configuration where it holds it
    uint32_t channelCount = 0;
    uint32_t protectionScheme = 0;  // schm scheme type ('cenc', 'cbcs', ...); 0 when clear
    pixel_aspect_t pixelAspect;
    bit_rate_t bitRate;
    colour_info_t colour;
    mastering_display_t masteringDisplay;
    content_light_t contentLight;
};

// One sample entry of a track's stsd, as its frames' sample description index names it.
struct sample_entry_format_t : entry_description_t {
    uint32_t index = 0;              // 1-based, the sample description index
    std::vector<uint8_t> codecData;  // this entry's configuration bytes, as the track's are for the first
};

// What a player or a manifest needs to know of a track, filled while the tracks are built: the
// description of the entry that describes the track, and the rest of the track.
// Four-character codes are stored with the first character in the most significant byte.
struct track_format_t : entry_description_t {
    uint32_t handlerType = 0;      // hdlr handler type ('vide', 'soun', 'text', ...); 0 without hdlr
    uint32_t timescale = 0;        // mdhd
    std::string language = "und";  // mdhd, ISO 639-2/T; "und" when unset
    uint64_t duration = 0;         // mdhd, in timescale units
    // The presentation timeline. A frame presents on the movie's timeline at its composition time
    // (dts + cts) + presentationDelay - editMediaTime, or + presentationDelay without an edit that
    // is not empty. Strict rules leave the edit list unread: no edits, -1 and 0.
    int64_t editMediaTime = -1;     // media time of the first edit that is not empty; -1 without one
    int64_t presentationDelay = 0;  // the empty edits before it, in the track's timescale (rounded)
    uint32_t movieTimescale = 0;    // mvhd: the units of the edits' segment durations
    std::vector<edit_t> edits;      // the whole edit list, in file order
    // Every entry of the stsd, in file order (one under strict rules), and which of them (from 1)
    // the description describes; 0 for a track without one.
    std::vector<sample_entry_format_t> sampleEntries;
    uint32_t sampleEntryIndex = 0;
};

struct track_t {
    uint32_t id = 0;
    uint32_t type = 0;
    uint8_t* codecData = nullptr;  // owned, new[]
    uint64_t codecDataLength = 0;
    uint64_t framesCount = 0;
    uint64_t maxFrameSize = 0;
    track_format_t format;
    // The sample description index of the track's entry whose codec string waits for the first
    // sample (an empty av1C); 0 once it is known.
    uint32_t codecFromSampleEntry = 0;
};

struct frame_t {
    uint32_t trackId = 0;
    uint32_t trackType = 0;
    bounds_t data;
    int64_t dts = 0;
    int64_t cts = 0;
    int64_t clockRate = 0;
    uint32_t flags = 0;
    uint32_t sampleDescriptionIndex = 1;  // the stsd entry of the sample, from stsc or tfhd/trex
    int64_t logicalDuration = 0;
    uint32_t sequenceNumber = 0;
    uint32_t sampleIndex = 0;
};

// Millions of frames make an index: the description index fills what was padding.
static_assert(sizeof(void*) != 8 || sizeof(frame_t) == 80, "frame_t stays 80 bytes");

// A list of frames in some order. Its storage is a mapping of its own once it is large, so a freed
// index gives it back to the system (or to the kept pool), not to the allocator's thread arenas.
using frame_list_t = std::vector<frame_t*, keptmemory::Allocator<frame_t*>>;

// A track's frames from one fragment: consecutive frame_t objects, in the order of its trun.
struct fragment_frames_t {
    const frame_t* first = nullptr;
    uint64_t count = 0;
};

// A fragment of the index, for live use. `index` counts every fragment of the input from 0, also
// those dropped from the index since, and is also its position in info.moofs once the dropped
// ones are taken off: info.moofs[index - first held index].
struct fragment_t {
    uint64_t index = 0;
    uint64_t start = 0;                            // offset of the moof
    uint64_t end = 0;                              // end of the input parsed with it (after its mdat)
    std::map<uint32_t, fragment_frames_t> frames;  // by track ID
};

// Where one track's list changed in a parse or an update: from `from` on. The `count` new frames
// are the list's last ones when they follow in decode order, as live fragments do.
struct update_track_t {
    uint64_t from = 0;
    uint64_t count = 0;
};

// What the last parse or update added to the index.
struct update_t {
    uint64_t firstFragment = 0;  // fragment_t::index of the first new fragment
    uint64_t fragmentCount = 0;
    uint64_t framesAdded = 0;
    uint64_t allFramesFrom = 0;  // the merged list changed from here on
    std::map<uint32_t, update_track_t> tracks;
};

// True when a frame at aDts ticks of aRate on track aId goes before one at bDts of bRate on bId:
// decode time in seconds, then track ID. A strict weak ordering for every input (products in 128
// bits; clock rate 0 sorts last). Inline, because sorting and merging the frame lists call it once
// per step.
inline bool CompareFrameTimes(int64_t aDts, int64_t aRate, uint32_t aId, int64_t bDts, int64_t bRate,
                              uint32_t bId) {
    // Without a clock rate a frame has no time: such frames go last, by track, then by ticks.
    const bool aTimeless = aRate == 0;
    const bool bTimeless = bRate == 0;
    if (aTimeless || bTimeless) {
        if (aTimeless != bTimeless) {
            return bTimeless;
        }
        return aId != bId ? aId < bId : aDts < bDts;
    }
    if (aRate == bRate && aRate > 0) {
        // One clock (always so within a track): the ticks compare as the products would.
        return aDts != bDts ? aDts < bDts : aId < bId;
    }
    // The decode times in seconds as fractions dts / clockRate with positive denominators; in 128
    // bits the sign flips and the cross products cannot overflow.
    const bool aFlip = aRate < 0;
    const bool bFlip = bRate < 0;
    const __int128 aTicks = aFlip ? -static_cast<__int128>(aDts) : aDts;
    const __int128 aDenominator = aFlip ? -static_cast<__int128>(aRate) : aRate;
    const __int128 bTicks = bFlip ? -static_cast<__int128>(bDts) : bDts;
    const __int128 bDenominator = bFlip ? -static_cast<__int128>(bRate) : bRate;
    const __int128 left = aTicks * bDenominator;
    const __int128 right = bTicks * aDenominator;
    if (left != right) {
        return left < right;
    }
    return aId < bId;
}

// True when frame a goes before frame b in the merged order.
inline bool CompareFrames(const frame_t* a, const frame_t* b) {
    return CompareFrameTimes(a->dts, a->clockRate, a->trackId, b->dts, b->clockRate, b->trackId);
}

}  // namespace mp4parser
}  // namespace vexo
