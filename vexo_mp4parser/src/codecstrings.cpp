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
    const uint32_t profile = static_cast<uint32_t>(in.Bits(3));
    const uint32_t level = static_cast<uint32_t>(in.Bits(5));
    const uint32_t tier = static_cast<uint32_t>(in.Bits(1));
    const uint32_t highBitdepth = static_cast<uint32_t>(in.Bits(1));
    const uint32_t twelveBit = static_cast<uint32_t>(in.Bits(1));
    const uint32_t monochrome = static_cast<uint32_t>(in.Bits(1));
    const uint32_t subsamplingX = static_cast<uint32_t>(in.Bits(1));
    const uint32_t subsamplingY = static_cast<uint32_t>(in.Bits(1));
    const uint32_t samplePosition = static_cast<uint32_t>(in.Bits(2));
    in.Bits(8);  // presentation delay
    if (!in.Ok()) return false;
    const uint32_t bitDepth = profile == 2 && highBitdepth ? (twelveBit ? 12 : 10) : (highBitdepth ? 10 : 8);
    out.codec =
        FourCCText(entryType) + FormatString(".%u.%02u%c.%02u", profile, level, tier ? 'H' : 'M', bitDepth);
    // The optional fields go all together, only when they differ from the defaults (4:2:0 with an
    // unknown sample position, BT.709 colour, limited range). The colour lies outside av1C: the
    // entry's colr box gives it, the defaults stand in without one.
    const uint32_t chroma =
        subsamplingX * 100 + subsamplingY * 10 + (subsamplingX && subsamplingY ? samplePosition : 0);
    const colour_t& c = out.colour;
    const bool defaultColour = c.primaries == 1 && c.transfer == 1 && c.matrix == 1 && c.fullRange == 0;
    if (monochrome != 0 || chroma != 110 || !defaultColour) {
        out.codec += FormatString(".%u.%03u.%02u.%02u.%02u.%u", monochrome, chroma, c.primaries, c.transfer,
                                  c.matrix, c.fullRange);
    }
    return true;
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

bool DescribeMP4A(uint32_t entryType, const uint8_t* config, size_t length, codec_description_t& out) {
    ByteReader in(config, length);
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
    const uint32_t objectType = in.U8();
    in.Skip(12);  // stream type, buffer size, bit rates
    if (!in.Ok() || in.Position() > decoderEnd) return false;
    out.codec = FourCCText(entryType) + FormatString(".%02X", objectType);
    // MPEG-4 audio: the object type comes from the AudioSpecificConfig, when there is one.
    if (objectType != 0x40 || in.Position() == decoderEnd) return true;
    if (!ReadDescriptorHeader(in, tag, size) || in.Position() + size > decoderEnd) return false;
    if (tag != 0x05) return true;
    ByteReader asc(config + in.Position(), size);
    return ReadAudioSpecificConfig(asc, out);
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
