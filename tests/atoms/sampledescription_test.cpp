// Sample tables and sample descriptions: entry count, sample entries, codec configuration ranges.
#include <gtest/gtest.h>

#include "atomtestsupport.h"
#include "common/stringutils.h"
#include "logcapture.h"

using namespace vexo::mp4parser;
using namespace vexo_test;

namespace {

struct DescriptionCase {
    std::string name;
    Box atom;
    ErrorCode expected;
    size_t logLines;
};

Box Stsd(uint32_t entryCount, const Box& entry) {
    return Box("stsd", 0, 0).U32(entryCount).Add(entry);
}

std::vector<DescriptionCase> DescriptionCases() {
    const Box avc1 = SampleEntry(VideoTrack(1));
    const Box mp4a = SampleEntry(AudioTrack(2));
    const Box avcC = Box("avcC").U8(1);
    const Box esds = Box("esds", 0, 0).U8(3);
    return {
        {"stsd with avc1", Stsd(1, avc1), kOk, 0},
        {"stsd with mp4a", Stsd(1, mp4a), kOk, 0},
        // The entry is refused before it is read: an avc1 without avcC would fail otherwise.
        {"entry count 2", Stsd(2, Box("avc1").Zeros(78)), kCodecCount, 0},
        {"entry count 0", Stsd(0, avc1), kCodecCount, 0},
        {"only an hvc1 entry", Stsd(1, Box("hvc1").Zeros(78)), kMissing, 2},
        {"stsd without entry count", Box("stsd", 0, 0).U16(1), kNeedMore, 0},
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
    const uint64_t at = stsd.Offset("hvc1");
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
        uint64_t offset;
        uint64_t length;
    };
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
        ASSERT_EQ(atom.Read(), kOk);
        const AtomSTSD& stsd = *atom.As<AtomTRAK>().mdia->minf->stbl->stsd;
        ASSERT_NE(stsd.entry, nullptr);
        ASSERT_EQ(stsd.entry->type, track.video ? ATOM_AVC1 : ATOM_MP4A);
        const uint64_t offset = stsd.entry->configOffset;
        const uint64_t length = stsd.entry->configLength;
        ErrorCode err = 0;
        ByteVector copy(length);
        const uint8_t* bytes = atom.Source().GetData(copy.data(), offset, length, &err);
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(ByteVector(bytes, bytes + length), track.codecConfig) << (track.video ? "video" : "audio");
    }
}

}  // namespace
