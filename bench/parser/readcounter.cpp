#include "readcounter.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Single-threaded benchmarks: plain counters.
vexo::bench::ReadCounts g_counts;

ssize_t CountedPread(int fd, void* buffer, size_t count, off_t offset) {
    ssize_t got = syscall(SYS_pread64, fd, buffer, count, offset);
    ++g_counts.calls;
    if (got > 0) g_counts.bytes += static_cast<uint64_t>(got);
    return got;
}

}  // namespace

namespace vexo {
namespace bench {

ReadCounts PreadCounts() {
    return g_counts;
}

}  // namespace bench
}  // namespace vexo

// The executable's definitions win over libc's for the parser libraries linked into it.
extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    return CountedPread(fd, buffer, count, offset);
}
extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
    return CountedPread(fd, buffer, count, offset);
}
