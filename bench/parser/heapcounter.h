#pragma once
// Live heap bytes of the process, counted by the bench binary's global operator new
// and delete (usable size of each block, so allocator rounding counts too).
#include <cstdint>

namespace vexo {
namespace bench {

int64_t LiveHeapBytes();

}  // namespace bench
}  // namespace vexo
