#pragma once
// The least a frame index can cost: one walk over moof/traf/trun into a flat array
// reserved in advance, from memory or from a file. The benchmarks compare the parser with it.
#include <cstdint>
#include <vector>

namespace vexo {
namespace bench {

struct FlatFrame {
    uint64_t offset;
    int64_t dts;
    uint32_t size;
    uint32_t cts;
    uint32_t duration;
    uint32_t flags;
    uint32_t trackId;
};

// Appends every trun sample of the input to `out` (whose capacity the caller reserves);
// false when a box does not fit its parent.
bool BuildFlatIndex(const uint8_t* data, uint64_t size, std::vector<FlatFrame>& out);

// The same walk over an open file with the least reading: one pread per top-level header and
// one per moov or moof, which is then walked in memory. Counts the preads in *preads.
bool BuildPreadIndex(int fd, std::vector<FlatFrame>& out, uint64_t* preads);

}  // namespace bench
}  // namespace vexo
