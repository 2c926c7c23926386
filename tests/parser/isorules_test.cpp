// The index under iso rules: data bases of every kind, sample fields from the defaults, signed
// composition offsets, fragments without tfdt or without a traf of a track, and an input that
// ends inside a fragment.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "parsertestsupport.h"

namespace parser_test {
namespace {

using vexo::mp4parser::RuleSet;

constexpr uint32_t kIso = static_cast<uint32_t>(RuleSet::Iso);
constexpr uint32_t kStrict = static_cast<uint32_t>(RuleSet::Strict);

// Where a frame lies and when it plays.
struct Placed {
    uint64_t offset;
    uint64_t size;
    int64_t dts;
    int64_t cts;
};

class IsoRulesTest : public ::testing::Test {
  protected:
    ErrorCode Feed(const Box& file, uint32_t rules = kIso) {
        bytes = file.Bytes();
        EXPECT_EQ(parser->SetInputRules(rules), 0u);
        return parser->FeedCompleteData(bytes.data(), bytes.size());
    }
    void ExpectPlaced(uint32_t trackId, const std::vector<Placed>& expected) {
        SCOPED_TRACE(testing::Message() << "track " << trackId);
        const frame_list_t& frames = parser->GetFrames(trackId);
        ASSERT_EQ(frames.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(frames[i]->data.offset, expected[i].offset) << "frame " << i;
            EXPECT_EQ(frames[i]->data.size, expected[i].size) << "frame " << i;
            EXPECT_EQ(frames[i]->dts, expected[i].dts) << "frame " << i;
            EXPECT_EQ(frames[i]->cts, expected[i].cts) << "frame " << i;
        }
    }

    LogCapture log;
    ParserPtr parser = NewParser();
    ByteVector bytes;
};

// A tfhd with the given flags; `base` is written when base-data-offset-present is set.
Box TfhdWith(uint32_t trackID, uint32_t flags, uint64_t base = 0, uint32_t defaultSize = 0) {
    Box tfhd = Box("tfhd", 0, flags).U32(trackID);
    if (flags & 0x1) tfhd.U64(base);
    if (flags & 0x10) tfhd.U32(defaultSize);
    return tfhd;
}

Box TrafOf(const Box& tfhd, const std::vector<Box>& truns, bool withTfdt = true, uint64_t decodeTime = 0) {
    Box traf = Box("traf").Add(tfhd);
    if (withTfdt) traf.Add(Tfdt(decodeTime));
    for (const Box& trun : truns) traf.Add(trun);
    return traf;
}

// Video tracks only: the index needs no audio configuration here.
const std::vector<TrackSpec> kThreeTracks = {VideoTrack(1), VideoTrack(2), VideoTrack(3)};

// The bases of 8.8.7 in one moof: the first traf counts from the moof, the second from the end of
// the first one's data, the third from its explicit base-data-offset with a negative data offset;
// a trun without data offset follows the previous trun's data.
Box BasesFile(uint64_t explicitBase) {
    const uint32_t size = kTrunDataOffset | kTrunSize;
    Box traf1 = TrafOf(TfhdWith(1, 0),
                       {Trun(size, 200, {{0, 10, 0, 0}, {0, 20, 0, 0}}), Trun(kTrunSize, 0, {{0, 5, 0, 0}})});
    Box traf2 = TrafOf(TfhdWith(2, 0), {Trun(size, 0, {{0, 7, 0, 0}, {0, 8, 0, 0}})}, true, 4096);
    Box traf3 =
        TrafOf(TfhdWith(3, 0x1, explicitBase), {Trun(size, static_cast<uint32_t>(-4), {{0, 4, 0, 0}})});
    return Box::File().Add(Ftyp()).Add(Moov(kThreeTracks)).Add(Fragment(1, {traf1, traf2, traf3}, 400));
}

TEST_F(IsoRulesTest, DataBasesOfEveryKind) {
    const uint64_t moof = BasesFile(0).Offset("moof");
    ASSERT_EQ(Feed(BasesFile(moof + 300)), 0u);
    ExpectPlaced(1, {{moof + 200, 10, 0, 0}, {moof + 210, 20, 3000, 0}, {moof + 230, 5, 6000, 0}});
    ExpectPlaced(2, {{moof + 235, 7, 4096, 0}, {moof + 242, 8, 7096, 0}});
    ExpectPlaced(3, {{moof + 296, 4, 0, 0}});
    EXPECT_EQ(parser->GetIncompleteTailSize(), 0u);
}

TEST_F(IsoRulesTest, StrictRulesRefuseATfhdWithoutDefaultBaseIsMoof) {
    EXPECT_EQ(Feed(BasesFile(0), kStrict), ParserError(vexo::mp4parser::MP4_ERR_INCORRECT_ATOM_STRUCTURE));
    EXPECT_TRUE(log.Contains(LOG_FATAL, "Fragmented MP4 must have default-base-is-moof set on TFHD"));
}

struct SampleFieldCase {
    std::string name;
    Box tfhd;
    Box trun;
    ErrorCode expected;
    std::vector<uint64_t> sizes;
    std::vector<int64_t> cts;
    std::vector<uint32_t> flags;
};

TEST_F(IsoRulesTest, SampleFieldsFromTrunTfhdAndTrex) {
    TrackSpec track = VideoTrack(1);
    track.defaultSampleSize = 21;
    track.defaultSampleFlags = 0x10000;
    const uint32_t withOffsets = kTrunDataOffset | kTrunSize | kTrunCompositionOffset;
    const std::vector<SampleSpec> shifted = {{0, 10, 0, 1000}, {0, 10, 0, 0xFFFFFC18}};
    const SampleFieldCase cases[] = {
        {"version 1: signed composition offsets",
         Tfhd(1),
         Trun(withOffsets, 0, shifted, 0, 1),
         0,
         {10, 10},
         {1000, -1000},
         {0x10000, 0x10000}},
        {"version 0: unsigned",
         Tfhd(1),
         Trun(withOffsets, 0, shifted, 0, 0),
         0,
         {10, 10},
         {1000, 4294966296},
         {0x10000, 0x10000}},
        {"version 2",
         Tfhd(1),
         Trun(withOffsets, 0, shifted, 0, 2),
         ParserError(vexo::mp4parser::MP4_ERR_TRUN_VERSION_UNSUPPORTED),
         {},
         {},
         {}},
        {"sizes from the tfhd",
         TfhdWith(1, kTfhdDefaultBaseIsMoof | 0x10, 0, 33),
         Trun(kTrunDataOffset | kTrunDuration, 0, {{5, 0, 0, 0}, {5, 0, 0, 0}}),
         0,
         {33, 33},
         {0, 0},
         {0x10000, 0x10000}},
        {"sizes from the trex",
         Tfhd(1),
         Trun(kTrunDataOffset | kTrunDuration, 0, {{5, 0, 0, 0}}),
         0,
         {21},
         {0},
         {0x10000}},
        // No per-sample field at all: two records stand for every sample.
        {"no per-sample field",
         Tfhd(1),
         Trun(kTrunDataOffset | kTrunFirstSampleFlags, 0, {{}, {}, {}}, 0x2000000),
         0,
         {21, 21, 21},
         {0, 0, 0},
         {0x2000000, 0x10000, 0x10000}},
    };
    for (const SampleFieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        ParserPtr fresh = NewParser();
        parser.swap(fresh);
        // The data offset 0 makes the samples start at the moof: inside the input whatever the sizes.
        Box file = Box::File().Add(Moov({track})).Add(Fragment(1, {TrafOf(c.tfhd, {c.trun})}, 64));
        ASSERT_EQ(Feed(file), c.expected);
        if (c.expected != 0) continue;
        const uint64_t moof = file.Offset("moof");
        const frame_list_t& frames = parser->GetFrames(1);
        ASSERT_EQ(frames.size(), c.sizes.size());
        uint64_t offset = moof;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i]->data.offset, offset) << i;
            EXPECT_EQ(frames[i]->data.size, c.sizes[i]) << i;
            EXPECT_EQ(frames[i]->cts, c.cts[i]) << i;
            EXPECT_EQ(frames[i]->flags, c.flags[i]) << i;
            offset += c.sizes[i];
        }
    }
}

// ismv leaves out the tfdt: a track's decode time goes on from its previous fragment. A moof that
// lacks a track's traf gives that track no frames.
TEST_F(IsoRulesTest, FragmentsWithoutTfdtOrWithoutATrafOfATrack) {
    const std::vector<TrackSpec> tracks = {VideoTrack(1), VideoTrack(2)};
    auto trun = [](uint32_t first, uint32_t duration) {
        return Trun(kTrunDataOffset | kTrunSize | kTrunDuration, 0,
                    {{duration, first, 0, 0}, {duration, first + 1, 0, 0}});
    };
    Box file =
        Box::File()
            .Add(Moov(tracks))
            .Add(Fragment(
                1, {TrafOf(Tfhd(1), {trun(10, 3000)}, false), TrafOf(Tfhd(2), {trun(20, 1024)}, false)}, 64))
            .Add(Fragment(2, {TrafOf(Tfhd(1), {trun(30, 3600)}, false)}, 64))
            .Add(Fragment(
                3, {TrafOf(Tfhd(1), {trun(40, 3000)}, true, 90000), TrafOf(Tfhd(2), {trun(50, 1024)}, false)},
                128));
    ASSERT_EQ(Feed(file), 0u);
    const frame_list_t& video = parser->GetFrames(1);
    ASSERT_EQ(video.size(), 6u);
    const int64_t videoDts[] = {0, 3000, 6000, 9600, 90000, 93000};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(video[i]->dts, videoDts[i]) << i;
    const frame_list_t& audio = parser->GetFrames(2);
    ASSERT_EQ(audio.size(), 4u);
    const int64_t audioDts[] = {0, 1024, 2048, 3072};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(audio[i]->dts, audioDts[i]) << i;
    EXPECT_EQ(audio[2]->sequenceNumber, 3u);
    const auto& moofs = parser->GetInfo().moofs;
    ASSERT_EQ(moofs.size(), 3u);
    EXPECT_EQ(moofs[1].trafs.count(2), 0u);
    EXPECT_EQ(moofs[0].trafs.at(1).tfdt_baseMediaDecodeTime.size, 0u);
    EXPECT_EQ(moofs[1].trafs.at(1).duration, 7200u);
    EXPECT_EQ(parser->GetAllFrames().size(), 10u);
}

// A recording still being written: the last fragment's mdat is cut, so that fragment is left out,
// the parse succeeds and reports the bytes it left out. Strict rules keep their code.
TEST_F(IsoRulesTest, AnInputEndingInsideAFragmentIndexesTheFragmentsBefore) {
    const std::vector<TrackSpec> tracks = {VideoTrack(1)};
    FragmentSpec second;
    second.sequenceNumber = 2;
    second.runs.push_back(SimpleRun(1, 6000, 2));
    FragmentSpec first = second;
    first.sequenceNumber = 1;
    first.runs[0].baseMediaDecodeTime = 0;
    Box whole =
        Box::File().Add(Moov(tracks)).Add(FragmentPair(first)).Add(FragmentPair(second).Name("second"));
    ByteVector cut = whole.Bytes();
    cut.resize(cut.size() - 50);
    const uint64_t secondStart = whole.Offset("second");

    ASSERT_EQ(Feed(Box::File().Raw(cut)), 0u);
    EXPECT_EQ(parser->GetFrames(1).size(), 2u);
    EXPECT_EQ(parser->GetInfo().moofs.size(), 1u);
    EXPECT_EQ(parser->GetIncompleteTailSize(), cut.size() - secondStart);
    const auto& payload = parser->GetInfo().payload;
    EXPECT_EQ(payload.offset + payload.size, secondStart);

    EXPECT_EQ(Feed(Box::File().Raw(cut), kStrict), ParserError(vexo::mp4parser::MP4_ERR_NEED_MORE_DATA));
}

// Hostile data bases never wrap: a range below the input's start or past 2^64 leaves the fragment
// out like a cut one, and a trun of no per-sample field cannot claim more frames than the input has bytes.
TEST_F(IsoRulesTest, HostileDataBasesAndSampleCounts) {
    const std::vector<TrackSpec> tracks = {VideoTrack(1)};
    const uint32_t size = kTrunDataOffset | kTrunSize;
    struct Case {
        std::string name;
        Box traf;
        ErrorCode expected;
        size_t frames;
    };
    const Case cases[] = {
        {"data offset before the input",
         TrafOf(Tfhd(1), {Trun(size, static_cast<uint32_t>(INT32_MIN), {{0, 4, 0, 0}})}), 0, 0},
        {"base near 2^64", TrafOf(TfhdWith(1, 0x1, UINT64_MAX - 2), {Trun(size, 16, {{0, 4, 0, 0}})}), 0, 0},
        {"size sum past the input",
         TrafOf(Tfhd(1), {Trun(size, 0, {{0, 0xFFFFFFFF, 0, 0}, {0, 0xFFFFFFFF, 0, 0}})}), 0, 0},
        {"8388608 samples of nothing", TrafOf(Tfhd(1), {Box("trun", 0, kTrunDataOffset).U32(8388608).U32(0)}),
         ParserError(vexo::mp4parser::MP4_ERR_TOO_MANY_SAMPLES), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParserPtr fresh = NewParser();
        parser.swap(fresh);
        LogCapture lines;
        Box file = Box::File().Add(Moov(tracks)).Add(Fragment(1, {c.traf}, 16));
        ASSERT_EQ(Feed(file), c.expected);
        EXPECT_EQ(parser->GetFrames(1).size(), c.frames);
        if (c.expected == 0) {
            EXPECT_EQ(parser->GetIncompleteTailSize(), file.Size() - file.Offset("moof"));
        } else {
            EXPECT_TRUE(lines.Contains(LOG_FATAL, "More samples than bytes in the input"));
        }
    }
}

}  // namespace
}  // namespace parser_test
