// Feeding a real file in chunks gives exactly the index of the whole file, wherever the chunks split.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "reference_checks.h"

using namespace vexo::mp4parser;

namespace conformance {
namespace {

using testsupport::RandomChunks;

// The smallest accepted fixture keeps the every-split test quadratic in a few kilobytes only.
const char kSmallestFixture[] = "audio_only";

std::string WholeFileIndex(const Fixture& fixture, uint32_t rules) {
    ParserPtr parser = NewParser(rules);
    EXPECT_EQ(parser->FeedCompleteData(fixture.bytes.data(), fixture.bytes.size()), 0u) << fixture.name;
    return DumpIndex(*parser);
}

// The fixtures each rule set accepts: iso rules also those of tests/data/iso.
std::vector<const char*> AcceptedUnder(uint32_t rules) {
    std::vector<const char*> names(kAcceptedFixtures, kAcceptedFixtures + kAcceptedFixtureCount);
    if (rules == static_cast<uint32_t>(RuleSet::Iso))
        names.insert(names.end(), kIsoFixtures, kIsoFixtures + kIsoFixtureCount);
    return names;
}

TEST(ChunkedFeed, EveryTwoChunkSplitGivesTheWholeFileIndex) {
    for (uint32_t rules : kRuleSets) {
        SCOPED_TRACE(testing::Message() << "rules " << rules);
        const Fixture& fixture = LoadFixture(kSmallestFixture);
        const std::string want = WholeFileIndex(fixture, rules);
        const size_t size = fixture.bytes.size();
        ParserPtr parser = NewParser(rules);
        for (size_t split = 0; split <= size; ++split) {
            ASSERT_EQ(FeedChunks(*parser, fixture.bytes.data(), {split, size - split}), 0u)
                << "split at " << split;
            ASSERT_EQ(DumpIndex(*parser), want) << "split at " << split;
        }
    }
}

TEST(ChunkedFeed, RandomChunkSizesGiveTheWholeFileIndex) {
    std::mt19937 random(20261222);
    for (uint32_t rules : kRuleSets) {
        for (const char* name : AcceptedUnder(rules)) {
            const Fixture& fixture = LoadFixture(name);
            const std::string want = WholeFileIndex(fixture, rules);
            for (int round = 0; round < 20; ++round) {
                const std::vector<size_t> sizes = RandomChunks(random, fixture.bytes.size());
                ParserPtr parser = NewParser(rules);
                ASSERT_EQ(FeedChunks(*parser, fixture.bytes.data(), sizes), 0u)
                    << fixture.name << " rules " << rules << " round " << round;
                EXPECT_EQ(DumpIndex(*parser), want) << fixture.name << " rules " << rules << " round "
                                                    << round << ", " << sizes.size() << " chunks";
            }
        }
    }
}

// Under strict rules a prefix parses when the moov and at least one fragment are complete and no
// complete moof still waits for its mdat; under iso rules a complete moov is enough, and a fragment
// whose mdat is incomplete is left out with everything after it.
bool PrefixParses(const Fixture& fixture, uint64_t length, uint32_t rules) {
    if (rules == static_cast<uint32_t>(RuleSet::Iso)) return fixture.moov->End() <= length;
    const size_t fragments = fixture.CompleteFragments(length);
    const size_t moofs =
        std::count_if(fixture.topLevel.begin(), fixture.topLevel.end(),
                      [length](const TopAtom& a) { return a.type == "moof" && a.End() <= length; });
    return fixture.moov->End() <= length && fragments > 0 && moofs == fragments;
}

// Every 997th byte, plus the cuts right after each moof and right after each moof+mdat pair.
std::set<uint64_t> CutPositions(const Fixture& fixture) {
    std::set<uint64_t> cuts;
    for (uint64_t cut = 997; cut < fixture.bytes.size(); cut += 997) cuts.insert(cut);
    for (const Fragment& f : fixture.fragments) {
        cuts.insert(f.moof.End());
        cuts.insert(f.mdat.End());
    }
    return cuts;
}

void ExpectCutThenRest(const Fixture& fixture, uint64_t cut, const std::string& whole, uint32_t rules) {
    SCOPED_TRACE(testing::Message() << fixture.name << " rules " << rules << " cut at " << cut);
    ParserPtr parser = NewParser(rules);
    parser->FeedDataBegin();
    ASSERT_EQ(parser->FeedDataChunk(fixture.bytes.data(), cut), 0u);
    const bool parses = PrefixParses(fixture, cut, rules);
    const ErrorCode first = parser->FeedDataEnd();
    ASSERT_EQ(first, parses ? 0u : ParserError(vexo::mp4parser::MP4_ERR_NEED_MORE_DATA));
    std::string partial;
    if (parses) {
        ExpectIndexMatchesReference(*parser, fixture, cut);
        partial = DumpIndex(*parser);
    } else {
        EXPECT_TRUE(parser->GetTracks().empty());
        EXPECT_TRUE(parser->GetAllFrames().empty());
    }
    ASSERT_EQ(parser->FeedDataChunk(fixture.bytes.data() + cut, fixture.bytes.size() - cut), 0u);
    ASSERT_EQ(parser->FeedDataEnd(), 0u);
    EXPECT_EQ(parser->GetInternalBufferSize(), fixture.bytes.size());
    // After a success the tree stands and later chunks are never parsed; after a 5 the whole file is.
    EXPECT_EQ(DumpIndex(*parser), parses ? partial : whole);
}

TEST(ChunkedFeed, CutFileFollowsTheFeedStates) {
    for (uint32_t rules : kRuleSets) {
        for (const char* name : AcceptedUnder(rules)) {
            const Fixture& fixture = LoadFixture(name);
            ASSERT_NE(fixture.moov, nullptr) << fixture.name;
            const std::string whole = WholeFileIndex(fixture, rules);
            for (uint64_t cut : CutPositions(fixture)) ExpectCutThenRest(fixture, cut, whole, rules);
        }
    }
}

}  // namespace
}  // namespace conformance
