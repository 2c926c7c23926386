#pragma once
// Real files from tests/data with the demuxer's reference beside them, and the ways to feed them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mp4parser.h"
#include "parserfeeds.h"

namespace conformance {

// One line of NAME.frames.tsv.
struct RefFrame {
    uint32_t stream = 0;
    uint32_t trackId = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    int64_t dts = 0;
    int64_t cts = 0;
    int64_t duration = 0;
    bool key = false;
};

// One line of NAME.streams.tsv.
struct RefStream {
    uint32_t stream = 0;
    uint32_t trackId = 0;
    std::string type;  // "video", "audio" or "subtitle"
    std::string codec;
    int64_t timescale = 0;
    // From the newer columns; 0 where the file has none or ffprobe states none.
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    std::string entryCodec;  // mp4box.js's codec string of the track, from NAME.codecs.tsv when there is one
};

// One line of NAME.codecs.tsv: mp4box.js's view of a track's sample entry.
struct RefCodec {
    uint32_t trackId = 0;
    std::string codec;           // mp4box.js's codec string
    std::string originalFormat;  // for a protected entry, else "-"
    std::string scheme;          // for a protected entry, else "-"
    std::string originalCodec;   // the original entry's codec string, else "-"
};

// A top-level atom header as a plain walk over the file finds it.
struct TopAtom {
    std::string type;
    uint64_t start = 0;
    uint64_t size = 0;
    uint64_t End() const { return start + size; }
};

// A moof and the mdat that follows it.
struct Fragment {
    TopAtom moof;
    TopAtom mdat;
};

struct Fixture {
    std::string name;
    std::string path;
    std::vector<uint8_t> bytes;
    std::vector<RefFrame> frames;  // file order, as ffprobe lists them
    std::vector<RefStream> streams;
    std::vector<RefCodec> codecs;  // empty without NAME.codecs.tsv
    std::vector<TopAtom> topLevel;
    std::vector<Fragment> fragments;
    const TopAtom* moov = nullptr;

    // The track's reference frames in decode order.
    std::vector<RefFrame> TrackFrames(uint32_t trackId) const;
    const RefStream* Stream(uint32_t trackId) const;
    // How many fragments, and how far the top-level atoms, lie complete in the first `length` bytes.
    size_t CompleteFragments(uint64_t length) const;
    uint64_t CompleteExtent(uint64_t length) const;
    // What an index under iso rules covers of the first `length` bytes: up to the first fragment
    // whose moof is complete and whose mdat is not, else CompleteExtent.
    uint64_t IsoExtent(uint64_t length) const;
    // The first top-level mdat, or null.
    const TopAtom* FirstMdat() const;
    // The fragment whose mdat holds the byte at `offset`, or -1 (also for the moov's own samples).
    int FragmentOf(uint64_t offset) const;
};

// Loads tests/data/NAME.mp4 with its references (NAME may name a subfolder: "iso/cmaf"); fails
// the calling test when a file is missing.
const Fixture& LoadFixture(const std::string& name);

extern const char* const kAcceptedFixtures[];
extern const size_t kAcceptedFixtureCount;
// Files of tests/data/iso, the ways real muxers write fragments: accepted under iso rules only.
extern const char* const kIsoFixtures[];
extern const size_t kIsoFixtureCount;
// Files whose samples the moov's sample tables list (tests/data/progressive), indexed under iso rules.
extern const char* const kProgressiveFixtures[];
extern const size_t kProgressiveFixtureCount;
// One file per sample entry (tests/data/codecs), indexed under iso rules.
extern const char* const kCodecFixtures[];
extern const size_t kCodecFixtureCount;

using testsupport::DumpIndex;
using testsupport::FeedChunks;
using testsupport::FeedMode;
using testsupport::FeedModeName;
using testsupport::NewParser;
using testsupport::ParserPtr;
inline constexpr const auto& kAllFeedModes = testsupport::kFeedModes;

// Both rule sets, for the properties that hold under each.
constexpr uint32_t kRuleSets[] = {static_cast<uint32_t>(vexo::mp4parser::RuleSet::Strict),
                                  static_cast<uint32_t>(vexo::mp4parser::RuleSet::Iso)};
// A new parser with the given rules.
ParserPtr NewParser(uint32_t rules);

// Feeds the whole fixture; chunked feeding uses `chunkSize`-byte chunks.
inline ErrorCode Feed(vexo::mp4parser::MP4Parser& parser, FeedMode mode, const Fixture& fixture,
                      size_t chunkSize = 4096) {
    return testsupport::FeedWhole(parser, mode, fixture.path, fixture.bytes, chunkSize);
}

}  // namespace conformance
