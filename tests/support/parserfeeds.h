#pragma once
// The three ways to feed a parser a whole input, and a text form of everything an index holds,
// so that two indexes compare as two strings and a difference shows where it is.
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mp4parser.h"

namespace testsupport {

enum class FeedMode { kFile, kCompleteData, kChunks };
constexpr FeedMode kFeedModes[] = {FeedMode::kFile, FeedMode::kCompleteData, FeedMode::kChunks};
const char* FeedModeName(FeedMode mode);

using ParserPtr = std::unique_ptr<vexo::mp4parser::MP4Parser, void (*)(vexo::mp4parser::MP4Parser*)>;
ParserPtr NewParser();

// FeedDataBegin, the chunks of `sizes` in turn from data, FeedDataEnd.
ErrorCode FeedChunks(vexo::mp4parser::MP4Parser& parser, const uint8_t* data,
                     const std::vector<size_t>& sizes);

// Feeds the input at path (whose content is bytes) whole; the chunked mode uses chunkSize-byte chunks.
ErrorCode FeedWhole(vexo::mp4parser::MP4Parser& parser, FeedMode mode, const std::string& path,
                    const std::vector<uint8_t>& bytes, uint64_t chunkSize);

// Chunk lengths that add up to total, spread over several orders of magnitude, from single bytes to
// whole fragments.
std::vector<size_t> RandomChunks(std::mt19937& random, size_t total);

// Resident size of this process in bytes, 0 when it cannot be read.
uint64_t ResidentBytes();
// Threads of this process now (its entries in /proc/self/task), 0 when they cannot be read.
unsigned TasksNow();

// A top-level atom as a plain walk over the input finds it.
struct TopLevelAtom {
    std::string type;
    uint64_t start = 0;
    uint64_t end = 0;
};

// The top-level atoms of the input, up to the first that does not fit.
std::vector<TopLevelAtom> WalkTopLevel(const std::vector<uint8_t>& bytes);

// Every field of the info, the tracks with their frames, the merged order and the held fragments.
std::string DumpIndex(vexo::mp4parser::MP4Parser& parser);

// Each track's frames and the merged order as CopyFrames and CopyMergedFrames give them, a few at a
// time (which builds no frame list), and as the lists give them (which builds them): equal texts.
std::string DumpCopiedFrames(vexo::mp4parser::MP4Parser& parser);
std::string DumpListedFrames(vexo::mp4parser::MP4Parser& parser);

// What a live caller reads without asking for frames: the last update, each track's count and
// largest frame, where each held fragment lies and its frames, copied a few at a time.
std::string DumpHeld(vexo::mp4parser::MP4Parser& parser);

}  // namespace testsupport
