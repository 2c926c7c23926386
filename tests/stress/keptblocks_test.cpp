// A destroyed parser leaves its large blocks (frame block, chunk buffer) in the process-wide
// cache, and the next parser of the same input takes them instead of mapping fresh ones.
#include <gtest/gtest.h>

#include <vector>

#include "common/blockcache.h"
#include "mp4synth.h"
#include "parserfeeds.h"

using namespace vexo::mp4parser;
namespace blockcache = vexo::blockcache;

namespace {

// Four hours of small video samples: a frame block large enough for the cache (32 MiB and more),
// and an input larger than that block.
std::vector<uint8_t> Synthetic(vexo::synth::SynthSummary& summary) {
    vexo::synth::SynthOptions options;
    options.seconds = 4 * 3600;
    options.audio = false;
    options.keyframeBytes = 96;
    options.deltaFrameBytes = 96;
    return vexo::synth::BuildFragmentedFile(options, &summary);
}

// Every field of every frame in merged order, folded into one value.
uint64_t FramesDigest(MP4Parser& parser) {
    uint64_t digest = 1469598103934665603ull;
    auto fold = [&](uint64_t value) { digest = (digest ^ value) * 1099511628211ull; };
    for (const frame_t* frame : parser.GetAllFrames()) {
        for (uint64_t value : {uint64_t{frame->trackId}, uint64_t{frame->trackType}, frame->data.offset,
                               frame->data.size, static_cast<uint64_t>(frame->dts),
                               static_cast<uint64_t>(frame->cts), static_cast<uint64_t>(frame->clockRate),
                               uint64_t{frame->flags}, static_cast<uint64_t>(frame->logicalDuration),
                               uint64_t{frame->sequenceNumber}, uint64_t{frame->sampleIndex}}) {
            fold(value);
        }
    }
    return digest;
}

struct ModeCase {
    const char* name;
    bool chunked;
    size_t blocks;  // kept once the parser is destroyed
};

TEST(KeptBlocks, TheNextParserOfTheSameInputTakesWhatTheLastOneLeft) {
    vexo::synth::SynthSummary summary;
    const std::vector<uint8_t> bytes = Synthetic(summary);
    // The frame arena takes blocks of 32 MiB and more from the cache.
    ASSERT_GE(summary.Frames() * sizeof(frame_t), 32u << 20);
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
        uint64_t first = 0;
        {
            testsupport::ParserPtr parser = testsupport::NewParser();
            ASSERT_EQ(feed(*parser, c.chunked), 0u) << c.name;
            ASSERT_EQ(parser->GetAllFrames().size(), summary.Frames()) << c.name;
            first = FramesDigest(*parser);
        }
        ASSERT_EQ(blockcache::KeptBlocks(), c.blocks) << c.name;
        const uint64_t kept = blockcache::KeptBytes();
        EXPECT_GE(kept, summary.Frames() * sizeof(frame_t) + (c.chunked ? bytes.size() : 0)) << c.name;
        {
            testsupport::ParserPtr parser = testsupport::NewParser();
            ASSERT_EQ(feed(*parser, c.chunked), 0u) << c.name;
            // The frame block is taken when the frames are first asked for.
            const uint64_t digest = FramesDigest(*parser);
            EXPECT_EQ(blockcache::KeptBlocks(), 0u) << c.name << ": every kept block taken";
            // The blocks held the first parser's bytes: the index must not depend on them.
            EXPECT_EQ(digest, first) << c.name;
        }
        EXPECT_EQ(blockcache::KeptBlocks(), c.blocks) << c.name;
        EXPECT_EQ(blockcache::KeptBytes(), kept) << c.name << ": the same blocks back, none fresh";
    }
    blockcache::FreeKept();
}

}  // namespace
