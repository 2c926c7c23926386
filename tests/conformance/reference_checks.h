#pragma once
// Compares a parser's index with a fixture's demuxer reference.
#include <cstddef>

#include "fixtures.h"

namespace conformance {

// The sample flags bit that marks a frame as not a sync sample.
constexpr uint32_t kSampleIsNonSync = 0x00010000;

// Tracks, frames, merged order and info of the complete fragments within the first `length` bytes.
void ExpectIndexMatchesReference(vexo::mp4parser::MP4Parser& parser, const Fixture& fixture, uint64_t length);

// The track type a stream's track must have: video, audio or text, or a type of its own when
// ffprobe names a codec whose sample entry the parser does not know.
uint32_t ExpectedTrackType(const RefStream& stream);

// Each track's format against ffprobe's streams (timescale, resolution, rate, channels, codec
// name) and mp4box.js's codec strings (NAME.codecs.tsv).
void ExpectFormatMatchesReferences(vexo::mp4parser::MP4Parser& parser, const Fixture& fixture);

// The reference frames of one track listed in the moov and in the first `fragmentCount` fragments,
// in decode order.
std::vector<RefFrame> ExpectedTrackFrames(const Fixture& fixture, uint32_t trackId, size_t fragmentCount);

}  // namespace conformance
