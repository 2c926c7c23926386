#pragma once
// The real fixtures, fed in each of the three ways, and the text form of a feed's whole outcome.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mp4parser.h"
#include "parserfeeds.h"

namespace stress {

struct Fixture {
    std::string name;
    std::string path;
    std::vector<uint8_t> bytes;
};

// Every tests/data/*.mp4, accepted and refused ones alike, in name order.
const std::vector<Fixture>& Fixtures();

using testsupport::FeedMode;
using testsupport::FeedModeName;
using testsupport::NewParser;
using testsupport::ParserPtr;
inline constexpr const auto& kFeedModes = testsupport::kFeedModes;

// Feeds the whole fixture; the chunked mode appends chunkSize-byte chunks.
ErrorCode Feed(vexo::mp4parser::MP4Parser& parser, const Fixture& fixture, FeedMode mode, uint64_t chunkSize);

// The feed's result and, after a success, every field of the info, tracks and frames.
std::string DescribeIndex(vexo::mp4parser::MP4Parser& parser, ErrorCode feedResult);

// Runs every query once more and reads every frame's bytes; false when a lookup disagrees with
// the listings or a frame's bytes cannot be had.
bool QueryEverything(vexo::mp4parser::MP4Parser& parser, uint64_t* pFramesRead);

}  // namespace stress
