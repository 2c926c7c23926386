#pragma once
// The resident size of this process, for the benchmarks' memory figures.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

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

// Private bytes of this process (clean and dirty pages no other process maps, huge pages included):
// what it costs the machine beyond the shared libraries and the page cache. 0 when /proc cannot be read.
inline int64_t PrivateBytes() {
    FILE* f = fopen("/proc/self/smaps_rollup", "r");
    if (f == nullptr) return 0;
    char line[256];
    int64_t kib = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        long long value = 0;
        if ((strncmp(line, "Private_Clean:", 14) == 0 || strncmp(line, "Private_Dirty:", 14) == 0) &&
            sscanf(line + 14, "%lld", &value) == 1)
            kib += value;
    }
    fclose(f);
    return kib * 1024;
}

}  // namespace bench
}  // namespace vexo
