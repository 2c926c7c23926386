#include "codecstrings.h"

#include "common/stringutils.h"

namespace vexo {
namespace mp4parser {

namespace {

// Reads big-endian fields and bit fields from a byte range; any read past the end fails and
// leaves the reader failed, so a chain of reads is checked once at its end.
class ByteReader {
  public:
    ByteReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}

    bool Ok() const { return ok_; }
    size_t Left() const { return ok_ ? length_ - pos_ : 0; }
    size_t Position() const { return pos_; }

    uint64_t Bits(unsigned count) {
        uint64_t value = 0;
        for (unsigned i = 0; i < count; ++i) {
            if (bitPos_ / 8 >= length_) {
                ok_ = false;
                return 0;
            }
            value = (value << 1) | ((data_[bitPos_ / 8] >> (7 - bitPos_ % 8)) & 1u);
            ++bitPos_;
        }
        pos_ = (bitPos_ + 7) / 8;
        return value;
    }
    uint32_t U8() { return static_cast<uint32_t>(Bytes(1)); }
    uint32_t U16() { return static_cast<uint32_t>(Bytes(2)); }
    uint32_t U24() { return static_cast<uint32_t>(Bytes(3)); }
    uint32_t U32() { return static_cast<uint32_t>(Bytes(4)); }
    void Skip(size_t count) {
        if (count > Left()) {
            ok_ = false;
            return;
        }
        pos_ += count;
        bitPos_ = pos_ * 8;
    }

  private:
    uint64_t Bytes(unsigned count) {
        bitPos_ = pos_ * 8;  // byte reads start on the next whole byte
        return Bits(8 * count);
    }

    const uint8_t* data_;
    size_t length_;
    size_t pos_ = 0;
    size_t bitPos_ = 0;
    bool ok_ = true;
};

// A list of NAL units, each behind a 16-bit length, as avcC and hvcC hold them.
bool SkipNalUnits(ByteReader& in, uint32_t count) {
    for (uint32_t i = 0; i < count && in.Ok(); ++i) {
        in.Skip(in.U16());
    }
    return in.Ok();
}

// The expandable size of an MPEG-4 descriptor header: up to four bytes of 7 bits.
bool ReadDescriptorHeader(ByteReader& in, uint32_t& tag, size_t& size) {
    tag = in.U8();
    size = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t byte = in.U8();
        size = (size << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) break;
    }
    return in.Ok() && size <= in.Left();
}

constexpr uint32_t kAacSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};

uint32_t AacObjectType(ByteReader& in) {
    const uint32_t type = static_cast<uint32_t>(in.Bits(5));
    return type == 31 ? 32 + static_cast<uint32_t>(in.Bits(6)) : type;
}

uint32_t AacSampleRate(ByteReader& in) {
    const uint32_t index = static_cast<uint32_t>(in.Bits(4));
    if (index == 15) return static_cast<uint32_t>(in.Bits(24));
    return index < sizeof(kAacSampleRates) / sizeof(kAacSampleRates[0]) ? kAacSampleRates[index] : 0;
}

// Channel configurations of ISO/IEC 14496-3 and 23001-8; 0 says the stream itself tells.
uint32_t AacChannels(uint32_t configuration) {
    static const uint32_t kChannels[] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 7, 8, 24, 8};
    return configuration < sizeof(kChannels) / sizeof(kChannels[0]) ? kChannels[configuration] : 0;
}

// The AudioSpecificConfig: object type (escape 31 handled), rate (explicit SBR rate when signalled)
// and channels.
bool ReadAudioSpecificConfig(ByteReader& in, codec_description_t& out) {
    const uint32_t objectType = AacObjectType(in);
    uint32_t sampleRate = AacSampleRate(in);
    const uint32_t channels = AacChannels(static_cast<uint32_t>(in.Bits(4)));
    if (!in.Ok()) return false;
    // SBR and PS signalled explicitly: the output runs at the extension rate.
    if (objectType == 5 || objectType == 29) {
        const uint32_t extended = AacSampleRate(in);
        if (in.Ok() && extended != 0) sampleRate = extended;
    }
    out.codec += FormatString(".%u", objectType);
    out.sampleRate = sampleRate;
    out.channelCount = channels;
    return true;
}

// Audio channels of an AC-3 acmod, without the LFE.
uint32_t Ac3Channels(uint32_t acmod) {
    static const uint32_t kChannels[] = {2, 1, 2, 3, 3, 4, 4, 5};
    return kChannels[acmod & 7];
}

uint32_t Ac3SampleRate(uint32_t fscod) {
    static const uint32_t kRates[] = {48000, 44100, 32000, 0};
    return kRates[fscod & 3];
}

// The fields of an AV1 codec string, from av1C or a sequence header OBU.
struct av1_sequence_t {
    uint32_t profile = 0;
    uint32_t level = 0;
    uint32_t tier = 0;
    uint32_t bitDepth = 8;
    uint32_t monochrome = 0;
    uint32_t subsamplingX = 1;
    uint32_t subsamplingY = 1;
    uint32_t samplePosition = 0;
};

// av01.P.LLT.DD, with .M.CCC.cp.tc.mc.F all together only when they differ from the defaults
// (4:2:0 with an unknown sample position, BT.709 colour, limited range).
std::string AV1CodecString(uint32_t entryType, const av1_sequence_t& seq, const colour_t& c) {
    std::string codec = FourCCText(entryType) + FormatString(".%u.%02u%c.%02u", seq.profile, seq.level,
                                                             seq.tier ? 'H' : 'M', seq.bitDepth);
    const uint32_t chroma = seq.subsamplingX * 100 + seq.subsamplingY * 10 +
                            (seq.subsamplingX && seq.subsamplingY ? seq.samplePosition : 0);
    const bool defaultColour = c.primaries == 1 && c.transfer == 1 && c.matrix == 1 && c.fullRange == 0;
    if (seq.monochrome != 0 || chroma != 110 || !defaultColour) {
        codec += FormatString(".%u.%03u.%02u.%02u.%02u.%u", seq.monochrome, chroma, c.primaries, c.transfer,
                              c.matrix, c.fullRange);
    }
    return codec;
}

constexpr uint32_t kObuSequenceHeader = 1;

// An unsigned LEB128 of at most eight bytes, as AV1 sizes its OBUs.
bool ReadLeb128(ByteReader& in, size_t& value) {
    uint64_t result = 0;
    for (int i = 0; i < 8; ++i) {
        const uint32_t byte = in.U8();
        result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            value = static_cast<size_t>(result);
            return in.Ok() && result <= SIZE_MAX;
        }
    }
    return false;
}

// uvlc() of the AV1 bitstream.
uint64_t ReadUvlc(ByteReader& in) {
    unsigned zeros = 0;
    while (in.Ok() && in.Bits(1) == 0) {
        if (++zeros >= 32) return UINT32_MAX;
    }
    return in.Bits(zeros) + ((uint64_t{1} << zeros) - 1);
}

// sequence_header_obu() of AV1 up to its color_config, which gives the codec string's fields.
bool ReadAV1SequenceHeader(ByteReader& in, av1_sequence_t& seq, colour_t& colour) {
    seq.profile = static_cast<uint32_t>(in.Bits(3));
    in.Bits(1);  // still picture
    const bool reduced = in.Bits(1) != 0;
    if (reduced) {
        seq.level = static_cast<uint32_t>(in.Bits(5));
    } else {
        bool decoderModel = false;
        uint32_t bufferDelayLength = 0;
        if (in.Bits(1) != 0) {  // timing info
            in.Bits(32 + 32);   // display tick, time scale
            if (in.Bits(1) != 0) ReadUvlc(in);
            decoderModel = in.Bits(1) != 0;
            if (decoderModel) {
                bufferDelayLength = static_cast<uint32_t>(in.Bits(5)) + 1;
                in.Bits(32 + 5 + 5);  // decoding tick, removal and presentation time lengths
            }
        }
        const bool initialDelay = in.Bits(1) != 0;
        const uint32_t points = static_cast<uint32_t>(in.Bits(5)) + 1;
        for (uint32_t i = 0; i < points && in.Ok(); ++i) {
            in.Bits(12);  // operating point idc
            const uint32_t level = static_cast<uint32_t>(in.Bits(5));
            const uint32_t tier = level > 7 ? static_cast<uint32_t>(in.Bits(1)) : 0;
            if (i == 0) {
                seq.level = level;
                seq.tier = tier;
            }
            if (decoderModel && in.Bits(1) != 0) in.Bits(2 * bufferDelayLength + 1);
            if (initialDelay && in.Bits(1) != 0) in.Bits(4);
        }
    }
    const unsigned widthBits = static_cast<unsigned>(in.Bits(4)) + 1;
    const unsigned heightBits = static_cast<unsigned>(in.Bits(4)) + 1;
    in.Bits(widthBits);
    in.Bits(heightBits);
    if (!reduced && in.Bits(1) != 0) in.Bits(4 + 3);  // frame ID lengths
    in.Bits(3);                                       // 128x128 superblocks, filter intra, intra edge
    if (!reduced) {
        in.Bits(4);  // interintra, masked compound, warped motion, dual filter
        const bool orderHint = in.Bits(1) != 0;
        if (orderHint) in.Bits(2);   // jnt comp, ref frame mvs
        uint32_t screenContent = 2;  // SELECT_SCREEN_CONTENT_TOOLS
        if (in.Bits(1) == 0) screenContent = static_cast<uint32_t>(in.Bits(1));
        if (screenContent > 0 && in.Bits(1) == 0) in.Bits(1);  // integer mv
        if (orderHint) in.Bits(3);
    }
    in.Bits(3);  // superres, cdef, restoration
    // color_config()
    const bool highBitdepth = in.Bits(1) != 0;
    seq.bitDepth = highBitdepth ? 10 : 8;
    if (seq.profile == 2 && highBitdepth) seq.bitDepth = in.Bits(1) != 0 ? 12 : 10;
    seq.monochrome = seq.profile == 1 ? 0 : static_cast<uint32_t>(in.Bits(1));
    // Without a colour description the stream says nothing: the codec string's defaults stand.
    colour = colour_t();
    if (in.Bits(1) != 0) {
        colour.primaries = static_cast<uint32_t>(in.Bits(8));
        colour.transfer = static_cast<uint32_t>(in.Bits(8));
        colour.matrix = static_cast<uint32_t>(in.Bits(8));
    }
    if (seq.monochrome != 0) {
        colour.fullRange = static_cast<uint32_t>(in.Bits(1));
        seq.subsamplingX = seq.subsamplingY = 1;
        seq.samplePosition = 0;
    } else if (colour.primaries == 1 && colour.transfer == 13 && colour.matrix == 0) {
        colour.fullRange = 1;  // sRGB: 4:4:4, full range
        seq.subsamplingX = seq.subsamplingY = 0;
    } else {
        colour.fullRange = static_cast<uint32_t>(in.Bits(1));
        seq.subsamplingX = seq.profile == 1 ? 0 : 1;
        seq.subsamplingY = seq.profile == 1 ? 0 : 1;
        if (seq.profile == 2) {
            seq.subsamplingX = seq.bitDepth == 12 ? static_cast<uint32_t>(in.Bits(1)) : 1;
            seq.subsamplingY = seq.bitDepth == 12 && seq.subsamplingX ? static_cast<uint32_t>(in.Bits(1)) : 0;
        }
        if (seq.subsamplingX && seq.subsamplingY) seq.samplePosition = static_cast<uint32_t>(in.Bits(2));
    }
    return in.Ok();
}

// The decoder configuration of an ES descriptor: the object type, and the decoder specific
// information's range within the record (length 0 without one).
bool ReadDecoderConfig(ByteReader& in, uint32_t& objectType, size_t& infoStart, size_t& infoLength) {
    uint32_t tag = 0;
    size_t size = 0;
    if (!ReadDescriptorHeader(in, tag, size) || tag != 0x03) return false;
    const size_t esEnd = in.Position() + size;
    in.U16();  // ES_ID
    const uint32_t flags = in.U8();
    if (flags & 0x80) in.Skip(2);        // depends on another stream
    if (flags & 0x40) in.Skip(in.U8());  // URL
    if (flags & 0x20) in.Skip(2);        // OCR stream
    // The decoder configuration is the first descriptor inside the ES descriptor.
    if (!ReadDescriptorHeader(in, tag, size) || tag != 0x04 || in.Position() + size > esEnd) return false;
    const size_t decoderEnd = in.Position() + size;
    objectType = in.U8();
    in.Skip(12);  // stream type, buffer size, bit rates
    if (!in.Ok() || in.Position() > decoderEnd) return false;
    infoStart = in.Position();
    infoLength = 0;
    if (in.Position() == decoderEnd) return true;
    if (!ReadDescriptorHeader(in, tag, size) || in.Position() + size > decoderEnd) return false;
    if (tag == 0x05) {
        infoStart = in.Position();
        infoLength = size;
    }
    return true;
}

}  // namespace

std::string FourCCText(uint32_t code) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const uint32_t c = (code >> (24 - 8 * i)) & 0xFF;
        // Codes come from the input: any byte that is not printable ASCII shows as '?'.
        text[i] = c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '?';
    }
    return text;
}

bool DescribeAVC(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out) {
    ByteReader in(config, length);
    in.U8();  // configuration version
    const uint32_t profile = in.U8();
    const uint32_t constraints = in.U8();
    const uint32_t level = in.U8();
    in.U8();  // NAL length size
    const uint32_t spsCount = in.U8() & 0x1F;
    if (!SkipNalUnits(in, spsCount)) return false;
    if (!SkipNalUnits(in, in.U8())) return false;
    out.codec = FourCCText(entryType) + FormatString(".%02x%02x%02x", profile, constraints, level);
    return true;
}

bool DescribeHEVC(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out) {
    ByteReader in(config, length);
    in.U8();  // configuration version
    const uint32_t profileSpace = static_cast<uint32_t>(in.Bits(2));
    const uint32_t tier = static_cast<uint32_t>(in.Bits(1));
    const uint32_t profile = static_cast<uint32_t>(in.Bits(5));
    const uint32_t compatibility = in.U32();
    uint32_t constraints[6];
    for (uint32_t& byte : constraints) byte = in.U8();
    const uint32_t level = in.U8();
    in.Skip(9);  // segmentation, parallelism, chroma, bit depths, frame rate, lengths
    const uint32_t arrays = in.U8();
    for (uint32_t a = 0; a < arrays && in.Ok(); ++a) {
        in.U8();  // completeness and NAL unit type
        SkipNalUnits(in, in.U16());
    }
    if (!in.Ok()) return false;
    // The compatibility flags are written in reverse bit order, leading zeros left out.
    uint32_t reversed = 0;
    for (int bit = 0; bit < 32; ++bit) reversed |= ((compatibility >> bit) & 1u) << (31 - bit);
    std::string text = FourCCText(entryType) + ".";
    if (profileSpace != 0) text += static_cast<char>('A' + profileSpace - 1);
    text += FormatString("%u.%X.%c%u", profile, reversed, tier ? 'H' : 'L', level);
    // Constraint bytes up to the last non-zero one.
    int last = 5;
    while (last >= 0 && constraints[last] == 0) --last;
    for (int i = 0; i <= last; ++i) text += FormatString(".%X", constraints[i]);
    out.codec = text;
    return true;
}

bool DescribeAV1(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out) {
    ByteReader in(config, length);
    in.Bits(8);  // marker and version
    av1_sequence_t seq;
    seq.profile = static_cast<uint32_t>(in.Bits(3));
    seq.level = static_cast<uint32_t>(in.Bits(5));
    seq.tier = static_cast<uint32_t>(in.Bits(1));
    const uint32_t highBitdepth = static_cast<uint32_t>(in.Bits(1));
    const uint32_t twelveBit = static_cast<uint32_t>(in.Bits(1));
    seq.monochrome = static_cast<uint32_t>(in.Bits(1));
    seq.subsamplingX = static_cast<uint32_t>(in.Bits(1));
    seq.subsamplingY = static_cast<uint32_t>(in.Bits(1));
    seq.samplePosition = static_cast<uint32_t>(in.Bits(2));
    in.Bits(8);  // presentation delay
    if (!in.Ok()) return false;
    seq.bitDepth = seq.profile == 2 && highBitdepth ? (twelveBit ? 12 : 10) : (highBitdepth ? 10 : 8);
    // The colour lies outside av1C: the entry's colr box gives it, the defaults stand in without one.
    out.codec = AV1CodecString(entryType, seq, out.colour);
    return true;
}

bool DescribeAV1Sample(uint32_t entryType, const uint8_t* sample, size_t length, codec_description_t& out) {
    ByteReader in(sample, length);
    // The OBUs of the sample, each with its size field (the last one may lack it).
    while (in.Ok() && in.Left() > 0) {
        const uint32_t header = in.U8();
        const uint32_t obuType = (header >> 3) & 0x0F;
        if ((header & 0x04) != 0) in.U8();  // extension
        size_t size = in.Left();
        if ((header & 0x02) != 0 && !ReadLeb128(in, size)) return false;
        if (!in.Ok() || size > in.Left()) return false;
        if (obuType != kObuSequenceHeader) {
            in.Skip(size);
            continue;
        }
        ByteReader obu(sample + in.Position(), size);
        av1_sequence_t seq;
        colour_t own;
        if (!ReadAV1SequenceHeader(obu, seq, own)) return false;
        out.codec = AV1CodecString(entryType, seq, out.hasColour ? out.colour : own);
        return true;
    }
    return false;
}

bool DescribeVP(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out) {
    ByteReader in(config, length);
    const uint32_t profile = in.U8();
    const uint32_t level = in.U8();
    const uint32_t bitDepth = static_cast<uint32_t>(in.Bits(4));
    const uint32_t chroma = static_cast<uint32_t>(in.Bits(3));
    const uint32_t fullRange = static_cast<uint32_t>(in.Bits(1));
    const uint32_t primaries = in.U8();
    const uint32_t transfer = in.U8();
    const uint32_t matrix = in.U8();
    in.Skip(in.U16());  // codec initialisation data
    if (!in.Ok()) return false;
    out.codec = FourCCText(entryType) + FormatString(".%02u.%02u.%02u", profile, level, bitDepth);
    // Defaults: 4:2:0 colocated, BT.709 primaries, transfer and matrix (unspecified, 2, reads as
    // them), limited range.
    auto isDefault = [](uint32_t value) { return value == 1 || value == 2; };
    if (chroma != 1 || !isDefault(primaries) || !isDefault(transfer) || !isDefault(matrix) ||
        fullRange != 0) {
        out.codec +=
            FormatString(".%02u.%02u.%02u.%02u.%02u", chroma, primaries, transfer, matrix, fullRange);
    }
    return true;
}

namespace {

// ENTRY.OTI from an ES descriptor, with its object type and where its decoder specific information lies.
bool DescribeObjectType(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out,
                        uint32_t& objectType, size_t& infoStart, size_t& infoLength) {
    ByteReader in(config, length);
    if (!ReadDecoderConfig(in, objectType, infoStart, infoLength)) return false;
    out.codec = FourCCText(entryType) + FormatString(".%02X", objectType);
    return true;
}

}  // namespace

bool DescribeMP4A(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out) {
    uint32_t objectType = 0;
    size_t infoStart = 0, infoLength = 0;
    if (!DescribeObjectType(entryType, config, length, out, objectType, infoStart, infoLength)) return false;
    // MPEG-4 audio: the object type comes from the AudioSpecificConfig, when there is one.
    if (objectType != 0x40 || infoLength == 0) return true;
    ByteReader asc(config + infoStart, infoLength);
    return ReadAudioSpecificConfig(asc, out);
}

bool DescribeMP4V(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out) {
    uint32_t objectType = 0;
    size_t infoStart = 0, infoLength = 0;
    if (!DescribeObjectType(entryType, config, length, out, objectType, infoStart, infoLength)) return false;
    // MPEG-4 Visual: the profile and level of the VisualObjectSequence start code (00 00 01 B0).
    const uint8_t* info = config + infoStart;
    if (objectType == 0x20 && infoLength >= 5 && info[0] == 0 && info[1] == 0 && info[2] == 1 &&
        info[3] == 0xB0) {
        out.codec += FormatString(".%u", info[4]);
    }
    return true;
}

bool DescribeH263(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out) {
    out.codec = FourCCText(entryType);
    if (length == 0) return true;  // no d263: the entry's code alone
    ByteReader in(config, length);
    in.Skip(4 + 1);  // vendor, decoder version
    const uint32_t level = in.U8();
    const uint32_t profile = in.U8();
    if (!in.Ok()) return false;
    out.codec = FourCCText(entryType) + FormatString(".%u.%u", profile, level);
    return true;
}

bool DescribeAMR(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out) {
    // damr (vendor, decoder version, mode set, mode change period, frames per sample) is short or
    // absent in files that play (ffmpeg writes none for sawb): the entry's code says it all.
    ByteReader in(config, length);
    in.Skip(4 + 1 + 2 + 1 + 1);
    if (length != 0 && !in.Ok()) return false;
    out.codec = FourCCText(entryType);
    out.sampleRate = entryType == 0x73617762 ? 16000 : 8000;  // sawb is AMR-WB
    out.channelCount = 1;
    return true;
}

bool DescribeOpus(uint32_t, const uint8_t* config, size_t length, codec_description_t& out) {
    ByteReader in(config, length);
    const uint32_t version = in.U8();
    const uint32_t channels = in.U8();
    in.Skip(2 + 4 + 2);                       // pre-skip, input rate, gain
    if (in.U8() != 0) in.Skip(2 + channels);  // a channel mapping table follows
    if (!in.Ok() || version != 0) return false;
    out.codec = "opus";
    out.sampleRate = 48000;  // Opus always decodes at 48 kHz
    out.channelCount = channels;
    return true;
}

bool DescribeAC3(uint32_t, const uint8_t* config, size_t length, codec_description_t& out) {
    ByteReader in(config, length);
    const uint32_t fscod = static_cast<uint32_t>(in.Bits(2));
    in.Bits(5 + 3);  // bsid, bsmod
    const uint32_t acmod = static_cast<uint32_t>(in.Bits(3));
    const uint32_t lfe = static_cast<uint32_t>(in.Bits(1));
    in.Bits(5 + 5);  // bit rate code, reserved
    if (!in.Ok()) return false;
    out.codec = "ac-3";
    out.sampleRate = Ac3SampleRate(fscod);
    out.channelCount = Ac3Channels(acmod) + lfe;
    return true;
}

bool DescribeEAC3(uint32_t, const uint8_t* config, size_t length, codec_description_t& out) {
    ByteReader in(config, length);
    in.Bits(13);  // data rate
    const uint32_t substreams = static_cast<uint32_t>(in.Bits(3)) + 1;
    for (uint32_t s = 0; s < substreams && in.Ok(); ++s) {
        const uint32_t fscod = static_cast<uint32_t>(in.Bits(2));
        in.Bits(5 + 1 + 1 + 3);  // bsid, reserved, asvc, bsmod
        const uint32_t acmod = static_cast<uint32_t>(in.Bits(3));
        const uint32_t lfe = static_cast<uint32_t>(in.Bits(1));
        in.Bits(3);  // reserved
        const uint32_t dependents = static_cast<uint32_t>(in.Bits(4));
        uint32_t extra = 0;
        if (dependents > 0) {
            // Channel locations of the dependent substreams: pairs, except Cs, Ts, Cvh and LFE2.
            const uint32_t locations = static_cast<uint32_t>(in.Bits(9));
            static const uint32_t kPerBit[] = {2, 2, 1, 1, 2, 2, 2, 1, 1};  // from the top bit down
            for (int bit = 0; bit < 9; ++bit) extra += (locations >> (8 - bit)) & 1u ? kPerBit[bit] : 0;
        } else {
            in.Bits(1);
        }
        if (s == 0) {
            out.sampleRate = Ac3SampleRate(fscod);
            out.channelCount = Ac3Channels(acmod) + lfe + extra;
        }
    }
    if (!in.Ok()) return false;
    out.codec = "ec-3";
    return true;
}

bool DescribeFLAC(uint32_t, const uint8_t* config, size_t length, codec_description_t& out) {
    ByteReader in(config, length);
    bool streamInfo = false;
    bool last = false;
    while (!last && in.Ok()) {
        const uint32_t header = in.U8();
        last = (header & 0x80) != 0;
        const uint32_t blockLength = in.U24();
        const size_t blockStart = in.Position();
        if (!in.Ok() || blockLength > in.Left()) return false;
        if ((header & 0x7F) == 0 && blockStart == 4 && blockLength >= 18) {
            ByteReader info(config + blockStart, blockLength);
            info.Skip(10);  // block and frame sizes
            out.sampleRate = static_cast<uint32_t>(info.Bits(20));
            out.channelCount = static_cast<uint32_t>(info.Bits(3)) + 1;
            streamInfo = info.Ok();
        }
        in.Skip(blockLength);
    }
    if (!in.Ok() || !streamInfo) return false;
    out.codec = "fLaC";
    return true;
}

bool DescribeALAC(uint32_t, const uint8_t* config, size_t length, codec_description_t& out) {
    ByteReader in(config, length);
    in.Skip(9);  // frame length, version, bit depth, tuning
    const uint32_t channels = in.U8();
    in.Skip(2 + 4 + 4);  // run, frame bytes, bit rate
    const uint32_t sampleRate = in.U32();
    if (!in.Ok()) return false;
    out.codec = "alac";
    out.sampleRate = sampleRate;
    out.channelCount = channels;
    return true;
}

bool DescribeByEntryType(uint32_t entryType, const uint8_t*, size_t, codec_description_t& out) {
    // QuickTime's MP3 entry is the one whose code is no codec name.
    out.codec = entryType == 0x2E6D7033 ? "mp3" : FourCCText(entryType);
    return true;
}

}  // namespace mp4parser
}  // namespace vexo
