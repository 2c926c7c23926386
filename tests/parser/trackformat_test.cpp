// Codec strings from configuration bytes, track formats from whole files, and the codes hostile
// sample entries and configuration boxes get under each rule set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecstrings.h"
#include "parsertestsupport.h"

namespace parser_test {
namespace {

using vexo::mp4parser::codec_description_t;
using vexo::mp4parser::CodecDescriber;
using vexo::mp4parser::RuleSet;
using vexo::mp4parser::track_format_t;

constexpr ErrorCode kOk = 0;
// ParserError turns one of the parser's own codes into the ErrorCode that FeedCompleteDataCopy
// returns, so these constants compare directly with Parsed::code.
constexpr ErrorCode kBadSize = ParserError(vexo::mp4parser::MP4_ERR_INCORRECT_ATOM_SIZE);
constexpr ErrorCode kMissing = ParserError(vexo::mp4parser::MP4_ERR_MISSING_MANDATORY_ATOM);
constexpr ErrorCode kBadVideo = ParserError(vexo::mp4parser::MP4_ERR_INVALID_VIDEO_CODEC);
constexpr ErrorCode kBadAudio = ParserError(vexo::mp4parser::MP4_ERR_INVALID_AUDIO_CODEC);
constexpr ErrorCode kBadStructure = ParserError(vexo::mp4parser::MP4_ERR_INCORRECT_ATOM_STRUCTURE);

// Packs four characters into one big-endian number, the way a box type is stored: "avc1" gives
// 0x61766331. Each character goes through uint8_t first, so one above 0x7F cannot sign-extend into
// the bytes above it. Four characters are read without a length check, which is why short codes
// such as "rle " are written with their trailing space.
uint32_t Code(const char* text) {
    return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
           (uint32_t(uint8_t(text[2])) << 8) | uint8_t(text[3]);
}

// Error codes are compared as text so that a failed check prints the hexadecimal code instead of a
// large decimal number. The longest result is ten characters and its terminator, which fits the
// buffer.
std::string Hex(ErrorCode code) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", code);
    return text;
}

// ---- Codec strings from configuration bytes.

struct CodecCase {
    const char* name;
    // The function under test. It gets the sample entry's code, the configuration bytes and their
    // count, and returns false when it refuses them.
    CodecDescriber describe;
    const char* entry;
    ByteVector config;
    // Body of the configuration box alone, without the box header and, for boxes that have them,
    // without version and flags.
    bool ok;
    // Compared only when ok is true, as are the rate and the channel count; refused rows leave all
    // three empty or zero.
    std::string codec;
    uint32_t sampleRate;
    uint32_t channels;
};

// hvcC: version, profile byte, compatibility flags, six constraint bytes, level, then the fixed
// fields and `arrays` NAL unit arrays.
ByteVector Hvcc(uint8_t profileByte, uint32_t compatibility, const ByteVector& constraints, uint8_t level,
                const ByteVector& arrays = {0x00}) {
    ByteVector bytes = {0x01, profileByte};
    // Writes the flags from the highest byte down. The codec string shows them with their bit
    // order reversed: 0x60000000 has bits 30 and 29 set, which become bits 1 and 2, hence the 6 in
    // "hvc1.1.6.L93".
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(compatibility >> shift));
    bytes.insert(bytes.end(), constraints.begin(), constraints.end());
    bytes.push_back(level);
    // These nine bytes bring the record to 22, and the array count follows as byte 23. That is why
    // a record of 22 bytes is refused in the table while the default `arrays`, a single zero
    // count, makes the shortest one that is accepted.
    const ByteVector fixed = {0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x0F};
    bytes.insert(bytes.end(), fixed.begin(), fixed.end());
    bytes.insert(bytes.end(), arrays.begin(), arrays.end());
    return bytes;
}

// The first vector is taken by value, so it can be extended and returned while the caller's own
// stays as it was.
ByteVector Concat(ByteVector a, const ByteVector& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A sequence header OBU (type 1, with its size): profile 0, level 0, 8-bit 4:2:0, no colour description.
const ByteVector kAv1SequenceHeader = {0x0a, 0x0a, 0x00, 0x00, 0x00, 0x03,
                                       0x2d, 0xff, 0xc0, 0x2f, 0x80, 0x04};

// Built bit by bit (see the case): profile 0, level 8 with tier 1, 10 bits, BT.2020 (9), PQ (16),
// BT.2020 non-constant (9), full range, chroma sample position 0.
ByteVector Av1Hdr10SequenceHeader() {
    std::vector<int> bits;
    // Appends the lowest `count` bits of the value, highest bit first, as the header is read:
    // put(8, 5) adds 0, 1, 0, 0, 0. The fields have no separators, so one wrong width moves
    // everything after it.
    auto put = [&bits](uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bits.push_back(static_cast<int>((value >> i) & 1));
    };
    put(0, 3);   // seq_profile
    put(0, 1);   // still_picture
    put(0, 1);   // reduced_still_picture_header
    put(0, 1);   // timing_info_present_flag
    put(0, 1);   // initial_display_delay_present_flag
    put(0, 5);   // operating_points_cnt_minus_1
    put(0, 12);  // operating_point_idc[0]
    put(8, 5);   // seq_level_idx[0]
    // The tier bit is present only for level indexes above 7. Level 8 is thus the lowest that can
    // show a high tier, and with a smaller level this bit would be read as the start of the frame
    // width size.
    put(1, 1);   // seq_tier[0]
    put(15, 4);  // frame_width_bits_minus_1
    put(15, 4);  // frame_height_bits_minus_1
    // Width and height are stored less one, so this is 1920 by 1080. Each takes 16 bits because
    // the two size fields before them say 15, also less one.
    put(1919, 16);
    put(1079, 16);
    put(0, 1);  // frame_id_numbers_present_flag
    put(0, 3);  // 128x128 superblock, filter intra, intra edge
    put(0, 4);  // interintra, masked, warped, dual filter
    // Turning order hints on is what puts the next two bits and, further down,
    // order_hint_bits_minus_1 into the header. With 0 here those fields would have to go as well.
    put(1, 1);  // enable_order_hint
    put(0, 2);  // jnt comp, ref frame mvs
    put(1, 1);  // seq_choose_screen_content_tools
    // This bit follows only because the screen content choice before it is 1; had that been 0 with
    // a forced value of 0, there would be no integer motion vector field.
    put(1, 1);  // seq_choose_integer_mv
    put(6, 3);  // order_hint_bits_minus_1
    put(0, 3);  // superres, cdef, restoration
    // In profile 0 this bit alone means 10 bits. The further bit that tells 12 from 10 exists only
    // in profile 2, so none is written.
    put(1, 1);  // high_bitdepth
    put(0, 1);  // mono_chrome
    put(1, 1);  // color_description_present_flag
    // Primaries, transfer and matrix, eight bits each, are there because the description flag is
    // 1. They come out as the .09.16.09 near the end of the expected codec string.
    put(9, 8);
    put(16, 8);
    put(9, 8);
    put(1, 1);  // color_range
    // Present because profile 0 with colour is 4:2:0, subsampled both ways; it is the last digit
    // of the 110 in the codec string.
    put(0, 2);  // chroma_sample_position
    put(0, 1);  // separate_uv_delta_q
    put(0, 1);  // film_grain_params_present
    // The fields so far take 121 bits and this one makes 122. Six zero bits then fill the last
    // byte, for a payload of 16 bytes.
    put(1, 1);  // trailing one bit
    while (bits.size() % 8 != 0) bits.push_back(0);
    ByteVector payload;
    // The padding has made the bit count a multiple of eight, so reading eight bits from each
    // start stays inside the vector.
    for (size_t i = 0; i < bits.size(); i += 8) {
        int byte = 0;
        for (size_t b = 0; b < 8; ++b) byte = (byte << 1) | bits[i + b];
        payload.push_back(static_cast<uint8_t>(byte));
    }
    // 0x0a is the OBU header: type 1 with a size field. The size is a variable-length number whose
    // top bit means that more bytes follow, so one byte is enough only below 128; here it is 16.
    return Concat({0x0a, static_cast<uint8_t>(payload.size())}, payload);
}
const ByteVector kAv1Hdr10SequenceHeader = Av1Hdr10SequenceHeader();

// The ES descriptor of MPEG-4 audio around an AudioSpecificConfig.
ByteVector Esds(uint8_t objectType, const ByteVector& asc) {
    // The fixed part of the decoder configuration is 13 bytes: object type, stream type byte,
    // three bytes of buffer size and four each of maximum and average bit rate. The zero bit rates
    // are accepted.
    ByteVector decoder = {objectType, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // With no specific info the descriptor with tag 5 is left out altogether, not written with a
    // length of zero. The rows that expect only "mp4a.40" or "mp4v.20" depend on this.
    if (!asc.empty()) {
        decoder.push_back(0x05);
        decoder.push_back(static_cast<uint8_t>(asc.size()));
        decoder.insert(decoder.end(), asc.begin(), asc.end());
    }
    // ES_ID 1, no optional fields, then tag 4 with its length. For the two bytes 0x12 0x10 the
    // decoder part is 13 + 2 + 2 = 17 bytes, this part 5 + 17 = 22 and the whole record 24.
    ByteVector es = {0x00, 0x01, 0x00, 0x04, static_cast<uint8_t>(decoder.size())};
    es.insert(es.end(), decoder.begin(), decoder.end());
    // Lengths are written as one byte, which holds only while each stays below 128, since the top
    // bit marks a continued length. Nothing is added after the decoder configuration, so the
    // record's last byte belongs to it and losing that byte breaks the lengths.
    ByteVector bytes = {0x03, static_cast<uint8_t>(es.size())};
    bytes.insert(bytes.end(), es.begin(), es.end());
    return bytes;
}

// One STREAMINFO block: 4096-sample blocks, 48 kHz, stereo, 16 bits.
ByteVector Dfla() {
    // 0x80 marks the last block and type 0, and 0x22 is its length. Past the two block sizes and
    // six zero bytes of frame sizes, the next 20 bits are 0x0BB80, which is 48000, and the three
    // bits after them hold the channels less one: 001 for two.
    ByteVector bytes = {0x80, 0x00, 0x00, 0x22, 0x10, 0x00, 0x10, 0x00, 0,
                        0,    0,    0,    0,    0,    0x0B, 0xB8, 0x03, 0x70};
    // The block header declares 34 bytes and takes four itself, so the record has to be 38 bytes
    // long. The zeros added here fill the sample count and the MD5 sum.
    bytes.resize(4 + 34, 0);
    return bytes;
}

// Two tests walk these rows. The second cuts each accepted record at every shorter length and
// expects a refusal, so a new row with ok set must not end in bytes its describer can do without.
std::vector<CodecCase> CodecCases() {
    using namespace vexo::mp4parser;
    const ByteVector zeros6(6, 0);
    // Bytes 1 to 3 are profile, constraints and level and give "64001f". One SPS of two bytes
    // follows, then one PPS of one byte. The row cut to nine bytes keeps 0x67 but loses the second
    // SPS byte, so the declared length no longer fits.
    const ByteVector avcc = {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00,
                             0x02, 0x67, 0x64, 0x01, 0x00, 0x01, 0x68};
    // Some rows traced: AAC 0x12 0x10 is 00010, 0100, 0010 in bits, so object type 2, rate index 4
    // (44100) and two channels. The HE-AAC row has type 5, index 6 (24000) for the core and index
    // 3 (48000) for the extension, and the latter is expected. AV1 0x4D is profile 2 with level
    // 13, and the set top bits of 0xE8 give high tier and 12 bits. The ALAC row keeps its rate in
    // the last four of 24 bytes, so 23 are too few.
    return {
        {"avc1 high 3.1", &DescribeAVC, "avc1", avcc, true, "avc1.64001f", 0, 0},
        {"avc3 keeps its own code", &DescribeAVC, "avc3", avcc, true, "avc3.64001f", 0, 0},
        {"avcC cut inside its SPS", &DescribeAVC, "avc1", ByteVector(avcc.begin(), avcc.begin() + 9), false,
         "", 0, 0},
        {"avcC of 3 bytes", &DescribeAVC, "avc1", {0x01, 0x64, 0x00}, false, "", 0, 0},
        // Main, every constraint byte zero: nothing follows the level.
        {"hevc constraint bytes all zero", &DescribeHEVC, "hvc1", Hvcc(0x01, 0x60000000, zeros6, 93), true,
         "hvc1.1.6.L93", 0, 0},
        {"hevc trailing zero bytes dropped", &DescribeHEVC, "hev1",
         Hvcc(0x01, 0x60000000, {0x90, 0, 0, 0, 0, 0}, 120), true, "hev1.1.6.L120.90", 0, 0},
        {"hevc zero bytes inside kept", &DescribeHEVC, "hvc1",
         Hvcc(0x01, 0x60000000, {0x90, 0, 0, 0, 0, 1}, 93), true, "hvc1.1.6.L93.90.0.0.0.0.1", 0, 0},
        // Profile space 1, high tier, Main 10 (compatibility bit 2 reversed).
        {"hevc profile space and high tier", &DescribeHEVC, "hvc1",
         Hvcc(0x40 | 0x20 | 0x02, 0x20000000, {0xB0, 0, 0, 0, 0, 0}, 153), true, "hvc1.A2.4.H153.B0", 0, 0},
        {"hevc of 22 bytes", &DescribeHEVC, "hvc1", ByteVector(22, 0), false, "", 0, 0},
        {"hevc NAL unit past the end", &DescribeHEVC, "hvc1",
         Hvcc(0x01, 0x60000000, zeros6, 93, {0x01, 0x20, 0x00, 0x01, 0x00, 0x10, 0x40}), false, "", 0, 0},
        {"av1 main 8 bit 4:2:0", &DescribeAV1, "av01", {0x81, 0x04, 0x0C, 0x00}, true, "av01.0.04M.08", 0, 0},
        // High bit depth and monochrome: the optional fields follow.
        {"av1 10 bit monochrome",
         &DescribeAV1,
         "av01",
         {0x81, 0x08, 0x5C, 0x00},
         true,
         "av01.0.08M.10.1.110.01.01.01.0",
         0,
         0},
        {"av1 professional 12 bit 4:2:2 high tier",
         &DescribeAV1,
         "av01",
         {0x81, 0x4D, 0xE8, 0x00},
         true,
         "av01.2.13H.12.0.100.01.01.01.0",
         0,
         0},
        {"av1C of 3 bytes", &DescribeAV1, "av01", {0x81, 0x04, 0x0C}, false, "", 0, 0},
        {"vp9 defaults",
         &DescribeVP,
         "vp09",
         {0x00, 0x0A, 0x82, 0x01, 0x01, 0x01, 0x00, 0x00},
         true,
         "vp09.00.10.08",
         0,
         0},
        {"vp9 unspecified colour reads as the defaults",
         &DescribeVP,
         "vp09",
         {0x00, 0x0A, 0x82, 0x02, 0x02, 0x02, 0x00, 0x00},
         true,
         "vp09.00.10.08",
         0,
         0},
        // BT.2020 with PQ, full range, 10 bit, 4:2:0 colocated.
        {"vp9 non-default colour",
         &DescribeVP,
         "vp09",
         {0x02, 0x1F, 0xA3, 0x09, 0x10, 0x09, 0x00, 0x00},
         true,
         "vp09.02.31.10.01.09.16.09.01",
         0,
         0},
        {"vp8",
         &DescribeVP,
         "vp08",
         {0x00, 0x0A, 0x82, 0x01, 0x01, 0x01, 0x00, 0x00},
         true,
         "vp08.00.10.08",
         0,
         0},
        {"vpcC init data past the end",
         &DescribeVP,
         "vp09",
         {0x00, 0x0A, 0x82, 0x01, 0x01, 0x01, 0x00, 0x05, 0x00},
         false,
         "",
         0,
         0},
        {"aac lc 44.1 kHz stereo", &DescribeMP4A, "mp4a", Esds(0x40, {0x12, 0x10}), true, "mp4a.40.2", 44100,
         2},
        // Object type 31 escapes to 32 plus six more bits: 42 (USAC), 48 kHz, mono.
        {"aac object type escape", &DescribeMP4A, "mp4a", Esds(0x40, {0xF9, 0x46, 0x20}), true, "mp4a.40.42",
         48000, 1},
        // HE-AAC signalled explicitly: the output rate is the extension's.
        {"he-aac explicit sbr", &DescribeMP4A, "mp4a", Esds(0x40, {0x2B, 0x11, 0x88, 0x00}), true,
         "mp4a.40.5", 48000, 2},
        {"aac channel configuration 0", &DescribeMP4A, "mp4a", Esds(0x40, {0x11, 0x80}), true, "mp4a.40.2",
         48000, 0},
        {"aac without decoder specific info", &DescribeMP4A, "mp4a", Esds(0x40, {}), true, "mp4a.40", 0, 0},
        {"mp3 in mp4a", &DescribeMP4A, "mp4a", Esds(0x6B, {}), true, "mp4a.6B", 0, 0},
        {"mpeg-2 layer 3 in mp4a", &DescribeMP4A, "mp4a", Esds(0x69, {}), true, "mp4a.69", 0, 0},
        {"es descriptor longer than its bytes",
         &DescribeMP4A,
         "mp4a",
         {0x03, 0x40, 0x00, 0x01, 0x00, 0x04, 0x0D, 0x40},
         false,
         "",
         0,
         0},
        {"decoder config longer than its es descriptor",
         &DescribeMP4A,
         "mp4a",
         {0x03, 0x05, 0x00, 0x01, 0x00, 0x04, 0x0D, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         false,
         "",
         0,
         0},
        {"not an es descriptor", &DescribeMP4A, "mp4a", {0x04, 0x00}, false, "", 0, 0},
        {"mpeg-4 visual with a VOS header", &DescribeMP4V, "mp4v", Esds(0x20, {0, 0, 1, 0xB0, 0xF5, 0, 0, 1}),
         true, "mp4v.20.245", 0, 0},
        {"mpeg-4 visual, other start code first", &DescribeMP4V, "mp4v", Esds(0x20, {0, 0, 1, 0xB5, 9}), true,
         "mp4v.20", 0, 0},
        {"motion jpeg in mp4v", &DescribeMP4V, "mp4v", Esds(0x6C, {}), true, "mp4v.6C", 0, 0},
        {"mp4v es descriptor cut", &DescribeMP4V, "mp4v", {0x03, 0x40, 0x00, 0x01}, false, "", 0, 0},
        {"d263 profile 0 level 10",
         &DescribeH263,
         "s263",
         {'F', 'F', 'M', 'P', 0, 10, 0},
         true,
         "s263.0.10",
         0,
         0},
        {"d263 without its profile", &DescribeH263, "s263", {'F', 'F', 'M', 'P', 0, 10}, false, "", 0, 0},
        {"damr of amr-nb",
         &DescribeAMR,
         "samr",
         {'F', 'F', 'M', 'P', 0, 0x81, 0xFF, 0, 1},
         true,
         "samr",
         8000,
         1},
        {"damr of amr-wb",
         &DescribeAMR,
         "sawb",
         {'F', 'F', 'M', 'P', 0, 0x83, 0xFF, 0, 1},
         true,
         "sawb",
         16000,
         1},
        {"damr cut", &DescribeAMR, "samr", {'F', 'F', 'M', 'P', 0, 0x81}, false, "", 0, 0},
        {"sawb without damr", &DescribeAMR, "sawb", {}, true, "sawb", 16000, 1},
        {"s263 without d263", &DescribeH263, "s263", {}, true, "s263", 0, 0},
        // The sequence header OBU of libsvtav1's av1C (tests/data/codecs/av1.mp4), as a first sample
        // holds it: alone, after a temporal delimiter, and cut.
        {"av1 sample: sequence header", &DescribeAV1Sample, "av01", kAv1SequenceHeader, true, "av01.0.00M.08",
         0, 0},
        {"av1 sample: temporal delimiter first", &DescribeAV1Sample, "av01",
         Concat({0x12, 0x00}, kAv1SequenceHeader), true, "av01.0.00M.08", 0, 0},
        {"av1 sample: sequence header cut", &DescribeAV1Sample, "av01",
         ByteVector(kAv1SequenceHeader.begin(), kAv1SequenceHeader.end() - 3), false, "", 0, 0},
        {"av1 sample without a sequence header",
         &DescribeAV1Sample,
         "av01",
         {0x12, 0x00, 0x32, 0x01, 0x00},
         false,
         "",
         0,
         0},
        // 10-bit 4:2:0 with BT.2020 PQ colour described in the header, full range; level 8 tier 1.
        {"av1 sample: main 10-bit hdr", &DescribeAV1Sample, "av01", kAv1Hdr10SequenceHeader, true,
         "av01.0.08H.10.0.110.09.16.09.1", 0, 0},
        {"opus stereo",
         &DescribeOpus,
         "Opus",
         {0x00, 0x02, 0x01, 0x38, 0x00, 0x00, 0xBB, 0x80, 0x00, 0x00, 0x00},
         true,
         "opus",
         48000,
         2},
        {"opus mapping table past the end",
         &DescribeOpus,
         "Opus",
         {0x00, 0x06, 0x01, 0x38, 0x00, 0x00, 0xBB, 0x80, 0x00, 0x00, 0x01, 0x04, 0x02},
         false,
         "",
         0,
         0},
        // fscod 1 (44.1 kHz), acmod 7 (3/2) with LFE: 5.1.
        {"ac-3 5.1", &DescribeAC3, "ac-3", {0x50, 0x3C, 0xE0}, true, "ac-3", 44100, 6},
        {"dac3 of 2 bytes", &DescribeAC3, "ac-3", {0x10, 0x11}, false, "", 0, 0},
        {"ec-3 stereo", &DescribeEAC3, "ec-3", {0x06, 0x00, 0x20, 0x04, 0x00}, true, "ec-3", 48000, 2},
        // 5.1 plus a dependent substream with Lrs/Rrs (chan_loc bit 1): 7.1.
        {"ec-3 7.1 through a dependent substream",
         &DescribeEAC3,
         "ec-3",
         {0x06, 0x00, 0x20, 0x0F, 0x02, 0x80},
         true,
         "ec-3",
         48000,
         8},
        {"dec3 with a substream past the end",
         &DescribeEAC3,
         "ec-3",
         {0x06, 0x01, 0x20, 0x04, 0x00},
         false,
         "",
         0,
         0},
        {"flac streaminfo", &DescribeFLAC, "fLaC", Dfla(), true, "fLaC", 48000, 2},
        {"flac block past the end",
         &DescribeFLAC,
         "fLaC",
         {0x80, 0x00, 0x00, 0x22, 0x10, 0x00},
         false,
         "",
         0,
         0},
        {"flac without streaminfo", &DescribeFLAC, "fLaC", {0x84, 0x00, 0x00, 0x00}, false, "", 0, 0},
        {"alac",
         &DescribeALAC,
         "alac",
         {0, 0, 0x10, 0, 0, 16, 40, 10, 14, 1, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAC, 0x44},
         true,
         "alac",
         44100,
         1},
        {"alac of 23 bytes", &DescribeALAC, "alac", ByteVector(23, 0), false, "", 0, 0},
        {"quicktime mp3", &DescribeByEntryType, ".mp3", {}, true, "mp3", 0, 0},
        {"pcm", &DescribeByEntryType, "sowt", {}, true, "sowt", 0, 0},
    };
}

TEST(CodecStrings, FromConfigurationBytes) {
    // The vector is a temporary, but the range-for keeps it alive until the loop ends, so the
    // reference to each row stays valid.
    for (const CodecCase& c : CodecCases()) {
        // A new result for each row, so nothing the previous describer wrote can satisfy this
        // row's checks.
        codec_description_t out;
        const bool ok = c.describe(Code(c.entry), c.config.data(), c.config.size(), out);
        // A wrong verdict stops the test here, since the fields would mean nothing; the checks
        // below only record their failure and let the remaining rows run.
        ASSERT_EQ(ok, c.ok) << c.name;
        if (!ok) continue;
        EXPECT_EQ(out.codec, c.codec) << c.name;
        EXPECT_EQ(out.sampleRate, c.sampleRate) << c.name;
        EXPECT_EQ(out.channelCount, c.channels) << c.name;
    }
}

// AV1 takes its colour from the entry's colr box: BT.2020 with PQ, full range.
TEST(CodecStrings, Av1ColourFromTheEntry) {
    const ByteVector av1c = {0x81, 0x08, 0x4C, 0x00};  // main, level 8, 10 bit 4:2:0
    codec_description_t out;
    // The result structure also carries input: the describer reads the colour from it, so it has
    // to be set before the call. The four values come back as the .09.16.09.1 that ends the
    // string.
    out.colour = {9, 16, 9, 1};
    ASSERT_TRUE(vexo::mp4parser::DescribeAV1(Code("av01"), av1c.data(), av1c.size(), out));
    EXPECT_EQ(out.codec, "av01.0.08M.10.0.110.09.16.09.1");
    // The same bytes with the colour left at its defaults: the string then stops after the bit
    // depth, without the monochrome, subsampling and colour fields.
    codec_description_t plain;
    ASSERT_TRUE(vexo::mp4parser::DescribeAV1(Code("av01"), av1c.data(), av1c.size(), plain));
    EXPECT_EQ(plain.codec, "av01.0.08M.10");
}

// Every cut of a valid record is refused: each record here needs its last byte. The sanitizers
// watch that the refused ones are not read past their end.
TEST(CodecStrings, EveryTruncationStaysInside) {
    for (const CodecCase& c : CodecCases()) {
        if (!c.ok) continue;
        // No bytes at all is 3GPP's configuration box left out, which these entries may do.
        const bool mayBeAbsent =
            c.describe == &vexo::mp4parser::DescribeH263 || c.describe == &vexo::mp4parser::DescribeAMR;
        // The upper bound leaves out the full length, which is the valid record. The 14-byte avcC
        // is therefore tried at 0 to 13 bytes, and rows with no configuration, such as "sowt", run
        // no round at all.
        for (size_t length = mayBeAbsent ? 1 : 0; length < c.config.size(); ++length) {
            // The cut is copied into a vector of just that size. Passing the original bytes with a
            // smaller length would let a read past the cut land in memory that is still valid, and
            // the sanitizers would have nothing to report.
            ByteVector cut(c.config.begin(), c.config.begin() + length);
            codec_description_t out;
            EXPECT_FALSE(c.describe(Code(c.entry), cut.data(), cut.size(), out))
                << c.name << " cut to " << length;
        }
    }
}

// ---- Whole files.

Box VisualEntry(const char* type, uint16_t width = 640, uint16_t height = 360) {
    // These are the 78 bytes of fixed fields of a visual entry: 8 for the reserved bytes and data
    // reference index, 16 unused, 4 for the size and 50 up to the child boxes. Callers add
    // configuration boxes behind them, so a change of length here would make the parser look for
    // children at the wrong place.
    return Box(type).Zeros(6).U16(1).Zeros(16).U16(width).U16(height).Zeros(50);
}

// Writes the 28 bytes of fixed fields of a version 0 sound entry; child boxes go after them. The
// rate is 16.16 fixed point, so 48000 is stored as 0xBB800000 and the helper can only express
// rates below 65536. Higher ones need the version 2 layout used further down.
Box AudioEntry(const char* type, uint16_t channels = 2, uint32_t rate = 48000) {
    return Box(type).Zeros(6).U16(1).Zeros(8).U16(channels).U16(16).Zeros(4).U32(rate << 16);
}

// Builds the protection box that turns an encv or enca entry back into its original: frma names
// the original code. With a null scheme, schm and schi are both left out, which gives a protected
// entry whose scheme is unknown. Four characters are copied from each string, without the
// terminator.
Box Sinf(const char* format, const char* scheme) {
    Box sinf = Box("sinf").Add(Box("frma").Raw(ByteVector(format, format + 4)));
    if (scheme != nullptr) {
        sinf.Add(Box("schm", 0, 0).Raw(ByteVector(scheme, scheme + 4)).U32(0x00010000));
        // The 20 bytes are the length of tenc's version 0 fields, of which the key ID takes 16.
        sinf.Add(Box("schi").Add(Box("tenc", 0, 0).Zeros(20)));
    }
    return sinf;
}

// Swaps the sample entry of a stock track for the given one. The flag picks the stock track the
// rest comes from, and with it the handler, vide or soun; a case for another handler has to set it
// afterwards. The track ID is 1, which the tests use in their lookups.
TrackSpec WithEntry(bool video, const Box& entry) {
    TrackSpec track = video ? VideoTrack(1) : AudioTrack(1);
    track.entryBox = entry.Bytes();
    return track;
}

// Holds the result code together with the parser that gave it, because the tests go on to ask that
// parser for its tracks, formats and frames.
struct Parsed {
    ErrorCode code;
    ParserPtr parser;
};

// Wraps the track in a small fragmented file and feeds it whole to a new parser. A failed parse is
// not an error here: the code is handed back for the caller to judge, as many cases expect a
// refusal.
Parsed Parse(const TrackSpec& track, RuleSet rules) {
    const ByteVector bytes = MinimalFragmentedFile({track}).Bytes();
    Parsed parsed{0, NewParser()};
    // The rules are set before any data is fed, so that they govern the whole parse. EXPECT is
    // used because the ASSERT macros return without a value and cannot stand in a function that
    // returns one.
    EXPECT_EQ(parsed.parser->SetInputRules(static_cast<uint32_t>(rules)), 0u);
    parsed.code = parsed.parser->FeedCompleteDataCopy(bytes.data(), bytes.size());
    return parsed;
}

// A complete record with no arrays, described as "hvc1.1.6.L93.B0". The hostile cases copy it and
// change its last byte, so the array count has to remain the last one.
const ByteVector kHvcc = Hvcc(0x01, 0x60000000, {0xB0, 0, 0, 0, 0, 0}, 93);

struct FormatCase {
    const char* name;
    TrackSpec track;
    // Expected for the track and for its first frame: 0 for sound, 1 for video, 2 for the text
    // handlers, and 3 for a video or sound entry whose code is not known.
    uint32_t type;
    track_format_t want;
    // Expected length of the track's codec bytes; 0 for entries without a configuration box.
    size_t codecBytes;
};

// Fills in the fields that differ between rows. Timescale, language and edit start are checked
// apart from these, and a scheme of 0 means the track is not protected.
track_format_t Format(const char* entry, const std::string& codec, uint32_t handler, uint32_t width,
                      uint32_t height, uint32_t rate, uint32_t channels, uint32_t scheme = 0) {
    track_format_t f;
    f.sampleEntry = Code(entry);
    f.codec = codec;
    f.handlerType = handler;
    f.width = width;
    f.height = height;
    f.sampleRate = rate;
    f.channelCount = channels;
    f.protectionScheme = scheme;
    return f;
}

std::vector<FormatCase> FormatCases() {
    const uint32_t vide = Code("vide"), soun = Code("soun");
    // The 30 bytes after the common part are the fixed fields of a tx3g entry: display flags,
    // justification, background colour, text box and default style. The entry ends where its font
    // table would begin.
    TrackSpec subtitles = WithEntry(false, Box("tx3g").Zeros(6).U16(1).Zeros(30));
    // Overrides the sound handler that WithEntry gave the track. The three text rows each use a
    // different one, sbtl, subt and text, and all expect type 2.
    subtitles.handler = "sbtl";
    // Three terminated strings: the namespace "ns" and two empty ones.
    TrackSpec ttml = WithEntry(false, Box("stpp").Zeros(6).U16(1).Raw({'n', 's', 0, 0, 0}));
    ttml.handler = "subt";
    // Only the reserved bytes and the data reference index. Its code is not known either, yet it
    // gets type 2 from its handler, where unknown video and sound entries get 3.
    TrackSpec unknownText = WithEntry(false, Box("c608").Zeros(8));
    unknownText.handler = "text";
    TrackSpec unknownVideo = WithEntry(true, VisualEntry("rle ").Add(Box("zzzz")));
    TrackSpec unknownAudio = WithEntry(false, AudioEntry("ulaw", 1, 8000));
    // The expected byte count is that of the ES descriptor by itself, here 20, so the version and
    // flags that open the esds box are not part of the codec data.
    TrackSpec mp4v =
        WithEntry(true, VisualEntry("mp4v", 176, 144).Add(Box("esds", 0, 0).Raw(Esds(0x20, {}))));
    // The decoder specific information starts with a VisualObjectSequence header: profile and level 1.
    TrackSpec mp4vLevel = WithEntry(
        true,
        VisualEntry("mp4v", 176, 144).Add(Box("esds", 0, 0).Raw(Esds(0x20, {0, 0, 1, 0xB0, 1, 0, 0, 1}))));
    // Vendor, decoder version, level and profile. The level comes before the profile in the box
    // but after it in the string: 10 and 0 give "s263.0.10".
    TrackSpec s263 =
        WithEntry(true, VisualEntry("s263", 176, 144).Add(Box("d263").Raw({'F', 'F', 'M', 'P', 0, 10, 0})));
    TrackSpec samr = WithEntry(
        false, AudioEntry("samr", 2, 8000).Add(Box("damr").Raw({'F', 'F', 'M', 'P', 0, 0x81, 0xFF, 0, 1})));
    TrackSpec sawb = WithEntry(
        false, AudioEntry("sawb", 1, 16000).Add(Box("damr").Raw({'F', 'F', 'M', 'P', 0, 0x83, 0xFF, 0, 1})));
    TrackSpec prores = WithEntry(true, VisualEntry("apcn", 96, 64));
    TrackSpec jpeg = WithEntry(true, VisualEntry("jpeg", 96, 64));
    // QuickTime sound description version 2: the rate as a double, the channels as a 32-bit count.
    Box lpcm = Box("lpcm").Zeros(6).U16(1).U16(2).Zeros(6).U16(3).U16(16).U16(0xFFFE).U16(0).U32(0x00010000);
    // The first fields of a version 2 entry hold set values, here 3 channels and a rate of 1, that
    // must not be taken for the real ones. Those follow: 0x40F7700000000000 is 96000 as a double,
    // then 6 channels. At 24 bits each a frame is 6 x 3 = 18 bytes. The 72 is the size of the
    // whole entry: 8 of header, 28 of first fields and 36 of version 2 fields.
    lpcm.U32(72).U64(0x40F7700000000000ull).U32(6).U32(0x7F000000).U32(24).U32(0x0C).U32(18).U32(1);
    // The same version 2 description under a code the table does not know: its fields still read.
    Box unknownV2 =
        Box("xv2a").Zeros(6).U16(1).U16(2).Zeros(6).U16(3).U16(16).U16(0xFFFE).U16(0).U32(0x00010000);
    unknownV2.U32(72).U64(0x40F7700000000000ull).U32(6).U32(0x7F000000).U32(24).U32(0x0C).U32(18).U32(1);
    // For protected entries the expected code is the original from frma, not encv or enca. In the
    // enca row the entry says 44100 but the ES descriptor's 48000 is expected, so the
    // configuration wins over the entry. In the colr rows 0x80 sets the full range bit, while an
    // ICC profile or a box too short for its fields leaves the codec string without colour.
    return {
        {"hvc1", WithEntry(true, VisualEntry("hvc1", 320, 240).Add(Box("hvcC").Raw(kHvcc))), 1,
         Format("hvc1", "hvc1.1.6.L93.B0", vide, 320, 240, 0, 0), kHvcc.size()},
        {"encv holding avc1, cbcs",
         WithEntry(
             true,
             VisualEntry("encv").Add(Box("avcC").Raw(VideoTrack(1).codecConfig)).Add(Sinf("avc1", "cbcs"))),
         1, Format("avc1", "avc1.64001f", vide, 640, 360, 0, 0, Code("cbcs")),
         VideoTrack(1).codecConfig.size()},
        {"enca holding mp4a, scheme unnamed",
         WithEntry(false, AudioEntry("enca", 2, 44100)
                              .Add(Box("esds", 0, 0).Raw(AudioTrack(1).codecConfig))
                              .Add(Sinf("mp4a", nullptr))),
         0, Format("mp4a", "mp4a.40.2", soun, 0, 0, 48000, 2), AudioTrack(1).codecConfig.size()},
        // The entry's template says stereo; dOps says mono.
        {"Opus",
         WithEntry(false,
                   AudioEntry("Opus", 2).Add(Box("dOps").Raw({0, 1, 0x01, 0x38, 0, 0, 0xBB, 0x80, 0, 0, 0}))),
         0, Format("Opus", "opus", soun, 0, 0, 48000, 1), 11},
        {"lpcm version 2", WithEntry(false, lpcm), 0, Format("lpcm", "lpcm", soun, 0, 0, 96000, 6), 0},
        {"unknown entry, sound description version 2", WithEntry(false, unknownV2), 3,
         Format("xv2a", "xv2a", soun, 0, 0, 96000, 6), 0},
        {"av01 with an nclx colr",
         WithEntry(true, VisualEntry("av01", 96, 64)
                             .Add(Box("av1C").Raw({0x81, 0x08, 0x4C, 0x00}))
                             .Add(Box("colr").Raw({'n', 'c', 'l', 'x', 0, 9, 0, 16, 0, 9, 0x80}))),
         1, Format("av01", "av01.0.08M.10.0.110.09.16.09.1", vide, 96, 64, 0, 0), 4},
        {"av01 with an ICC colr and a short one",
         WithEntry(true, VisualEntry("av01", 96, 64)
                             .Add(Box("av1C").Raw({0x81, 0x08, 0x4C, 0x00}))
                             .Add(Box("colr").Raw({'p', 'r', 'o', 'f', 0, 0, 0, 0}))
                             .Add(Box("colr").Raw({'n', 'c', 'l', 'x', 0, 9}))),
         1, Format("av01", "av01.0.08M.10", vide, 96, 64, 0, 0), 4},
        {"sowt without children", WithEntry(false, AudioEntry("sowt", 1, 8000)), 0,
         Format("sowt", "sowt", soun, 0, 0, 8000, 1), 0},
        {"tx3g without font table", subtitles, 2, Format("tx3g", "tx3g", Code("sbtl"), 0, 0, 0, 0), 0},
        {"stpp with its strings", ttml, 2, Format("stpp", "stpp", Code("subt"), 0, 0, 0, 0), 0},
        {"unknown entry of a text handler", unknownText, 2, Format("c608", "c608", Code("text"), 0, 0, 0, 0),
         0},
        // Entries the table does not know: their fields still show, as their handler reads them.
        {"unknown entry of a video handler", unknownVideo, 3, Format("rle ", "rle ", vide, 640, 360, 0, 0),
         0},
        {"unknown entry of a sound handler", unknownAudio, 3, Format("ulaw", "ulaw", soun, 0, 0, 8000, 1), 0},
        // Protected, of an original the table does not know: the original and the scheme still show.
        {"encv of an unknown original", WithEntry(true, VisualEntry("encv").Add(Sinf("rle ", "cens"))), 3,
         Format("rle ", "rle ", vide, 640, 360, 0, 0, Code("cens")), 0},
        {"mp4v without a profile", mp4v, 1, Format("mp4v", "mp4v.20", vide, 176, 144, 0, 0),
         Esds(0x20, {}).size()},
        {"mp4v with its VOS header", mp4vLevel, 1, Format("mp4v", "mp4v.20.1", vide, 176, 144, 0, 0),
         Esds(0x20, {0, 0, 1, 0xB0, 1, 0, 0, 1}).size()},
        {"s263 with d263", s263, 1, Format("s263", "s263.0.10", vide, 176, 144, 0, 0), 7},
        // AMR: one channel at the codec's rate, whatever the entry's template says.
        {"samr with damr", samr, 0, Format("samr", "samr", soun, 0, 0, 8000, 1), 9},
        {"sawb with damr", sawb, 0, Format("sawb", "sawb", soun, 0, 0, 16000, 1), 9},
        {"ProRes", prores, 1, Format("apcn", "apcn", vide, 96, 64, 0, 0), 0},
        {"Motion JPEG", jpeg, 1, Format("jpeg", "jpeg", vide, 96, 64, 0, 0), 0},
        // QuickTime's 'raw ': RGB video in a video track, 8-bit PCM in a sound track.
        {"raw in a video track", WithEntry(true, VisualEntry("raw ", 16, 16)), 1,
         Format("raw ", "raw ", vide, 16, 16, 0, 0), 0},
        {"raw in a sound track", WithEntry(false, AudioEntry("raw ", 1, 8000)), 0,
         Format("raw ", "raw ", soun, 0, 0, 8000, 1), 0},
    };
}

TEST(TrackFormat, FromTheSampleEntryAndItsConfiguration) {
    for (const FormatCase& c : FormatCases()) {
        SCOPED_TRACE(c.name);
        Parsed parsed = Parse(c.track, RuleSet::Iso);
        ASSERT_EQ(Hex(parsed.code), Hex(kOk));
        // The file has a single track with ID 1, and both lookups take that ID.
        const track_t* track = parsed.parser->GetTrack(1);
        const track_format_t* f = parsed.parser->GetTrackFormat(1);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(track->type, c.type);
        EXPECT_EQ(track->framesCount, 2u) << "frames come from the truns whatever the entry";
        EXPECT_EQ(parsed.parser->GetFrames(1).front()->trackType, c.type);
        EXPECT_EQ(track->codecDataLength, c.codecBytes);
        EXPECT_EQ(f->sampleEntry, c.want.sampleEntry);
        EXPECT_EQ(f->codec, c.want.codec);
        EXPECT_EQ(f->handlerType, c.want.handlerType);
        EXPECT_EQ(f->width, c.want.width);
        EXPECT_EQ(f->height, c.want.height);
        EXPECT_EQ(f->sampleRate, c.want.sampleRate);
        EXPECT_EQ(f->channelCount, c.want.channelCount);
        EXPECT_EQ(f->protectionScheme, c.want.protectionScheme);
        // The timescale comes from the track itself, so it is expected unchanged for every kind of
        // entry.
        EXPECT_EQ(f->timescale, c.track.timescale);
        EXPECT_EQ(f->language, "und");
        // -1 says that no edit sets a start. It cannot be 0, because 0 is a valid start in the
        // media, as one of the edit list cases shows.
        EXPECT_EQ(f->editMediaTime, -1);
    }
    EXPECT_EQ(NewParser()->GetTrackFormat(1), nullptr) << "no index, no format";
}

// The edit list whole, and the timeline it gives: the first edit that is not empty says where
// presentation starts in the media, the empty ones before it delay it (the movie timescale is 1000,
// the track's 90000).
TEST(TrackFormat, LanguageAndEditList) {
    using vexo::mp4parser::edit_t;
    struct Case {
        const char* name;
        uint16_t language;
        // Bytes of a whole edts box; left empty, the track has no edit list.
        ByteVector edts;
        RuleSet rules;
        std::string wantLanguage;
        // In the track's timescale: the media time of the first edit that is not empty, or -1 when
        // there is none.
        int64_t wantMediaTime;
        // Also in the track's timescale, although edit durations are in the movie's. An empty edit
        // of 100 is 100 x 90000 / 1000 = 9000.
        int64_t wantDelay;
        // The edits as the parser should list them, which can differ from those written, for
        // example when the rate is missing.
        std::vector<edit_t> wantEdits;
    };
    // The declared count is separate from the edits written, so a box can promise more than it
    // holds. Version 1 stores duration and time in 64 bits, version 0 in 32, where a media time of
    // -1 becomes 0xFFFFFFFF and has to be read back as signed. Without rates each entry ends four
    // bytes early.
    auto elst = [](uint8_t version, uint32_t declared, std::vector<edit_t> edits, bool withRates = true) {
        Box box("elst", version, 0);
        box.U32(declared);
        for (const edit_t& e : edits) {
            version == 1
                ? box.U64(e.segmentDuration).U64(static_cast<uint64_t>(e.mediaTime))
                : box.U32(static_cast<uint32_t>(e.segmentDuration)).U32(static_cast<uint32_t>(e.mediaTime));
            if (withRates) box.U32(static_cast<uint32_t>(e.mediaRate));
        }
        return Box("edts").Add(box).Bytes();
    };
    // Rates are 16.16 fixed point, so this is normal speed and 0x00008000 is half.
    const int32_t one = 0x00010000;
    const std::vector<edit_t> v1 = {{90000, 1024, one}};
    const std::vector<edit_t> emptyFirst = {{100, -1, one}, {900, 0, one}};
    // The empty edit of 50 gives a delay of 4500. Presentation starts at 3000, from the second
    // edit; the third must not replace it.
    const std::vector<edit_t> three = {{50, -1, one}, {200, 3000, 0x00008000}, {300, 6000, one}};
    // 40 and 60 make 100, a delay of 9000. The second empty edit has rate 0, which does not stop
    // it from counting.
    const std::vector<edit_t> twoEmpty = {{40, -1, one}, {60, -1, 0}, {500, 12, one}};
    // Three letters of five bits each, stored less 0x60: e is 5, n is 14 and g is 7, packed as
    // 0x15C7. In the cases 0 and 0x7FFF hold values outside 1 to 26, and such a code reads as
    // "und".
    const uint16_t eng = (5 << 10) | (14 << 5) | 7;
    // The list keeps what the file says even where the timeline reads it otherwise: the media time
    // of -2 counts as empty and adds 10 x 90 = 900 to the delay, but is still listed as -2. A
    // count of 3 over a single stored entry is accepted with that one entry.
    const Case cases[] = {
        {"eng, version 1 edit", eng, elst(1, 1, v1), RuleSet::Iso, "eng", 1024, 0, v1},
        {"an empty edit first", 0, elst(0, 2, emptyFirst), RuleSet::Iso, "und", 0, 9000, emptyFirst},
        {"three edits, version 1, one at half rate", 0, elst(1, 3, three), RuleSet::Iso, "und", 3000, 4500,
         three},
        {"two empty edits add up", 0, elst(0, 3, twoEmpty), RuleSet::Iso, "und", 12, 9000, twoEmpty},
        {"only an empty edit",
         0,
         elst(0, 1, {{100, -1, one}}),
         RuleSet::Iso,
         "und",
         -1,
         9000,
         {{100, -1, one}}},
        {"more entries declared than the box holds",
         0,
         elst(0, 3, {{100, 7, one}}),
         RuleSet::Iso,
         "und",
         7,
         0,
         {{100, 7, one}}},
        {"an entry cut before its rate plays at rate 1",
         0,
         elst(0, 1, {{100, 5, 0}}, false),
         RuleSet::Iso,
         "und",
         5,
         0,
         {{100, 5, one}}},
        {"a negative media time other than -1 counts as empty",
         0,
         elst(0, 2, {{10, -2, one}, {90, 3, one}}),
         RuleSet::Iso,
         "und",
         3,
         900,
         {{10, -2, one}, {90, 3, one}}},
        {"edit list without entries", 0, elst(0, 0, {}), RuleSet::Iso, "und", -1, 0, {}},
        {"letters out of range", 0x7FFF, {}, RuleSet::Iso, "und", -1, 0, {}},
        // Strict rules never read the edit box; the language is read under both.
        {"strict rules skip the edit list", eng, elst(1, 1, v1), RuleSet::Strict, "eng", -1, 0, {}},
    };
    for (const Case& c : cases) {
        TrackSpec track = VideoTrack(1);
        track.language = c.language;
        track.editBox = c.edts;
        Parsed parsed = Parse(track, c.rules);
        ASSERT_EQ(Hex(parsed.code), Hex(kOk)) << c.name;
        const track_format_t* f = parsed.parser->GetTrackFormat(1);
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_EQ(f->language, c.wantLanguage) << c.name;
        EXPECT_EQ(f->editMediaTime, c.wantMediaTime) << c.name;
        EXPECT_EQ(f->presentationDelay, c.wantDelay) << c.name;
        EXPECT_EQ(f->movieTimescale, 1000u) << c.name;
        // The sizes have to match before the loop below indexes the parsed list by the expected
        // one.
        ASSERT_EQ(f->edits.size(), c.wantEdits.size()) << c.name;
        for (size_t i = 0; i < c.wantEdits.size(); ++i) {
            EXPECT_EQ(f->edits[i].segmentDuration, c.wantEdits[i].segmentDuration) << c.name << " edit " << i;
            EXPECT_EQ(f->edits[i].mediaTime, c.wantEdits[i].mediaTime) << c.name << " edit " << i;
            EXPECT_EQ(f->edits[i].mediaRate, c.wantEdits[i].mediaRate) << c.name << " edit " << i;
        }
    }
}

// Under strict rules the index of avc1 and mp4a tracks is as it was; the format names the entry.
TEST(TrackFormat, StrictTracksNameTheirEntry) {
    // Both stock tracks go through unchanged, and the track's video flag picks which values to
    // expect: a size and no rate for video, a rate and no size for sound.
    for (const TrackSpec& track : {VideoTrack(1), AudioTrack(1)}) {
        Parsed parsed = Parse(track, RuleSet::Strict);
        ASSERT_EQ(parsed.code, kOk);
        const track_format_t* f = parsed.parser->GetTrackFormat(1);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->codec, track.video ? "avc1.64001f" : "mp4a.40.2");
        EXPECT_EQ(f->width, track.video ? 640u : 0u);
        EXPECT_EQ(f->sampleRate, track.video ? 0u : 48000u);
    }
}

// ---- Hostile entries and configuration boxes: a clear code under each rule set.

TEST(TrackFormat, HostileEntriesGetAClearCode) {
    struct Case {
        const char* name;
        TrackSpec track;
        // Strict rules check little inside a configuration box: an avcC of one byte or an esds
        // with impossible lengths still passes, while an empty one is refused. Entries other than
        // avc1 and mp4a give kMissing here, whatever is wrong with them.
        ErrorCode strict;
        // Iso rules tell the causes apart: bad contents of a configuration box give the video or
        // audio codec code, an absent box the missing one, a frma below four bytes the size code,
        // and an entry too short for its own fields the structure code.
        ErrorCode iso;
    };
    auto video = [](const Box& entry) { return WithEntry(true, entry); };
    auto audio = [](const Box& entry) { return WithEntry(false, entry); };
    // A copy, because the shared record must stay valid for the other tests.
    ByteVector pastTheBox = kHvcc;
    pastTheBox.back() = 1;  // one array follows, but its bytes do not
    Box shortV2 =
        Box("lpcm").Zeros(6).U16(1).U16(2).Zeros(6).U16(2).U16(16).Zeros(4).U32(0x00010000).Zeros(20);
    // The short lpcm entry names version 2 but has 20 bytes where that version needs 36, and the
    // sowt entry has 20 of the 28 that every sound entry starts with. Both fail in the entry's own
    // fields, before any child box matters.
    const Case cases[] = {
        {"empty avcC", video(VisualEntry("avc1").Add(Box("avcC"))), kBadVideo, kBadVideo},
        {"avcC of one byte", video(VisualEntry("avc1").Add(Box("avcC").U8(1))), kOk, kBadVideo},
        {"empty esds", audio(AudioEntry("mp4a").Add(Box("esds", 0, 0))), kBadAudio, kBadAudio},
        {"esds lengths past the box",
         audio(AudioEntry("mp4a").Add(Box("esds", 0, 0).Raw({0x03, 0x40, 0, 1, 0}))), kOk, kBadAudio},
        {"empty hvcC", video(VisualEntry("hvc1").Add(Box("hvcC"))), kMissing, kBadVideo},
        {"short hvcC", video(VisualEntry("hvc1").Add(Box("hvcC").Zeros(10))), kMissing, kBadVideo},
        {"hvcC array past the box", video(VisualEntry("hev1").Add(Box("hvcC").Raw(pastTheBox))), kMissing,
         kBadVideo},
        {"hvc1 without hvcC", video(VisualEntry("hvc1").Add(Box("pasp").U32(1).U32(1))), kMissing, kMissing},
        {"av1C of 3 bytes", video(VisualEntry("av01").Add(Box("av1C").Raw({0x81, 0, 0}))), kMissing,
         kBadVideo},
        {"av1C of 1 byte", video(VisualEntry("av01").Add(Box("av1C").Raw({0x81}))), kMissing, kBadVideo},
        {"vpcC with version and flags only", video(VisualEntry("vp09").Add(Box("vpcC", 1, 0))), kMissing,
         kBadVideo},
        {"vpcC init data past the box",
         video(VisualEntry("vp09").Add(Box("vpcC", 1, 0).Raw({0, 10, 0x82, 1, 1, 1, 0, 9}))), kMissing,
         kBadVideo},
        {"empty dOps", audio(AudioEntry("Opus").Add(Box("dOps"))), kMissing, kBadAudio},
        {"short dac3", audio(AudioEntry("ac-3").Add(Box("dac3").Raw({0x10, 0x11}))), kMissing, kBadAudio},
        {"dec3 substreams past the box", audio(AudioEntry("ec-3").Add(Box("dec3").Raw({0x06, 0x07, 0x20}))),
         kMissing, kBadAudio},
        {"dfLa block past the box",
         audio(AudioEntry("fLaC").Add(Box("dfLa", 0, 0).Raw({0x80, 0, 0, 0x22, 0}))), kMissing, kBadAudio},
        {"short alac", audio(AudioEntry("alac").Add(Box("alac", 0, 0).Zeros(12))), kMissing, kBadAudio},
        {"encv without sinf", video(VisualEntry("encv").Add(Box("avcC").Raw(VideoTrack(1).codecConfig))),
         kMissing, kMissing},
        {"sinf without frma",
         video(VisualEntry("encv")
                   .Add(Box("avcC").Raw(VideoTrack(1).codecConfig))
                   .Add(Box("sinf").Add(Box("schi")))),
         kMissing, kMissing},
        {"frma of two bytes",
         video(VisualEntry("encv")
                   .Add(Box("avcC").Raw(VideoTrack(1).codecConfig))
                   .Add(Box("sinf").Add(Box("frma").U16(1)))),
         kMissing, kBadSize},
        {"encv of an original without its box", video(VisualEntry("encv").Add(Sinf("hvc1", "cenc"))),
         kMissing, kMissing},
        {"quicktime version 2 cut short", audio(shortV2), kMissing, kBadStructure},
        {"sowt shorter than its fields", audio(Box("sowt").Zeros(20)), kMissing, kBadStructure},
    };
    for (const Case& c : cases) {
        // Each track is parsed once under each rule set, with a new parser, so the first result
        // cannot affect the second.
        for (RuleSet rules : {RuleSet::Strict, RuleSet::Iso}) {
            LogCapture log;
            Parsed parsed = Parse(c.track, rules);
            EXPECT_EQ(Hex(parsed.code), Hex(rules == RuleSet::Iso ? c.iso : c.strict))
                << c.name << (rules == RuleSet::Iso ? " (iso)" : " (strict)");
        }
    }
}

// pasp, btrt, colr, mdcv and clli of an entry, under iso rules; short ones are passed over, and
// strict rules read none of them.
TEST(TrackFormat, BoxesOfTheSampleEntry) {
    const ByteVector avcc = VideoTrack(1).codecConfig;
    // Three x and y pairs for the primaries, one for the white point, then the highest and lowest
    // luminance: 24 bytes. The pairs are split into two arrays, so primariesY[2] is the 16000 of
    // the third pair.
    const Box mdcv = Box("mdcv")
                         .U16(13250)
                         .U16(34500)
                         .U16(7500)
                         .U16(3000)
                         .U16(34000)
                         .U16(16000)
                         .U16(15635)
                         .U16(16450)
                         .U32(10000000)
                         .U32(1);
    const Box entry = VisualEntry("avc1")
                          .Add(Box("avcC").Raw(avcc))
                          .Add(Box("pasp").U32(4).U32(3))
                          .Add(Box("btrt").U32(1000).U32(2000000).U32(1500000))
                          .Add(Box("colr").Raw({'n', 'c', 'l', 'x'}).U16(9).U16(16).U16(9).U8(0x80))
                          .Add(Box("colr").Raw({'p', 'r', 'o', 'f', 1, 2, 3}))
                          .Add(mdcv)
                          .Add(Box("clli").U16(1000).U16(400));
    Parsed iso = Parse(WithEntry(true, entry), RuleSet::Iso);
    ASSERT_EQ(Hex(iso.code), Hex(kOk));
    const track_format_t* f = iso.parser->GetTrackFormat(1);
    EXPECT_EQ(f->pixelAspect.hSpacing, 4u);
    EXPECT_EQ(f->pixelAspect.vSpacing, 3u);
    EXPECT_TRUE(f->bitRate.present);
    EXPECT_EQ(f->bitRate.bufferSize, 1000u);
    EXPECT_EQ(f->bitRate.maxBitrate, 2000000u);
    EXPECT_EQ(f->bitRate.avgBitrate, 1500000u);
    // The first colr describes the entry.
    EXPECT_EQ(f->colour.colourType, Code("nclx"));
    EXPECT_EQ(f->colour.primaries, 9u);
    EXPECT_EQ(f->colour.transfer, 16u);
    EXPECT_EQ(f->colour.matrix, 9u);
    EXPECT_TRUE(f->colour.fullRange);
    // The second colr is an ICC one, so an empty profile shows that it was not merged into the
    // first.
    EXPECT_TRUE(f->colour.iccProfile.empty());
    EXPECT_TRUE(f->masteringDisplay.present);
    EXPECT_EQ(f->masteringDisplay.primariesX[0], 13250u);
    EXPECT_EQ(f->masteringDisplay.primariesY[2], 16000u);
    EXPECT_EQ(f->masteringDisplay.whitePointY, 16450u);
    EXPECT_EQ(f->masteringDisplay.maxLuminance, 10000000u);
    EXPECT_EQ(f->masteringDisplay.minLuminance, 1u);
    EXPECT_TRUE(f->contentLight.present);
    EXPECT_EQ(f->contentLight.maxContentLightLevel, 1000u);
    EXPECT_EQ(f->contentLight.maxPicAverageLightLevel, 400u);
    ASSERT_EQ(f->sampleEntries.size(), 1u);
    // The per-entry list repeats the fields of the entry, so the first item agrees with the
    // track's own format.
    EXPECT_EQ(f->sampleEntries[0].pixelAspect.hSpacing, 4u);

    // An ICC profile, and boxes too short for their fields.
    const Box icc = VisualEntry("avc1")
                        .Add(Box("avcC").Raw(avcc))
                        .Add(Box("colr").Raw({'r', 'I', 'C', 'C', 7, 8}))
                        .Add(Box("pasp").U32(4))
                        .Add(Box("mdcv").Zeros(20))
                        .Add(Box("clli").U16(1));
    Parsed profile = Parse(WithEntry(true, icc), RuleSet::Iso);
    ASSERT_EQ(Hex(profile.code), Hex(kOk));
    f = profile.parser->GetTrackFormat(1);
    EXPECT_EQ(f->colour.colourType, Code("rICC"));
    // The profile is what follows the four-character colour type, here two bytes.
    EXPECT_EQ(f->colour.iccProfile, (ByteVector{7, 8}));
    // The box holds a complete first field of 4 but no second one, and is dropped whole instead of
    // being half read. In the same way mdcv has 20 of its 24 bytes and clli 2 of its 4.
    EXPECT_EQ(f->pixelAspect.hSpacing, 0u);
    EXPECT_FALSE(f->masteringDisplay.present);
    EXPECT_FALSE(f->contentLight.present);
    EXPECT_FALSE(f->bitRate.present);

    // Audio entries carry btrt too; strict rules read none of these boxes.
    Parsed audio = Parse(WithEntry(false, AudioEntry("mp4a")
                                              .Add(Box("esds", 0, 0).Raw(Esds(0x40, {0x12, 0x10})))
                                              .Add(Box("btrt").U32(0).U32(64000).U32(48000))),
                         RuleSet::Iso);
    ASSERT_EQ(Hex(audio.code), Hex(kOk));
    EXPECT_EQ(audio.parser->GetTrackFormat(1)->bitRate.avgBitrate, 48000u);
    // The same entry that filled all these fields above now leaves them at their defaults, and the
    // parse still succeeds.
    Parsed strict = Parse(WithEntry(true, entry), RuleSet::Strict);
    ASSERT_EQ(Hex(strict.code), Hex(kOk));
    EXPECT_EQ(strict.parser->GetTrackFormat(1)->pixelAspect.hSpacing, 0u);
    EXPECT_EQ(strict.parser->GetTrackFormat(1)->colour.colourType, 0u);
    EXPECT_FALSE(strict.parser->GetTrackFormat(1)->masteringDisplay.present);
}

// Several entries in one stsd: listed in order, each with its own fields and codec bytes, the
// track's codec bytes those of the first; the frames name theirs (here through the trex). Strict
// rules refuse such an stsd, as always.
TEST(TrackFormat, SeveralSampleDescriptions) {
    const ByteVector first = VideoTrack(1).codecConfig;
    // Profile 0x42, constraints 0xC0 and level 0x1E give "avc1.42c01e". Its one SPS and one PPS
    // both have length 0, which is accepted.
    const ByteVector second = {0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00, 0x00, 0x01, 0x00, 0x00};
    TrackSpec track = VideoTrack(1);
    const Box a = VisualEntry("avc1", 320, 240).Add(Box("avcC").Raw(first));
    const Box b = VisualEntry("avc1", 160, 120).Add(Box("avcC").Raw(second));
    const Box unknown = VisualEntry("rle ", 64, 48);
    // The entry field is plain bytes, so several boxes can be put into it one after another. The
    // count is set separately below and does not follow from them.
    ByteVector entries = a.Bytes();
    for (const Box* more : {&b, &unknown}) {
        const ByteVector bytes = more->Bytes();
        entries.insert(entries.end(), bytes.begin(), bytes.end());
    }
    track.entryBox = entries;
    track.entryCount = 3;
    // Entry indexes start at 1, so this names the second entry. The frames carry no index of their
    // own and should take this one.
    track.defaultSampleDescriptionIndex = 2;
    Parsed iso = Parse(track, RuleSet::Iso);
    ASSERT_EQ(Hex(iso.code), Hex(kOk));
    const track_t* t = iso.parser->GetTrack(1);
    const track_format_t& f = t->format;
    ASSERT_EQ(f.sampleEntries.size(), 3u);
    // The track is described by its first entry even though its frames refer to the second;
    // whoever needs a frame's own size or codec has to look it up in sampleEntries.
    EXPECT_EQ(f.sampleEntryIndex, 1u);
    EXPECT_EQ(f.width, 320u);
    EXPECT_EQ(f.codec, "avc1.64001f");
    EXPECT_EQ(ByteVector(t->codecData, t->codecData + t->codecDataLength), first);
    EXPECT_EQ(f.sampleEntries[1].index, 2u);
    EXPECT_EQ(f.sampleEntries[1].width, 160u);
    EXPECT_EQ(f.sampleEntries[1].codec, "avc1.42c01e");
    EXPECT_EQ(f.sampleEntries[1].codecData, second);
    // An entry with an unknown code still takes its place in the list, with its code and size but
    // no codec bytes. Leaving it out would shift the index of those after it.
    EXPECT_EQ(f.sampleEntries[2].sampleEntry, Code("rle "));
    EXPECT_EQ(f.sampleEntries[2].width, 64u);
    EXPECT_TRUE(f.sampleEntries[2].codecData.empty());
    ASSERT_FALSE(iso.parser->GetFrames(1).empty());
    for (const frame_t* frame : iso.parser->GetFrames(1)) EXPECT_EQ(frame->sampleDescriptionIndex, 2u);

    Parsed strict = Parse(track, RuleSet::Strict);
    EXPECT_EQ(Hex(strict.code), Hex(ParserError(vexo::mp4parser::MP4_ERR_INVALID_CODEC_COUNT)));
    // The three entries are still there, so it is the count of 0 that is refused.
    track.entryCount = 0;
    const ErrorCode badCount = ParserError(vexo::mp4parser::MP4_ERR_INVALID_CODEC_COUNT);
    EXPECT_EQ(Hex(Parse(track, RuleSet::Iso).code), Hex(badCount));
    // At most 4096 entries, as the count states them and as they are listed.
    track.entryCount = 4097;
    // Only three entries are present, so this refusal comes from the declared count of 4097.
    EXPECT_EQ(Hex(Parse(track, RuleSet::Iso).code), Hex(badCount));
    const ByteVector tiny = Box("zzzz").Bytes();
    ByteVector many;
    for (int i = 0; i < 4097; ++i) many.insert(many.end(), tiny.begin(), tiny.end());
    track.entryBox = many;
    // Now the count is within the limit but one more entry is listed than it says, and the listing
    // is what is refused.
    track.entryCount = 4096;
    EXPECT_EQ(Hex(Parse(track, RuleSet::Iso).code), Hex(badCount));
    // Cuts off just the last of the 4097 entries, all of equal size, so that count and listing
    // both stand at the limit and the file is accepted.
    track.entryBox.resize(4096 * tiny.size());
    Parsed most = Parse(track, RuleSet::Iso);
    ASSERT_EQ(Hex(most.code), Hex(kOk));
    EXPECT_EQ(most.parser->GetTrackFormat(1)->sampleEntries.size(), 4096u);
}

// A truncated edit list is refused under iso rules (too small for its entry), and unread under strict ones.
TEST(TrackFormat, TruncatedEditList) {
    TrackSpec track = VideoTrack(1);
    // A version 1 entry takes 20 bytes and this one stops after its 8-byte duration, so there is
    // no media time to use. An entry that lacks only its rate is accepted, as the cases above
    // show.
    track.editBox = Box("edts").Add(Box("elst", 1, 0).U32(1).U64(90000)).Bytes();
    EXPECT_EQ(Hex(Parse(track, RuleSet::Iso).code), Hex(kBadSize));
    EXPECT_EQ(Hex(Parse(track, RuleSet::Strict).code), Hex(kOk));
}

}  // namespace
}  // namespace parser_test
