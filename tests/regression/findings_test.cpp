// Inputs on which a fuzz campaign of its own (a box-tree generator, differential feed modes, live
// chunking with updates and releases) saw the parser answer other than it promises, each replayed
// through every feed it applies to, with the answer it must give.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "atoms/sampletableindex.h"
#include "inputrules.h"
#include "mp4parser.h"
#include "parserfeeds.h"
#include "parsertestsupport.h"

namespace {

using vexo::mp4parser::MP4Parser;
using vexo::mp4parser::ParserError;
using vexo::mp4parser::RuleSet;

constexpr ErrorCode kBadSize = ParserError(vexo::mp4parser::MP4_ERR_INCORRECT_ATOM_SIZE);
constexpr ErrorCode kBadStructure = ParserError(vexo::mp4parser::MP4_ERR_INCORRECT_ATOM_STRUCTURE);
constexpr ErrorCode kMissing = ParserError(vexo::mp4parser::MP4_ERR_MISSING_MANDATORY_ATOM);
constexpr ErrorCode kInvalidParameters = ParserError(vexo::mp4parser::MP4_ERR_INVALID_PARAMETERS);
constexpr RuleSet kBothRules[] = {RuleSet::Strict, RuleSet::Iso};

std::string Hex(ErrorCode code) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08x", code);
    return text;
}

struct Input {
    std::string path;
    std::vector<uint8_t> bytes;
};

Input Finding(const std::string& name) {
    Input input;
    input.path = std::string(VEXO_SOURCE_DIR) + "/fuzz/regressions/" + name;
    std::ifstream in(input.path, std::ios::binary);
    input.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    EXPECT_FALSE(input.bytes.empty()) << input.path;
    return input;
}

testsupport::ParserPtr ParserFor(RuleSet rules) {
    testsupport::ParserPtr parser = testsupport::NewParser();
    EXPECT_EQ(parser->SetInputRules(static_cast<uint32_t>(rules)), 0u);
    return parser;
}

// The whole input through one feed: a file, one block, or chunks and FeedDataEnd.
struct WholeFeed {
    testsupport::FeedMode mode;
    uint64_t chunkSize;
};
constexpr WholeFeed kWholeFeeds[] = {{testsupport::FeedMode::kFile, 0},
                                     {testsupport::FeedMode::kCompleteData, 0},
                                     {testsupport::FeedMode::kChunks, 13},
                                     {testsupport::FeedMode::kChunks, 4096}};

std::string FeedName(const WholeFeed& feed, RuleSet rules) {
    return std::string(testsupport::FeedModeName(feed.mode)) + " " + std::to_string(feed.chunkSize) +
           (rules == RuleSet::Iso ? " iso" : " strict");
}

ErrorCode FeedWhole(MP4Parser& parser, const WholeFeed& feed, const Input& input) {
    return testsupport::FeedWhole(parser, feed.mode, input.path, input.bytes, feed.chunkSize);
}

// Live input: the chunks that end at each of `ends` in turn, FeedDataUpdate after each.
std::vector<ErrorCode> FeedLive(MP4Parser& parser, const std::vector<uint8_t>& bytes,
                                const std::vector<size_t>& ends) {
    std::vector<ErrorCode> codes;
    parser.FeedDataBegin();
    size_t fed = 0;
    for (size_t end : ends) {
        EXPECT_EQ(parser.FeedDataChunk(bytes.data() + fed, end - fed), 0u);
        fed = end;
        codes.push_back(parser.FeedDataUpdate());
    }
    return codes;
}

// A moov whose tables list 131,072 samples, then a fragment whose traf has a tfdt and no trun:
// built on several table threads, the index must hold the fragment as one thread holds it, and a
// later update must number its fragments on from it.
TEST(FuzzFindings, ThreadedTablesHoldTheFragment) {
    const Input input = Finding("threaded-tables-fragment-not-held.mp4");
    constexpr uint64_t kMoof = 66098;
    std::string alone;
    {
        parser_test::TableThreadsFor threads(1);
        testsupport::ParserPtr parser = ParserFor(RuleSet::Iso);
        ASSERT_EQ(parser->FeedCompleteData(input.bytes.data(), input.bytes.size()), 0u);
        alone = testsupport::DumpIndex(*parser);
    }
    parser_test::TableThreadsFor threads(3);
    for (const WholeFeed& feed : kWholeFeeds) {
        SCOPED_TRACE(FeedName(feed, RuleSet::Iso));
        const uint64_t before = vexo::mp4parser::TableBuildsAtOnce();
        testsupport::ParserPtr parser = ParserFor(RuleSet::Iso);
        ASSERT_EQ(Hex(FeedWhole(*parser, feed, input)), Hex(0));
        EXPECT_EQ(vexo::mp4parser::TableBuildsAtOnce() - before, 1u)
            << "the tables were not built on threads";
        ASSERT_EQ(parser->GetFragmentCount(), 1u);
        ASSERT_NE(parser->GetFragment(0), nullptr);
        EXPECT_EQ(parser->GetFragment(0)->start, kMoof);
        EXPECT_EQ(parser->GetFragment(0)->end, input.bytes.size());
        EXPECT_EQ(testsupport::DumpIndex(*parser), alone);
    }
    // Live: the file, then the same fragment once more.
    std::vector<uint8_t> grown = input.bytes;
    grown.insert(grown.end(), input.bytes.begin() + kMoof, input.bytes.end());
    testsupport::ParserPtr parser = ParserFor(RuleSet::Iso);
    const std::vector<ErrorCode> codes = FeedLive(*parser, grown, {input.bytes.size(), grown.size()});
    EXPECT_EQ(codes, (std::vector<ErrorCode>{0, 0}));
    ASSERT_EQ(parser->GetFragmentCount(), 2u);
    EXPECT_EQ(parser->GetLastUpdate().firstFragment, 1u);
    EXPECT_EQ(parser->GetLastUpdate().fragmentCount, 1u);
    ASSERT_NE(parser->GetFragment(1), nullptr);
    EXPECT_EQ(parser->GetFragment(0)->start, kMoof);
    EXPECT_EQ(parser->GetFragment(1)->start, input.bytes.size());
    EXPECT_EQ(parser->GetFragment(1)->end, grown.size());
}

// One traf of four truns: none; two samples; none, with a data offset that places the data after
// the two samples' (2174); 135 samples without a data offset, which follow at 2174.
TEST(FuzzFindings, EmptyRunDataOffsetPlacesTheNextRun) {
    const Input input = Finding("empty-trun-data-offset.mp4");
    for (const WholeFeed& feed : kWholeFeeds) {
        SCOPED_TRACE(FeedName(feed, RuleSet::Iso));
        testsupport::ParserPtr parser = ParserFor(RuleSet::Iso);
        ASSERT_EQ(Hex(FeedWhole(*parser, feed, input)), Hex(0));
        const vexo::mp4parser::frame_list_t& frames = parser->GetFrames(1);
        ASSERT_EQ(frames.size(), 137u);
        EXPECT_EQ(frames[0]->data.offset, 354u + 1784u);
        EXPECT_EQ(frames[1]->data.offset + frames[1]->data.size, 2174u);
        size_t following = 0;  // the fourth trun's samples, all of size 0, where the third put the data
        for (size_t i = 2; i < frames.size(); ++i) following += frames[i]->data.offset == 2174;
        EXPECT_EQ(following, 135u);
    }
    testsupport::ParserPtr live = ParserFor(RuleSet::Iso);
    EXPECT_EQ(FeedLive(*live, input.bytes, {input.bytes.size()}), std::vector<ErrorCode>{0});
    ASSERT_EQ(live->GetFrames(1).size(), 137u);
    EXPECT_EQ(live->GetFrames(1).back()->data.offset, 2174u);
    // Strict rules refuse the file as ever: its only sample entry is an avc3.
    for (const WholeFeed& feed : kWholeFeeds) {
        testsupport::ParserPtr parser = ParserFor(RuleSet::Strict);
        EXPECT_EQ(Hex(FeedWhole(*parser, feed, input)), Hex(kMissing)) << FeedName(feed, RuleSet::Strict);
    }
}

// Three complete fragments; the third moof (192 bytes) holds a child that claims 21,504 bytes.
// No further input can mend it: every feed answers the structure code, and a live stream stays
// failed with it.
TEST(FuzzFindings, MalformedBoxInACompleteFragmentIsFinal) {
    const Input input = Finding("malformed-box-after-parse.mp4");
    for (RuleSet rules : kBothRules) {
        for (const WholeFeed& feed : kWholeFeeds) {
            testsupport::ParserPtr parser = ParserFor(rules);
            EXPECT_EQ(Hex(FeedWhole(*parser, feed, input)), Hex(kBadStructure)) << FeedName(feed, rules);
        }
        SCOPED_TRACE(rules == RuleSet::Iso ? "live, iso" : "live, strict");
        testsupport::ParserPtr parser = ParserFor(rules);
        const std::vector<ErrorCode> codes = FeedLive(*parser, input.bytes, {8100, input.bytes.size()});
        EXPECT_EQ(Hex(codes[0]), Hex(0));
        EXPECT_EQ(Hex(codes[1]), Hex(kBadStructure));
        EXPECT_EQ(Hex(parser->FeedDataUpdate()), Hex(kBadStructure));
        EXPECT_EQ(parser->GetFragmentCount(), 2u);
        EXPECT_EQ(parser->GetInfo().moofs.size(), 2u);
        EXPECT_EQ(parser->GetInfo().payload.offset + parser->GetInfo().payload.size, 7976u);
        EXPECT_EQ(parser->GetIncompleteTailSize(), input.bytes.size() - 7976u);
    }
}

// Four fragments, then a fifth whose moof lacks the traf of track 1: under strict rules the update
// that reads it fails, and everything of the update before stays, the tail and the release bound
// included.
TEST(FuzzFindings, FailedUpdateKeepsTheTail) {
    const Input input = Finding("failed-update-moves-tail.mp4");
    constexpr uint64_t kIndexedEnd = 12119;
    for (const WholeFeed& feed : kWholeFeeds) {
        testsupport::ParserPtr parser = ParserFor(RuleSet::Strict);
        EXPECT_EQ(Hex(FeedWhole(*parser, feed, input)), Hex(kInvalidParameters))
            << FeedName(feed, RuleSet::Strict);
    }
    testsupport::ParserPtr parser = ParserFor(RuleSet::Strict);
    const std::vector<ErrorCode> codes = FeedLive(*parser, input.bytes, {12544, input.bytes.size()});
    EXPECT_EQ(Hex(codes[0]), Hex(0));
    EXPECT_EQ(Hex(codes[1]), Hex(kInvalidParameters));
    EXPECT_EQ(Hex(parser->FeedDataUpdate()), Hex(kInvalidParameters));
    EXPECT_EQ(parser->GetFragmentCount(), 4u);
    EXPECT_EQ(parser->GetInfo().moofs.size(), 4u);
    EXPECT_EQ(parser->GetInfo().payload.offset + parser->GetInfo().payload.size, kIndexedEnd);
    EXPECT_EQ(parser->GetIncompleteTailSize(), input.bytes.size() - kIndexedEnd);
    EXPECT_EQ(parser->GetFragment(3)->end, kIndexedEnd);
    EXPECT_EQ(Hex(parser->ReleaseDataBefore(kIndexedEnd + 1)), Hex(kInvalidParameters));
    EXPECT_EQ(Hex(parser->ReleaseDataBefore(kIndexedEnd)), Hex(0));
    // Iso rules let a moof leave out a track: the same stream indexes all five fragments.
    testsupport::ParserPtr iso = ParserFor(RuleSet::Iso);
    EXPECT_EQ(FeedLive(*iso, input.bytes, {12544, input.bytes.size()}), (std::vector<ErrorCode>{0, 0}));
    EXPECT_EQ(iso->GetFragmentCount(), 5u);
    EXPECT_EQ(iso->GetIncompleteTailSize(), 0u);
}

// A second ftyp and moov after the first fragment, then a box that claims more than the input
// holds, fed an atom at a time under iso rules: the update that reads the second moov takes it
// back again with the incomplete tail. The root then pointed at the deleted movie header, and the
// next update read it (the sanitizers show the read); now the header the index was built from is
// the root's again, and every update succeeds.
TEST(FuzzFindings, TakingBackASecondMovieHeaderKeepsTheFirst) {
    const Input input = Finding("failed-update-second-moov.mp4");
    testsupport::ParserPtr parser = ParserFor(RuleSet::Iso);
    const std::vector<ErrorCode> codes =
        FeedLive(*parser, input.bytes, {28, 1090, 1794, 2456, 2491, 2507, 2535, 3597, input.bytes.size()});
    const std::vector<ErrorCode> want = {
        ParserError(vexo::mp4parser::MP4_ERR_NEED_MORE_DATA), 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(codes, want);
    EXPECT_EQ(parser->GetTracks().size(), 2u);
    EXPECT_EQ(parser->GetInfo().header.size, 1090u);  // the first moov's end
}

// The mvex's trex is 12 bytes, version and flags only: its fields would come from the next box's
// header. A box too small for its fields is refused, whatever the feed and the rules.
TEST(FuzzFindings, FieldsPastTheirBoxAreRefused) {
    const Input input = Finding("trex-fields-past-its-box.mp4");
    for (RuleSet rules : kBothRules) {
        for (const WholeFeed& feed : kWholeFeeds) {
            testsupport::ParserPtr parser = ParserFor(rules);
            EXPECT_EQ(Hex(FeedWhole(*parser, feed, input)), Hex(kBadSize)) << FeedName(feed, rules);
            EXPECT_TRUE(parser->GetTracks().empty()) << FeedName(feed, rules);
        }
        testsupport::ParserPtr parser = ParserFor(rules);
        EXPECT_EQ(FeedLive(*parser, input.bytes, {input.bytes.size()}), std::vector<ErrorCode>{kBadSize});
    }
}

}  // namespace
