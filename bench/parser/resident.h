#pragma once
// The resident size of this process, for the benchmarks' memory figures.
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace vexo {
namespace bench {

// Bytes; 0 when /proc cannot be read.
inline int64_t ResidentBytes() {
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace bench
}  // namespace vexo
