// Real files against the demuxer's reference, in every feed mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures.h"
#include "reference_checks.h"

using namespace vexo::mp4parser;

namespace conformance {
namespace {

// Each case pairs one fixture with a feed mode and a rule set, and the whole file is fed before
// the test body runs, so the bodies only read a finished index. A fatal failure in SetUp makes
// gtest skip the body, which keeps the tests from reading a parser whose feed was refused.
class AcceptedFixtureTest : public testing::TestWithParam<std::tuple<const char*, FeedMode, RuleSet>> {
  protected:
    void SetUp() override {
        fixture = &LoadFixture(std::get<0>(GetParam()));
        // The rules must be in place before the feed, because they decide whether the same bytes
        // are accepted or refused.
        ASSERT_EQ(parser->SetInputRules(static_cast<uint32_t>(std::get<2>(GetParam()))), 0u);
        ASSERT_EQ(Feed(*parser, std::get<1>(GetParam()), *fixture), 0u);
    }

    const Fixture* fixture = nullptr;
    ParserPtr parser = NewParser();
};

TEST_P(AcceptedFixtureTest, IndexMatchesDemuxer) {
    ExpectIndexMatchesReference(*parser, *fixture, fixture->bytes.size());
}

// The codec bytes are the avcC record (configuration version 1) or the esds body (an ES descriptor, tag 3),
// exactly as they stand in the file.
TEST_P(AcceptedFixtureTest, CodecDataIsTheConfigurationAtomBody) {
    for (const RefStream& stream : fixture->streams) {
        SCOPED_TRACE(testing::Message() << "track " << stream.trackId);
        const bool video = stream.type == "video";
        const char* fourcc = video ? "avcC" : "esds";
        // An esds is a full box, with four bytes of version and flags before its descriptor; an
        // avcC body starts right after the box header.
        const uint64_t bodySkip = video ? 0 : 4;
        const std::vector<uint8_t>& bytes = fixture->bytes;
        // This takes the first match in the file, so it relies on the four characters not
        // occurring before the box itself, and on the file having one track of each type at most.
        auto found = std::search(bytes.begin(), bytes.end(), fourcc, fourcc + 4);
        ASSERT_NE(found, bytes.end());
        // The type stands four bytes into the box, after the size. With avcC found at 500, the box
        // starts at 496; a size of 50 then makes the body the 42 bytes from 504 up to 546.
        const uint64_t start = (found - bytes.begin()) - 4;
        // The first byte is widened before the shift because a value of 0x80 or more, moved up 24
        // bits, would not fit a signed int. The other shifts do fit.
        const uint64_t size = (uint64_t(bytes[start]) << 24) | (bytes[start + 1] << 16) |
                              (bytes[start + 2] << 8) | bytes[start + 3];
        const std::vector<uint8_t> want(bytes.begin() + start + 8 + bodySkip, bytes.begin() + start + size);
        const track_t* track = parser->GetTrack(stream.trackId);
        ASSERT_NE(track, nullptr);
        // The length is asserted first, so that the copy and the look at byte 0 below run only on
        // a range of the expected size.
        ASSERT_EQ(track->codecDataLength, want.size());
        EXPECT_EQ(std::vector<uint8_t>(track->codecData, track->codecData + track->codecDataLength), want);
        EXPECT_EQ(track->codecData[0], video ? 0x01 : 0x03);
    }
}

TEST_P(AcceptedFixtureTest, GetDataReturnsTheFrameBytes) {
    // One buffer of the largest frame's size serves all frames in turn.
    std::vector<uint8_t> buffer(parser->GetMaxFrameSize());
    for (const frame_t* f : parser->GetAllFrames()) {
        ErrorCode err = 0;
        // The offset counts from the start of the file, so it also indexes the fixture's bytes.
        // The comparison reads the returned pointer and not the buffer, and so holds whether or
        // not the bytes were copied there.
        const uint8_t* data = parser->GetData(buffer.data(), f->data.offset, f->data.size, err);
        ASSERT_NE(data, nullptr) << "frame at " << f->data.offset << " err " << std::hex << err;
        EXPECT_EQ(std::memcmp(data, fixture->bytes.data() + f->data.offset, f->data.size), 0)
            << "frame at " << f->data.offset;
    }
}

// gtest wants unique names made of letters, digits and underscores. The suffix keeps the two rule
// sets apart, and the slash of a subfolder is replaced, so "progressive/audio_only" starts its
// name as "progressive_audio_only".
std::string CaseName(const testing::TestParamInfo<AcceptedFixtureTest::ParamType>& info) {
    std::string name = std::string(std::get<0>(info.param)) + "_" + FeedModeName(std::get<1>(info.param)) +
                       (std::get<2>(info.param) == RuleSet::Iso ? "_iso" : "_strict");
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

// The fragmented files index alike under both rule sets; the progressive ones under iso rules.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, AcceptedFixtureTest,
    testing::Combine(testing::ValuesIn(kAcceptedFixtures, kAcceptedFixtures + kAcceptedFixtureCount),
                     testing::ValuesIn(kAllFeedModes), testing::Values(RuleSet::Strict, RuleSet::Iso)),
    CaseName);

// The same test bodies run again on the progressive files, with iso rules only, since strict rules
// refuse them.
INSTANTIATE_TEST_SUITE_P(Progressive, AcceptedFixtureTest,
                         testing::Combine(testing::ValuesIn(kProgressiveFixtures,
                                                            kProgressiveFixtures + kProgressiveFixtureCount),
                                          testing::ValuesIn(kAllFeedModes), testing::Values(RuleSet::Iso)),
                         CaseName);

// The index from the kFile feed is the yardstick for the other two modes. This proves only that
// the modes agree; whether the index is right is checked against the reference elsewhere. The
// count is passed along because the header declares the arrays without a size.
void ExpectFeedModesAgree(const char* const* names, size_t count, RuleSet rules) {
    for (size_t i = 0; i < count; ++i) {
        const Fixture& fixture = LoadFixture(names[i]);
        ParserPtr byPath = NewParser();
        ASSERT_EQ(byPath->SetInputRules(static_cast<uint32_t>(rules)), 0u);
        ASSERT_EQ(Feed(*byPath, FeedMode::kFile, fixture), 0u) << fixture.name;
        const std::string want = DumpIndex(*byPath);
        for (FeedMode mode : {FeedMode::kCompleteData, FeedMode::kChunks}) {
            ParserPtr parser = NewParser();
            ASSERT_EQ(parser->SetInputRules(static_cast<uint32_t>(rules)), 0u);
            ASSERT_EQ(Feed(*parser, mode, fixture), 0u) << fixture.name << " " << FeedModeName(mode);
            // A mismatch is not fatal, so the remaining modes and fixtures are still compared.
            EXPECT_EQ(DumpIndex(*parser), want) << fixture.name << " " << FeedModeName(mode);
        }
    }
}

TEST(FeedModes, GiveIdenticalIndexes) {
    // A fatal failure inside the helper returns from the helper only, so the progressive files are
    // still tested afterwards.
    ExpectFeedModesAgree(kAcceptedFixtures, kAcceptedFixtureCount, RuleSet::Strict);
    ExpectFeedModesAgree(kProgressiveFixtures, kProgressiveFixtureCount, RuleSet::Iso);
}

// Strict rules index fragments only: a progressive file stays "Need more data", as it always was,
// and samples in the moov before the first fragment leave an mdat that no moof owns.
TEST(ProgressiveFixtures, AreRefusedUnderStrictRules) {
    for (size_t i = 0; i < kProgressiveFixtureCount; ++i) {
        const Fixture& fixture = LoadFixture(kProgressiveFixtures[i]);
        const bool fragmentsFollow = !fixture.fragments.empty();
        // The expected code follows from the moof and mdat pairs found in the file, not from its
        // name.
        const ErrorCode want =
            ParserError(fragmentsFollow ? MP4_ERR_INCORRECT_ATOM_STRUCTURE : MP4_ERR_NEED_MORE_DATA);
        for (FeedMode mode : kAllFeedModes) {
            ParserPtr parser = NewParser();
            EXPECT_EQ(Feed(*parser, mode, fixture), want) << fixture.name << " " << FeedModeName(mode);
            // A refused feed must leave no partial index behind.
            EXPECT_TRUE(parser->GetAllFrames().empty()) << fixture.name;
        }
    }
}

// One file per sample entry, under iso rules: the frames against ffprobe, the track format against
// ffprobe's streams and mp4box.js's codec strings, the codec bytes against the file's own box.
class CodecFixtureTest : public testing::TestWithParam<std::tuple<const char*, FeedMode>> {
  protected:
    void SetUp() override {
        fixture = &LoadFixture(std::get<0>(GetParam()));
        ASSERT_EQ(parser->SetInputRules(static_cast<uint32_t>(RuleSet::Iso)), 0u);
        ASSERT_EQ(Feed(*parser, std::get<1>(GetParam()), *fixture), 0u);
    }

    const Fixture* fixture = nullptr;
    ParserPtr parser = NewParser();
};

TEST_P(CodecFixtureTest, IndexMatchesDemuxer) {
    ExpectIndexMatchesReference(*parser, *fixture, fixture->bytes.size());
}

TEST_P(CodecFixtureTest, FormatMatchesReferences) {
    ExpectFormatMatchesReferences(*parser, *fixture);
}

// The codec bytes are the configuration box's body (after version and flags for full boxes), as
// a plain search of the file finds it; entries without one, and unknown ones, have none.
TEST_P(CodecFixtureTest, CodecDataIsTheConfigurationBoxBody) {
    const struct {
        const char* fourcc;
        uint64_t skip;
        bool video;
    } boxes[] = {{"avcC", 0, true},  {"hvcC", 0, true},  {"av1C", 0, true},  {"vpcC", 4, true},
                 {"esds", 4, true},  {"d263", 0, true},  {"esds", 4, false}, {"dOps", 0, false},
                 {"dac3", 0, false}, {"dec3", 0, false}, {"dfLa", 4, false}, {"alac", 4, false},
                 {"vttC", 0, false}, {"damr", 0, false}};
    for (const RefStream& stream : fixture->streams) {
        SCOPED_TRACE(testing::Message() << fixture->name << " track " << stream.trackId);
        const track_t* track = parser->GetTrack(stream.trackId);
        ASSERT_NE(track, nullptr);
        const std::vector<uint8_t>& bytes = fixture->bytes;
        std::vector<uint8_t> want;
        for (const auto& box : boxes) {
            // The track's codec bytes are its first entry's; ALAC's entry and its configuration box
            // share their code, so there the last one.
            const bool alac = std::string(box.fourcc) == "alac";
            auto found = alac ? std::find_end(bytes.begin(), bytes.end(), box.fourcc, box.fourcc + 4)
                              : std::search(bytes.begin(), bytes.end(), box.fourcc, box.fourcc + 4);
            // Each fixture has one configured track at most besides the encrypted pair.
            if (found == bytes.end() || (stream.type == "video") != box.video) continue;
            const uint64_t start = (found - bytes.begin()) - 4;
            const uint64_t size = (uint64_t(bytes[start]) << 24) | (bytes[start + 1] << 16) |
                                  (bytes[start + 2] << 8) | bytes[start + 3];
            want.assign(bytes.begin() + start + 8 + box.skip, bytes.begin() + start + size);
            break;  // the first kind the track's entry carries
        }
        ASSERT_EQ(track->codecDataLength, want.size());
        EXPECT_EQ(std::vector<uint8_t>(track->codecData, track->codecData + track->codecDataLength), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecFixtureTest,
                         testing::Combine(testing::ValuesIn(kCodecFixtures,
                                                            kCodecFixtures + kCodecFixtureCount),
                                          testing::ValuesIn(kAllFeedModes)),
                         [](const testing::TestParamInfo<CodecFixtureTest::ParamType>& info) {
                             // No rule suffix is needed here, as all cases of this suite run under
                             // iso rules.
                             std::string name = std::string(std::get<0>(info.param)) + "_" +
                                                FeedModeName(std::get<1>(info.param));
                             std::replace(name.begin(), name.end(), '/', '_');
                             return name;
                         });

// Two encodings spliced into one track: each frame names its entry (from the stsc), each entry has
// its own size and codec bytes (the two avcC bodies of the file), the track those of the first.
TEST(CodecFixtures, TwoSampleDescriptions) {
    const Fixture& fixture = LoadFixture("codecs/two_entries");
    for (FeedMode mode : kAllFeedModes) {
        ParserPtr parser = NewParser();
        ASSERT_EQ(parser->SetInputRules(static_cast<uint32_t>(RuleSet::Iso)), 0u);
        ASSERT_EQ(Feed(*parser, mode, fixture), 0u) << FeedModeName(mode);
        const track_t* track = parser->GetTrack(1);
        ASSERT_NE(track, nullptr);
        const std::vector<vexo::mp4parser::sample_entry_format_t>& entries = track->format.sampleEntries;
        ASSERT_EQ(entries.size(), 2u);
        const std::vector<uint8_t>& bytes = fixture.bytes;
        const char avcC[] = "avcC";
        auto at = bytes.begin();
        for (size_t e = 0; e < 2; ++e) {
            at = std::search(at, bytes.end(), avcC, avcC + 4);
            ASSERT_NE(at, bytes.end());
            const uint64_t start = (at - bytes.begin()) - 4;
            const uint64_t size = (uint64_t(bytes[start]) << 24) | (bytes[start + 1] << 16) |
                                  (bytes[start + 2] << 8) | bytes[start + 3];
            EXPECT_EQ(entries[e].codecData,
                      std::vector<uint8_t>(bytes.begin() + start + 8, bytes.begin() + start + size));
            at += 4;
        }
        EXPECT_EQ(std::vector<uint8_t>(track->codecData, track->codecData + track->codecDataLength),
                  entries[0].codecData);
        EXPECT_EQ(entries[0].width, 96u);
        EXPECT_EQ(entries[0].height, 64u);
        EXPECT_EQ(entries[1].width, 64u);
        EXPECT_EQ(entries[1].height, 48u);
        EXPECT_EQ(entries[1].codec, entries[0].codec);
        const frame_list_t& frames = parser->GetFrames(1);
        ASSERT_EQ(frames.size(), 10u);
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i]->sampleDescriptionIndex, i < 5 ? 1u : 2u) << "frame " << i;
        }
    }
    // Strict rules refuse it as every progressive file (their code 10 for such an stsd is checked on
    // a built file).
    ParserPtr strict = NewParser();
    EXPECT_EQ(Feed(*strict, FeedMode::kFile, fixture), ParserError(MP4_ERR_NEED_MORE_DATA));
}

// HDR10 and pixel aspect boxes of real files, against what x265 and ffmpeg were told.
TEST(CodecFixtures, BoxesOfTheSampleEntry) {
    ParserPtr parser = NewParser();
    ASSERT_EQ(parser->SetInputRules(static_cast<uint32_t>(RuleSet::Iso)), 0u);
    ASSERT_EQ(Feed(*parser, FeedMode::kFile, LoadFixture("codecs/hdr10")), 0u);
    const track_format_t* hdr = parser->GetTrackFormat(1);
    ASSERT_NE(hdr, nullptr);
    EXPECT_EQ(hdr->colour.colourType, 0x6E636C78u);  // nclx
    EXPECT_EQ(hdr->colour.primaries, 9u);            // ffprobe: bt2020, smpte2084, bt2020nc, tv
    EXPECT_EQ(hdr->colour.transfer, 16u);
    EXPECT_EQ(hdr->colour.matrix, 9u);
    EXPECT_FALSE(hdr->colour.fullRange);
    const uint32_t x[] = {13250, 7500, 34000}, y[] = {34500, 3000, 16000};
    ASSERT_TRUE(hdr->masteringDisplay.present);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(hdr->masteringDisplay.primariesX[c], x[c]);
        EXPECT_EQ(hdr->masteringDisplay.primariesY[c], y[c]);
    }
    EXPECT_EQ(hdr->masteringDisplay.whitePointX, 15635u);
    EXPECT_EQ(hdr->masteringDisplay.whitePointY, 16450u);
    EXPECT_EQ(hdr->masteringDisplay.maxLuminance, 10000000u);
    EXPECT_EQ(hdr->masteringDisplay.minLuminance, 1u);
    EXPECT_EQ(hdr->contentLight.maxContentLightLevel, 1000u);
    EXPECT_EQ(hdr->contentLight.maxPicAverageLightLevel, 400u);
    ParserPtr pasp = NewParser();
    ASSERT_EQ(pasp->SetInputRules(static_cast<uint32_t>(RuleSet::Iso)), 0u);
    ASSERT_EQ(Feed(*pasp, FeedMode::kFile, LoadFixture("codecs/pasp")), 0u);
    // ffprobe: sample_aspect_ratio 4:3.
    EXPECT_EQ(pasp->GetTrackFormat(1)->pixelAspect.hSpacing, 4u);
    EXPECT_EQ(pasp->GetTrackFormat(1)->pixelAspect.vSpacing, 3u);
}

// Strict rules know avc1 and mp4a only: every other entry leaves its stsd without one.
TEST(CodecFixtures, OtherEntriesAreRefusedUnderStrictRules) {
    for (size_t i = 0; i < kCodecFixtureCount; ++i) {
        const Fixture& fixture = LoadFixture(kCodecFixtures[i]);
        const bool strictEntries =
            std::all_of(fixture.codecs.begin(), fixture.codecs.end(), [](const RefCodec& c) {
                return c.codec.compare(0, 5, "avc1.") == 0 || c.codec.compare(0, 5, "mp4a.") == 0;
            });
        if (strictEntries || fixture.name == "codecs/two_entries") continue;
        ParserPtr parser = NewParser();
        EXPECT_EQ(Feed(*parser, FeedMode::kFile, fixture), ParserError(MP4_ERR_MISSING_MANDATORY_ATOM))
            << fixture.name;
    }
}

TEST(RefusedFixtures, FailWithTheirCode) {
    const struct {
        const char* fixture;
        uint16_t code;
    } cases[] = {
        {"refused_progressive", vexo::mp4parser::MP4_ERR_NEED_MORE_DATA},
        {"refused_no_default_base_moof", vexo::mp4parser::MP4_ERR_INCORRECT_ATOM_STRUCTURE},
        {"refused_separate_moof", vexo::mp4parser::MP4_ERR_INVALID_PARAMETERS},
    };
    for (const auto& c : cases) {
        const Fixture& fixture = LoadFixture(c.fixture);
        for (FeedMode mode : kAllFeedModes) {
            ParserPtr parser = NewParser();
            // The table holds bare codes, and ParserError turns each into the value that a feed
            // returns.
            EXPECT_EQ(Feed(*parser, mode, fixture), ParserError(c.code))
                << c.fixture << " " << FeedModeName(mode);
        }
    }
}

}  // namespace
}  // namespace conformance
