// Sample tables and sample descriptions: entry count, sample entries, codec configuration ranges.
#include <gtest/gtest.h>

#include "atomtestsupport.h"
#include "common/stringutils.h"
#include "logcapture.h"

using namespace vexo::mp4parser;
using namespace vexo_test;

namespace {

// One row of the table: the bytes to read, the code the read must return and the number of lines
// it must log. Checking the log count beside the code separates a silent refusal from one that
// reports an unknown atom.
struct DescriptionCase {
    std::string name;
    Box atom;
    ErrorCode expected;
    size_t logLines;
};

// The count is passed apart from the entry, so a row can make the two disagree: Stsd(0, avc1) and
// Stsd(2, ...) both carry exactly one entry.
Box Stsd(uint32_t entryCount, const Box& entry) {
    return Box("stsd", 0, 0).U32(entryCount).Add(entry);
}

std::vector<DescriptionCase> DescriptionCases() {
    const Box avc1 = SampleEntry(VideoTrack(1));
    const Box mp4a = SampleEntry(AudioTrack(2));
    // One body byte is the least that avcC accepts; PayloadRanges below shows the empty one
    // refused.
    const Box avcC = Box("avcC").U8(1);
    const Box esds = Box("esds", 0, 0).U8(3);
    // Rows come in pairs around a limit. The fixed fields take 78 bytes in avc1 and 28 in mp4a:
    // one byte less gives kNeedMore, exactly that many with no child after them gives
    // kBadStructure, and children without the configuration box give kMissing. An unknown child
    // costs two log lines but does not fail the read when the configuration is there.
    return {
        {"stsd with avc1", Stsd(1, avc1), kOk, 0},
        {"stsd with mp4a", Stsd(1, mp4a), kOk, 0},
        // The entry is refused before it is read: an avc1 without avcC would fail otherwise.
        {"entry count 2", Stsd(2, Box("avc1").Zeros(78)), kCodecCount, 0},
        {"entry count 0", Stsd(0, avc1), kCodecCount, 0},
        {"only an hvc1 entry", Stsd(1, Box("hvc1").Zeros(78)), kMissing, 2},
        {"stsd without entry count", Box("stsd", 0, 0).U16(1), kBadSize, 0},
        {"stsd with count and no entry", Box("stsd", 0, 0).U32(1), kBadStructure, 0},
        {"avc1 body of 78 bytes", Box("avc1").Zeros(78), kBadStructure, 0},
        {"avc1 body of 77 bytes", Box("avc1").Zeros(77), kNeedMore, 0},
        {"avc1 with pasp only", Box("avc1").Zeros(78).Add(Box("pasp").U32(1).U32(1)), kMissing, 2},
        {"avc1 with avcC and btrt", Box("avc1").Zeros(78).Add(avcC).Add(Box("btrt").Zeros(12)), kOk, 2},
        {"mp4a body of 28 bytes", Box("mp4a").Zeros(28), kBadStructure, 0},
        {"mp4a body of 27 bytes", Box("mp4a").Zeros(27), kNeedMore, 0},
        {"mp4a with esds and an unknown atom", Box("mp4a").Zeros(28).Add(esds).Add(Box("wxyz")), kOk, 2},
        {"mp4a without esds", Box("mp4a").Zeros(28).Add(Box("wave")), kMissing, 2},
        {"stbl with every table", Stbl(avc1), kOk, 0},
        {"stbl without stsd", Box("stbl").Add(Box("stts", 0, 0).U32(0)), kMissing, 0},
    };
}

TEST(SampleDescription, EntriesAndMandatoryChildren) {
    for (const DescriptionCase& c : DescriptionCases()) {
        // Made before the atom and anew for each row, so the count holds what this row logged and
        // nothing from the row before.
        LogCapture log;
        AtomUnderTest atom(c.atom);
        EXPECT_EQ(Hex(atom.Read()), Hex(c.expected)) << c.name;
        EXPECT_EQ(log.Lines().size(), c.logLines) << c.name;
    }
}

TEST(SampleDescription, UnknownEntryLogsBothLines) {
    Box stsd = Stsd(1, Box("hvc1").Zeros(78).Name("hvc1"));
    LogCapture log;
    AtomUnderTest atom(stsd);
    EXPECT_EQ(Hex(atom.Read()), Hex(kMissing));
    // The entry starts after the stsd's 8 header bytes, 4 of version and flags and 4 of entry
    // count, so at 16. With 8 header and 78 body bytes it ends at 16 + 86 = 102, which is also the
    // stsd's size.
    const uint64_t at = stsd.Offset("hvc1");
    // Compares the whole list, so the order counts too: first the atom is reported by itself, then
    // with its range and its parent's. The ranges print an exclusive end.
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{
                  "unknown atom detected: `hvc1` (0x68766331)",
                  FormatString("hvc1[%10lu - %-10lu) (0x68766331) encountered on stsd[%10lu - %-10lu)", at,
                               at + 86, 0ul, stsd.Size()),
              }));
}

// The codec payload of avcC is its body; of esds, the body after version and flags.
TEST(CodecConfiguration, PayloadRanges) {
    struct PayloadCase {
        std::string name;
        Box atom;
        ErrorCode expected;
        // Counted from the atom's first byte. It is compared only when the read succeeds, so
        // refused rows carry 0 here and in length.
        uint64_t offset;
        uint64_t length;
    };
    // The offset is where the header ends: 8 for a plain box, 16 when a 64-bit size follows the
    // type, and 8 + 4 = 12 for esds with its version and flags. An esds needs at least 5 body
    // bytes; anything shorter is kBadAudio, even when version and flags are themselves cut off.
    const PayloadCase cases[] = {
        {"avcC of size 8", Box("avcC"), kBadVideo, 0, 0},
        {"avcC of size 9", Box("avcC").U8(1), kOk, 8, 1},
        {"avcC with largesize", Box("avcC").LargeSize().Zeros(5), kOk, 16, 5},
        {"esds with empty body", Box("esds"), kBadAudio, 0, 0},
        {"esds with 1 body byte", Box("esds").U8(0), kBadAudio, 0, 0},
        {"esds with 3 body bytes", Box("esds").Zeros(3), kBadAudio, 0, 0},
        {"esds with version and flags only", Box("esds", 0, 0), kBadAudio, 0, 0},
        {"esds with one descriptor byte", Box("esds", 0, 0).U8(3), kOk, 12, 1},
    };
    for (const PayloadCase& c : cases) {
        AtomUnderTest atom(c.atom);
        ASSERT_EQ(Hex(atom.Read()), Hex(c.expected)) << c.name;
        if (c.expected != kOk) continue;
        // Bytes 4 to 7 hold the type, so byte 7 is its last letter: 'C' for avcC, 's' for esds.
        // This holds with a largesize too, since that field comes after the type.
        const bool video = c.atom.Bytes()[7] == 'C';
        const uint64_t offset = video ? atom.As<AtomAVCC>().payloadOffset : atom.As<AtomESDS>().payloadOffset;
        const uint64_t length = video ? atom.As<AtomAVCC>().payloadLength : atom.As<AtomESDS>().payloadLength;
        EXPECT_EQ(offset, c.offset) << c.name;
        EXPECT_EQ(length, c.length) << c.name;
    }
}

// Within a whole track the payload range lands on the configuration bytes the muxer wrote.
TEST(CodecConfiguration, TrackPayloadIsTheConfiguration) {
    for (const TrackSpec& track : {VideoTrack(1), AudioTrack(2)}) {
        AtomUnderTest atom(Trak(track));
        // Must pass before the chain below is followed, because mdia, minf, stbl and stsd are
        // dereferenced without null checks.
        ASSERT_EQ(atom.Read(), kOk);
        const AtomSTSD& stsd = *atom.As<AtomTRAK>().mdia->minf->stbl->stsd;
        ASSERT_NE(stsd.entry, nullptr);
        ASSERT_EQ(stsd.entry->type, track.video ? ATOM_AVC1 : ATOM_MP4A);
        const uint64_t offset = stsd.entry->configOffset;
        const uint64_t length = stsd.entry->configLength;
        ErrorCode err = 0;
        ByteVector copy(length);
        // The comparison goes through the returned pointer and not through copy, so it does not
        // depend on whether the source fills the buffer or points elsewhere.
        const uint8_t* bytes = atom.Source().GetData(copy.data(), offset, length, &err);
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(ByteVector(bytes, bytes + length), track.codecConfig) << (track.video ? "video" : "audio");
    }
}

}  // namespace

namespace {

// Entries and their fixed fields under iso rules, read as the stsd's children.
TEST(SampleDescription, IsoEntries) {
    const Box hvcC = Box("hvcC").Zeros(23);
    const Box esds = Box("esds", 0, 0).U8(3);
    // Builds the 28 fixed bytes of an audio entry: 6 reserved, data reference index 1, the
    // version, 6 zeros, 1 channel, 16 bits, 4 zeros and the rate as 16.16 fixed point, hence 8000
    // << 16. Only the version varies, and what follows is left to the row.
    auto audio = [](const char* type, uint16_t version) {
        return Box(type).Zeros(6).U16(1).U16(version).Zeros(6).U16(1).U16(16).Zeros(4).U32(8000u << 16);
    };
    struct Case {
        std::string name;
        Box entry;
        size_t logLines;
        uint32_t entryType;      // 0 when no entry is kept
        uint32_t unknownType;    // stsd.unknownEntryType
        uint32_t original;       // the entry's format
        const char* configType;  // the box kept as its configuration, or null
    };
    // Both version 1 mp4a rows must find their esds, though the children start at byte 28 of the
    // body in one and at 28 + 16 = 44 in the other, so the version alone cannot decide. In the
    // enct row the original format stands in frma, after the vttC child.
    const Case cases[] = {
        {"hvc1 with hvcC", Box("hvc1").Zeros(78).Add(hvcC), 0, ATOM_HVC1, 0, ATOM_HVC1, "hvcC"},
        {"an unknown entry", Box("rle ").Zeros(78), 2, 0, FourCC("rle "), 0, nullptr},
        // QuickTime version 1: 16 more bytes before the children.
        {"QuickTime .mp3 version 1", audio(".mp3", 1).Zeros(16).Add(Box("wave")), 0, ATOM_DOT_MP3, 0,
         ATOM_DOT_MP3, nullptr},
        // QuickTime AAC: esds inside wave, after a copy of the format and before the terminator atom
        // (size 8, type 0), which iso knows and passes over silently.
        {"QuickTime mp4a with wave",
         audio("mp4a", 1).Zeros(16).Add(Box("wave")
                                            .Add(Box("frma").Raw({'m', 'p', '4', 'a'}))
                                            .Add(Box("esds", 0, 0).U8(3))
                                            .Raw({0, 0, 0, 8, 0, 0, 0, 0})),
         0, ATOM_MP4A, 0, ATOM_MP4A, "esds"},
        // ISO's version 1 audio entry: the children follow the usual 28 bytes.
        {"ISO mp4a version 1", audio("mp4a", 1).Add(esds), 0, ATOM_MP4A, 0, ATOM_MP4A, "esds"},
        {"sowt without children", audio("sowt", 0), 0, ATOM_SOWT, 0, ATOM_SOWT, nullptr},
        // Protected WebVTT: the plain 8 fixed bytes of its original format, not tx3g's 38.
        {"enct holding wvtt",
         Box("enct")
             .Zeros(6)
             .U16(1)
             .Add(Box("vttC").Raw({'W', 'E', 'B'}))
             .Add(Box("sinf").Add(Box("frma").Raw({'w', 'v', 't', 't'}))),
         0, ATOM_ENCT, 0, ATOM_WVTT, "vttC"},
        {"a sinf in a clear entry is only reported",
         Box("avc1").Zeros(78).Add(Box("avcC").U8(1)).Add(Box("sinf")), 1, ATOM_AVC1, 0, ATOM_AVC1, "avcC"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        AtomUnderTest atom(Stsd(1, c.entry));
        // The callback sets the rules on the atom. All rows must read as kOk, even the unknown
        // entry, which is then told apart by a null entry and its type in unknownEntryType.
        ASSERT_EQ(Hex(atom.Read([](BaseAtom& a) { a.rules = &kIsoRules; })), Hex(kOk)) << c.name;
        EXPECT_EQ(log.Lines().size(), c.logLines) << c.name;
        const AtomSTSD& stsd = atom.As<AtomSTSD>();
        EXPECT_EQ(stsd.unknownEntryType, c.unknownType) << c.name;
        // The checks further down dereference entry, so a row that keeps none ends here.
        if (c.entryType == 0) {
            EXPECT_EQ(stsd.entry, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(stsd.entry, nullptr) << c.name;
        EXPECT_EQ(stsd.entry->type, c.entryType) << c.name;
        EXPECT_EQ(stsd.entry->originalFormat, c.original) << c.name;
        if (c.configType == nullptr) {
            EXPECT_EQ(stsd.entry->config, nullptr) << c.name;
        } else {
            ASSERT_NE(stsd.entry->config, nullptr) << c.name;
            EXPECT_EQ(FourCCText(stsd.entry->config->type), c.configType) << c.name;
            // The fourth letter picks out esds, whose configuration starts 4 bytes into the body,
            // past version and flags. For avcC, hvcC and vttC it starts at the body itself.
            EXPECT_EQ(stsd.entry->configOffset,
                      stsd.entry->config->dataStart + (c.configType[3] == 's' ? 4 : 0))
                << c.name;
        }
    }
}

// Two entries under a count of 1: the first is kept, unless a video entry follows another kind.
TEST(SampleDescription, VideoEntryWinsOverAnEarlierOne) {
    for (const InputRules* rules : {&kStrictRules, &kIsoRules}) {
        // Audio comes first, so keeping simply the first entry would leave mp4a and fail the type
        // check below.
        Box stsd = Box("stsd", 0, 0).U32(1).Add(SampleEntry(AudioTrack(2))).Add(SampleEntry(VideoTrack(1)));
        AtomUnderTest atom(stsd);
        ASSERT_EQ(atom.Read([&](BaseAtom& a) { a.rules = rules; }), kOk);
        ASSERT_NE(atom.As<AtomSTSD>().entry, nullptr);
        EXPECT_EQ(atom.As<AtomSTSD>().entry->type, ATOM_AVC1);
    }
}

// Under strict rules the entries and boxes beyond avc1 and mp4a have no class of their own.
TEST(SampleDescription, StrictRulesKnowOnlyAvc1AndMp4a) {
    for (const char* type : {"hvc1", "Opus", "hvcC", "dOps", "sinf", "frma", "elst"}) {
        // A bare header: size 8, the type and no body. That is enough because the test only
        // creates the atom and never reads it.
        ByteVector bytes = {
            0, 0, 0, 8, uint8_t(type[0]), uint8_t(type[1]), uint8_t(type[2]), uint8_t(type[3])};
        AtomUnderTest atom(bytes);
        LogCapture log;
        ASSERT_EQ(atom.Create(), kOk) << type;
        // typeid gives the exact class of the object, where a cast to BaseAtom would also succeed
        // for a derived one.
        EXPECT_EQ(typeid(*atom.Get()).name(), std::string(typeid(BaseAtom).name())) << type;
        // One line and not two as in UnknownEntryLogsBothLines: the atom stands alone here, with
        // no parent to be reported on.
        EXPECT_EQ(log.Lines().size(), 1u) << type << ": reported as unknown";
    }
}

}  // namespace
