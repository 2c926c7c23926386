#pragma once
// Positioned reads of the bench process, counted by its own pread (which stands in for libc's),
// so a benchmark can show how many reads a feed made and how many bytes they copied.
#include <cstdint>

namespace vexo {
namespace bench {

struct ReadCounts {
    uint64_t calls = 0;
    uint64_t bytes = 0;
};

ReadCounts PreadCounts();

}  // namespace bench
}  // namespace vexo
