// A destroyed parser leaves its large blocks (frame block, chunk buffer) in the process-wide
// cache, and the next parser of the same input takes them instead of mapping fresh ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/blockcache.h"
#include "mp4synth.h"
#include "parserfeeds.h"

using namespace vexo::mp4parser;
namespace blockcache = vexo::blockcache;

namespace {

// Fifteen minutes of small samples: a frame block of several huge pages, and an input larger than it.
std::vector<uint8_t> Synthetic(vexo::synth::SynthSummary& summary) {
    vexo::synth::SynthOptions options;
    options.seconds = 900;
    options.keyframeBytes = 800;
    options.deltaFrameBytes = 120;
    options.audioFrameBytes = 60;
    return vexo::synth::BuildFragmentedFile(options, &summary);
}

struct ModeCase {
    const char* name;
    bool chunked;
    size_t blocks;  // kept once the parser is destroyed
};

TEST(KeptBlocks, TheNextParserOfTheSameInputTakesWhatTheLastOneLeft) {
    vexo::synth::SynthSummary summary;
    const std::vector<uint8_t> bytes = Synthetic(summary);
    // The frame arena lays blocks of 4 MiB and more on huge pages, through the cache.
    ASSERT_GE(summary.Frames() * sizeof(frame_t), 2 * kHugePageSize);
    // The chunk buffer takes the largest kept block: it must be the buffer's, not the frame block.
    ASSERT_GT(bytes.size(), RoundUpToHugePage(summary.Frames() * sizeof(frame_t)));
    std::vector<size_t> chunks(bytes.size() / 65536, 65536);
    chunks.push_back(bytes.size() % 65536);

    auto feed = [&](MP4Parser& parser, bool chunked) {
        return chunked ? testsupport::FeedChunks(parser, bytes.data(), chunks)
                       : parser.FeedCompleteData(bytes.data(), bytes.size());
    };
    const ModeCase cases[] = {{"chunks", true, 2}, {"complete data", false, 1}};
    for (const ModeCase& c : cases) {
        blockcache::FreeKept();
        std::string first;
        {
            testsupport::ParserPtr parser = testsupport::NewParser();
            ASSERT_EQ(feed(*parser, c.chunked), 0u) << c.name;
            first = testsupport::DumpIndex(*parser);
        }
        ASSERT_EQ(blockcache::KeptBlocks(), c.blocks) << c.name;
        const uint64_t kept = blockcache::KeptBytes();
        EXPECT_GE(kept, summary.Frames() * sizeof(frame_t) + (c.chunked ? bytes.size() : 0)) << c.name;
        {
            testsupport::ParserPtr parser = testsupport::NewParser();
            ASSERT_EQ(feed(*parser, c.chunked), 0u) << c.name;
            EXPECT_EQ(blockcache::KeptBlocks(), 0u) << c.name << ": every kept block taken";
            // The blocks held the first parser's bytes: the index must not depend on them.
            EXPECT_EQ(testsupport::DumpIndex(*parser), first) << c.name;
        }
        EXPECT_EQ(blockcache::KeptBlocks(), c.blocks) << c.name;
        EXPECT_EQ(blockcache::KeptBytes(), kept) << c.name << ": the same blocks back, none fresh";
    }
    blockcache::FreeKept();
}

}  // namespace
