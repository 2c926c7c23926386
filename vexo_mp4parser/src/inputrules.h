#pragma once
// The input rules a parser applies: `strict` (the narrow original rules, every code as before) or
// `iso` (ISO/IEC 14496-12 as real muxers write it). A rule set is a record of what it allows,
// consulted where each check stands, not a flag tested all over the code.
#include <cstdint>

namespace vexo {
namespace mp4parser {

enum class RuleSet : uint32_t {
    Strict = 0,
    Iso = 1,
};

struct InputRules {
    RuleSet set;
    // tfhd without default-base-is-moof: explicit base-data-offset, or the implicit bases of 8.8.7.
    bool anyBaseOffset;
    // trun without data-offset-present: its samples follow the previous trun's.
    bool implicitDataOffset;
    // trun version 1: signed composition offsets.
    bool trunVersion1;
    // Sample size, duration or flags left out of a trun come from the tfhd or trex defaults.
    bool defaultSampleFields;
    // A moof may leave out a traf of some track.
    bool missingTrafs;
    // A traf without tfdt continues from the end of the track's previous fragment.
    bool missingTfdt;
    // The 4-byte zero terminator after a container's children (QuickTime style) is skipped.
    bool containerTerminator;
    // A track whose sample entry is not known is indexed with empty codec bytes, not refused.
    bool unknownSampleEntries;
    // Top-level boxes in any order ISO allows; an mdat before the first moof.
    bool anyTopLevelOrder;
    // An input ending inside a fragment indexes its complete fragments and succeeds.
    bool incompleteTail;
    // Samples listed in the moov's sample tables (progressive files) become frames.
    bool sampleTables;
    // Every sample entry of the table (not only avc1 and mp4a) with its configuration box,
    // protection (sinf) and edit list, and configuration records checked as they are described;
    // every entry of an stsd that holds several, each frame naming its own.
    bool allSampleEntries;
    // Boxes the standards define that the index does not read (pasp, btrt, udta, sgpd, ...) are
    // known, and a container holding one tells so at debug level only: a warning is worth a look.
    bool quietUnneededBoxes;
    // A refused input logs one line with the reason and the box where reading failed.
    bool explainRefusals;
    // An input whose end the index leaves out logs one line with where and how much.
    bool explainCutInput;
};

constexpr InputRules kStrictRules = {RuleSet::Strict, false, false, false, false, false, false, false,
                                     false,           false, false, false, false, false, false, false};
constexpr InputRules kIsoRules = {RuleSet::Iso, true, true, true, true, true, true, true,
                                  true,         true, true, true, true, true, true, true};

// The record of a rule set; null for a value that names none.
constexpr const InputRules* FindRules(uint32_t set) {
    return set == static_cast<uint32_t>(RuleSet::Strict) ? &kStrictRules
           : set == static_cast<uint32_t>(RuleSet::Iso)  ? &kIsoRules
                                                         : nullptr;
}

}  // namespace mp4parser
}  // namespace vexo
