#pragma once
// The real fixtures, the three ways to feed them, and a text form of everything an index holds,
// so that two indexes compare as two strings.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mp4parser.h"

namespace stress {

struct Fixture {
    std::string name;
    std::string path;
    std::vector<uint8_t> bytes;
};

// Every tests/data/*.mp4, accepted and refused ones alike, in name order.
const std::vector<Fixture>& Fixtures();

enum class FeedMode { kFile, kCompleteData, kChunks };
constexpr FeedMode kFeedModes[] = {FeedMode::kFile, FeedMode::kCompleteData, FeedMode::kChunks};
const char* FeedModeName(FeedMode mode);

using ParserPtr = std::unique_ptr<vexo::mp4parser::MP4Parser, void (*)(vexo::mp4parser::MP4Parser*)>;
ParserPtr NewParser();

// Feeds the whole fixture; the chunked mode appends chunkSize-byte chunks.
ErrorCode Feed(vexo::mp4parser::MP4Parser& parser, const Fixture& fixture, FeedMode mode, uint64_t chunkSize);

// The feed's result and, after a success, every field of the info, tracks and frames.
std::string DescribeIndex(vexo::mp4parser::MP4Parser& parser, ErrorCode feedResult);

// Runs every query once more and reads every frame's bytes; false when a lookup disagrees with
// the listings or a frame's bytes cannot be had.
bool QueryEverything(vexo::mp4parser::MP4Parser& parser, uint64_t* pFramesRead);

}  // namespace stress
