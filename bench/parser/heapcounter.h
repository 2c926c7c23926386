#pragma once
// Live heap bytes, counted by the bench binary's global operator new and delete (usable
// size of each block, so allocator rounding counts too) while counting is on.
#include <cstdint>

namespace vexo {
namespace bench {

// Counting costs a malloc_usable_size per call, so it is on only while measuring.
void SetHeapCounting(bool on);
int64_t LiveHeapBytes();

}  // namespace bench
}  // namespace vexo
