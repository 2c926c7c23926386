// Real files against the demuxer's reference, in every feed mode.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures.h"
#include "reference_checks.h"

using namespace vexo::mp4parser;

namespace conformance {
namespace {

class AcceptedFixtureTest : public testing::TestWithParam<std::tuple<const char*, FeedMode>> {
  protected:
    void SetUp() override {
        fixture = &LoadFixture(std::get<0>(GetParam()));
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
        const uint64_t bodySkip = video ? 0 : 4;
        const std::vector<uint8_t>& bytes = fixture->bytes;
        auto found = std::search(bytes.begin(), bytes.end(), fourcc, fourcc + 4);
        ASSERT_NE(found, bytes.end());
        const uint64_t start = (found - bytes.begin()) - 4;
        const uint64_t size = (uint64_t(bytes[start]) << 24) | (bytes[start + 1] << 16) |
                              (bytes[start + 2] << 8) | bytes[start + 3];
        const std::vector<uint8_t> want(bytes.begin() + start + 8 + bodySkip, bytes.begin() + start + size);
        const track_t* track = parser->GetTrack(stream.trackId);
        ASSERT_NE(track, nullptr);
        ASSERT_EQ(track->codecDataLength, want.size());
        EXPECT_EQ(std::vector<uint8_t>(track->codecData, track->codecData + track->codecDataLength), want);
        EXPECT_EQ(track->codecData[0], video ? 0x01 : 0x03);
    }
}

TEST_P(AcceptedFixtureTest, GetDataReturnsTheFrameBytes) {
    std::vector<uint8_t> buffer(parser->GetMaxFrameSize());
    for (const frame_t* f : parser->GetAllFrames()) {
        ErrorCode err = 0;
        const uint8_t* data = parser->GetData(buffer.data(), f->data.offset, f->data.size, err);
        ASSERT_NE(data, nullptr) << "frame at " << f->data.offset << " err " << std::hex << err;
        EXPECT_EQ(std::memcmp(data, fixture->bytes.data() + f->data.offset, f->data.size), 0)
            << "frame at " << f->data.offset;
    }
}

std::string CaseName(const testing::TestParamInfo<AcceptedFixtureTest::ParamType>& info) {
    return std::string(std::get<0>(info.param)) + "_" + FeedModeName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AcceptedFixtureTest,
                         testing::Combine(testing::ValuesIn(kAcceptedFixtures,
                                                            kAcceptedFixtures + kAcceptedFixtureCount),
                                          testing::ValuesIn(kAllFeedModes)),
                         CaseName);

TEST(FeedModes, GiveIdenticalIndexes) {
    for (size_t i = 0; i < kAcceptedFixtureCount; ++i) {
        const Fixture& fixture = LoadFixture(kAcceptedFixtures[i]);
        ParserPtr byPath = NewParser();
        ASSERT_EQ(Feed(*byPath, FeedMode::kFile, fixture), 0u) << fixture.name;
        const std::string want = DumpIndex(*byPath);
        for (FeedMode mode : {FeedMode::kCompleteData, FeedMode::kChunks}) {
            ParserPtr parser = NewParser();
            ASSERT_EQ(Feed(*parser, mode, fixture), 0u) << fixture.name << " " << FeedModeName(mode);
            EXPECT_EQ(DumpIndex(*parser), want) << fixture.name << " " << FeedModeName(mode);
        }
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
            EXPECT_EQ(Feed(*parser, mode, fixture), ParserError(c.code))
                << c.fixture << " " << FeedModeName(mode);
        }
    }
}

}  // namespace
}  // namespace conformance
