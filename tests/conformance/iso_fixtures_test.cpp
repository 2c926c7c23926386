// Fragmented files as real muxers write them, against the demuxer's reference, in every feed mode:
// indexed under iso rules, refused with their code under strict rules.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "fixtures.h"
#include "reference_checks.h"

using namespace vexo::mp4parser;

namespace conformance {
namespace {

class IsoFixtureTest : public testing::TestWithParam<std::tuple<const char*, FeedMode>> {
  protected:
    void SetUp() override { fixture = &LoadFixture(std::get<0>(GetParam())); }
    FeedMode Mode() const { return std::get<1>(GetParam()); }

    const Fixture* fixture = nullptr;
};

TEST_P(IsoFixtureTest, IndexMatchesDemuxerUnderIsoRules) {
    ParserPtr parser = NewParser(static_cast<uint32_t>(RuleSet::Iso));
    ASSERT_EQ(Feed(*parser, Mode(), *fixture), 0u);
    ExpectIndexMatchesReference(*parser, *fixture, fixture->bytes.size());
    EXPECT_EQ(parser->GetIncompleteTailSize(), 0u);
}

// What stops each file under strict rules first (0: nothing does).
uint16_t StrictRefusal(const std::string& name) {
    const struct {
        const char* fixture;
        uint16_t code;
    } refusals[] = {
        // tfhd without default-base-is-moof.
        {"iso/empty_moov", MP4_ERR_INCORRECT_ATOM_STRUCTURE},
        {"iso/omit_tfhd_offset", MP4_ERR_INCORRECT_ATOM_STRUCTURE},
        {"iso/ismv", MP4_ERR_INCORRECT_ATOM_STRUCTURE},
        {"iso/gstreamer_mp4mux", MP4_ERR_INCORRECT_ATOM_STRUCTURE},
        {"iso/gstreamer_ismlmux", MP4_ERR_INCORRECT_ATOM_STRUCTURE},
        {"iso/cmaf", MP4_ERR_TRUN_VERSION_UNSUPPORTED},
        {"iso/negative_cts", MP4_ERR_TRUN_VERSION_UNSUPPORTED},
        // trun without sample-size-present.
        {"iso/frag_every_frame", MP4_ERR_INCORRECT_ATOM_STRUCTURE},
        // A moof without a traf for one of the tracks.
        {"iso/separate_moof", MP4_ERR_INVALID_PARAMETERS},
        {"iso/audio_shorter", MP4_ERR_INVALID_PARAMETERS},
        // Accepted by both: default-base-is-moof and sample sizes in every trun; strict rules only
        // report the segment boxes. frag_interleave is complete under strict rules since every trun
        // of a traf is indexed.
        {"iso/dash", 0},
        {"iso/hls", 0},
        {"iso/frag_interleave", 0},
    };
    for (const auto& r : refusals) {
        if (name == r.fixture) return r.code;
    }
    ADD_FAILURE() << "no strict result for " << name;
    return 0;
}

TEST_P(IsoFixtureTest, StrictRulesKeepTheirCode) {
    ParserPtr parser = NewParser(static_cast<uint32_t>(RuleSet::Strict));
    const uint16_t code = StrictRefusal(fixture->name);
    const ErrorCode err = Feed(*parser, Mode(), *fixture);
    EXPECT_EQ(err, code == 0 ? 0u : ParserError(code)) << std::hex << err;
    if (code == 0) ExpectIndexMatchesReference(*parser, *fixture, fixture->bytes.size());
}

std::string CaseName(const testing::TestParamInfo<IsoFixtureTest::ParamType>& info) {
    return std::string(std::get<0>(info.param) + 4) + "_" + FeedModeName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(IsoFixtures, IsoFixtureTest,
                         testing::Combine(testing::ValuesIn(kIsoFixtures, kIsoFixtures + kIsoFixtureCount),
                                          testing::ValuesIn(kAllFeedModes)),
                         CaseName);

}  // namespace
}  // namespace conformance
