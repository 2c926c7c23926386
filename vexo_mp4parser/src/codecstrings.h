#pragma once
// RFC 6381 codec strings, and the sample rate and channel count, read from a track's codec
// configuration bytes (the configuration box body the track hands out). Every reader checks each
// length against the bytes it is given: a record that is too short, or whose inner lengths run
// past its end, is refused, never read beyond.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vexo {
namespace mp4parser {

// The colour description of a visual sample entry's colr box ('nclx').
struct colour_t {
    uint32_t primaries = 1;  // BT.709, the default of every codec string
    uint32_t transfer = 1;
    uint32_t matrix = 1;
    uint32_t fullRange = 0;
};

struct codec_description_t {
    colour_t colour;            // in: the entry's colour, for AV1, whose configuration lacks it
    bool hasColour = false;     // in: the entry has a colr box of type 'nclx'
    std::string codec;          // empty when nothing can be said
    uint32_t sampleRate = 0;    // 0 when the configuration does not hold it
    uint32_t channelCount = 0;  // 0 when the configuration does not hold it
};

// Reads one kind of configuration record for the sample entry `entryType` (the codec string starts
// with that four-character code). False when the record is malformed; `out` is then unreliable.
using CodecDescriber = bool (*)(uint32_t entryType, const uint8_t* config, size_t length,
                                codec_description_t& out);

// The four-character code as text, e.g. "avc1"; bytes that are not printable ASCII show as '?'.
std::string FourCCText(uint32_t code);

// avcC: avc1.PPCCLL (profile, constraint flags, level in hex).
bool DescribeAVC(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out);
// hvcC: hvc1.[A-C]P.FLAGS.TL.C0.C1... as ISO/IEC 14496-15 Annex E puts it.
bool DescribeHEVC(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out);
// av1C: av01.P.LLT.DD, with .M.CCC.cp.tc.mc.F when they differ from the defaults (colour from out.colour).
bool DescribeAV1(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out);
// vpcC body after version and flags: vp09.PP.LL.DD, with .CC.cp.tc.mc.FF when not the defaults.
bool DescribeVP(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out);
// ES descriptor: mp4a.40.N (audio object type of the AudioSpecificConfig) or mp4a.OTI.
bool DescribeMP4A(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out);
// ES descriptor of a visual entry: mp4v.OTI, with the decimal profile-and-level indication of the
// VisualObjectSequence header for MPEG-4 Visual (mp4v.20.PL).
bool DescribeMP4V(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out);
// d263: 3GPP's s263.PROFILE.LEVEL, in decimal; "s263" without one.
bool DescribeH263(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out);
// damr, when there is one: "samr" (8 kHz) or "sawb" (16 kHz), one channel, as 3GPP names them.
bool DescribeAMR(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out);
// The first sample of an av01 track whose av1C is empty: the codec string of its sequence header
// OBU, as DescribeAV1 builds it from av1C and the entry's colr (out.colour); the header's own
// colour description stands in without a colr.
bool DescribeAV1Sample(uint32_t entryType, const uint8_t* sample, size_t length, codec_description_t& out);
// dOps: "opus", 48 kHz output, the output channel count.
bool DescribeOpus(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out);
// dac3: "ac-3" with the rate and channels of fscod, acmod and lfeon.
bool DescribeAC3(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out);
// dec3: "ec-3" with the rate and channels of the independent substreams.
bool DescribeEAC3(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out);
// dfLa body after version and flags: "fLaC" with the STREAMINFO rate and channels.
bool DescribeFLAC(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out);
// alac body after version and flags: "alac" with the ALACSpecificConfig rate and channels.
bool DescribeALAC(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out);
// Entries whose codec string is their own code (tx3g, wvtt, stpp, PCM; "mp3" for .mp3): any bytes will do.
bool DescribeByEntryType(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out);

}  // namespace mp4parser
}  // namespace vexo
