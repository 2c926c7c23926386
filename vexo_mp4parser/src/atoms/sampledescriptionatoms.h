#pragma once
// Sample description: stbl, stsd, the sample entries and their codec configuration boxes.
// The table of sample entries (sampledescriptionatoms.cpp) is the one place that says which
// entries exist, what kind of track each makes, which configuration box it carries and how its
// codec string is read.
#include <cstdint>
#include <vector>

#include "atomframework.h"
#include "codecstrings.h"
#include "sampletableatoms.h"

namespace vexo {
namespace mp4parser {

class AtomSINF;

// Fixed sample-entry fields skipped before the entry's child atoms.
constexpr uint64_t kVisualSampleEntrySize = 78;
constexpr uint64_t kAudioSampleEntrySize = 28;

enum class SampleKind : uint32_t { Video, Audio, Text };

// One row of the sample entry table.
struct sample_entry_type_t {
    uint32_t type;
    SampleKind kind;
    uint32_t configBox;  // the codec configuration box it must carry; 0 for none
    uint64_t fixedSize;  // bytes of fixed fields before its child atoms
    uint32_t strings;    // NUL-terminated strings after the fixed fields (stpp)
    bool strict;         // known under strict rules as well
    bool isProtected;    // encv, enca, enct: the sinf's frma names the original format
    CodecDescriber describe;
    // Where an empty configuration box leaves the codec string to the first sample (av01 as
    // ffmpeg's fragmented recipe writes it): reads that sample's bytes; null elsewhere.
    CodecDescriber describeSample = nullptr;
    // The configuration box may be absent (3GPP's d263 and damr, which some muxers leave out).
    bool configOptional = false;
    // For a code two kinds share (QuickTime's 'raw ' video and audio): the handler this row needs;
    // 0 for any.
    uint32_t handler = 0;
};

// One row of the configuration box table: where its payload starts and the code an empty one gets.
struct config_box_type_t {
    uint32_t type;
    uint64_t bodySkip;  // version and flags of a full box, not part of the payload
    uint16_t invalidCode;
    bool mayBeEmpty;
    bool strict;
};

// The table row of a sample entry code known under the rules, or null; handler, when known, picks
// among rows of one code.
const sample_entry_type_t* FindSampleEntryType(uint32_t type, const InputRules& rules, uint32_t handler = 0);
const config_box_type_t* FindConfigBoxType(uint32_t type, const InputRules& rules);
// The track type (TRACK_TYPE_*) of a kind of sample entry.
uint32_t TrackTypeOf(SampleKind kind);

// The fields every visual or audio sample entry states, read as one kind or the other.
struct entry_fields_t {
    uint32_t width = 0;  // visual
    uint32_t height = 0;
    uint32_t channelCount = 0;  // audio, QuickTime sound descriptions of version 1 and 2 included
    uint32_t sampleSize = 0;
    uint32_t sampleRate = 0;
};

// A box of the payload among an entry's children (an ICC profile), copied out with the track.
struct payload_range_t {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The codec configuration is [payloadOffset, payloadOffset + payloadLength) of the input: the box
// body after the version and flags of a full box (esds, vpcC, dfLa, alac).
class AtomCodecConfig : public BaseAtom {
  public:
    uint64_t payloadOffset = 0;
    uint64_t payloadLength = 0;
    ErrorCode Read(DataSource& source) override;
};

// A configuration box among an entry's children, with its payload.
struct config_box_t {
    const BaseAtom* box;
    uint64_t offset;
    uint64_t length;
};

// QuickTime's sound description extension: a version 1 audio entry of a .mov keeps its
// configuration box (esds) in here, beside a copy of the format and a zero terminator atom.
class AtomWAVE : public ContainerAtom {
  public:
    std::vector<config_box_t> configs;
    ErrorCode Read(DataSource& source) override;
    ErrorCode AddChild(BaseAtom* child, DataSource& source) override;
};

// The names the configuration boxes of avc1 and mp4a have always had.
using AtomAVCC = AtomCodecConfig;
using AtomESDS = AtomCodecConfig;

// Any sample entry of the table: its fixed fields, its configuration box and its protection.
class AtomSampleEntry : public ContainerAtom {
  public:
    const sample_entry_type_t* entryType = nullptr;  // the row of `type`
    // The row of what the samples are: the original format of a protected entry, else entryType.
    // Null when a protected entry's original format is not in the table.
    const sample_entry_type_t* format = nullptr;
    uint32_t originalFormat = 0;  // the frma code of a protected entry; else `type`
    entry_fields_t fields;        // as the entry states them
    colour_t colour;              // from a colr box of colour type 'nclx', under iso rules
    bool hasColour = false;
    // The boxes of a visual entry (btrt of any), under iso rules; the ICC profile bytes of the
    // colr stay in the input until the track copies them (colourProfile).
    pixel_aspect_t pixelAspect;
    bit_rate_t bitRate;
    colour_info_t colourInfo;
    payload_range_t colourProfile;
    mastering_display_t masteringDisplay;
    content_light_t contentLight;
    const BaseAtom* config = nullptr;  // the configuration box, one of the children
    uint64_t configOffset = 0;
    uint64_t configLength = 0;
    AtomSINF* sinf = nullptr;
    ErrorCode Read(DataSource& source) override;
    ErrorCode AddChild(BaseAtom* child, DataSource& source) override;

  private:
    ErrorCode ReadFixedFields(DataSource& source, uint64_t& childrenStart);
    // pasp, btrt, colr, mdcv, clli; false for any other child.
    bool ReadEntryBox(const BaseAtom& box, DataSource& source);
    void ReadColour(const BaseAtom& colr, DataSource& source);
    // Configuration boxes seen among the children, with their payloads; resolved once the format is known.
    std::vector<config_box_t> configs;
};

// One entry of an stsd, in file order: one of the table, or under iso rules one it does not know,
// whose fields are read both ways (its handler tells which kind it is).
struct stsd_entry_t {
    uint32_t type = 0;
    AtomSampleEntry* entry = nullptr;  // null for an entry the table does not know
    entry_fields_t visual;
    entry_fields_t audio;
};

class AtomSTSD : public ContainerAtom {
  public:
    version_flags_t versionFlags;
    uint32_t entryCount = 0;
    AtomSampleEntry* entry = nullptr;   // the entry that describes the track
    std::vector<stsd_entry_t> entries;  // every entry, in file order
    // Under iso rules, the code of a first sample entry that is not in the table; 0 otherwise.
    uint32_t unknownEntryType = 0;
    ErrorCode Read(DataSource& source) override;
    ErrorCode AddChild(BaseAtom* child, DataSource& source) override;
};

class AtomSTBL : public ContainerAtom {
  public:
    AtomSTSD* stsd = nullptr;
    // The sample tables, read only where the rules index them; each null when absent.
    AtomSTTS* stts = nullptr;
    AtomCTTS* ctts = nullptr;
    AtomSTSC* stsc = nullptr;
    AtomSTSZ* stsz = nullptr;  // stsz or stz2
    AtomSTCO* stco = nullptr;  // stco or co64
    AtomSTSS* stss = nullptr;
    ErrorCode Read(DataSource& source) override;
    ErrorCode AddChild(BaseAtom* child, DataSource& source) override;
};

}  // namespace mp4parser
}  // namespace vexo
