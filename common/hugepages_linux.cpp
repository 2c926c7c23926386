// Linux: transparent huge pages (advised as their sysfs modes and the free lists allow) and
// MADV_FREE (4.5), each refused harmlessly by older kernels. The base
// page is read at run time: aarch64 kernels run with 4, 16 or 64 KiB pages.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hugepages.h"

#ifndef MADV_FREE
#define MADV_FREE 8
#endif

namespace {

uintptr_t PageSize() {
    static const uintptr_t size = [] {
        const long reported = sysconf(_SC_PAGESIZE);
        return reported > 0 ? static_cast<uintptr_t>(reported) : uintptr_t{4096};
    }();
    return size;
}

// A kernel file's text, empty when it cannot be read; /proc/buddyinfo is a line per zone.
std::string ReadText(const char* path) {
    std::string text;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

struct thp_settings_t {
    thp_mode_t enabled;
    thp_mode_t defrag;
};

// Read once: an operator who changes them restarts the service.
const thp_settings_t& Settings() {
    static const thp_settings_t settings = {
        ParseThpMode(ReadText("/sys/kernel/mm/transparent_hugepage/enabled").c_str()),
        ParseThpMode(ReadText("/sys/kernel/mm/transparent_hugepage/defrag").c_str())};
    return settings;
}

// A fault in an advised range compacts (and reclaims) on the spot under these defrag modes; an
// unknown one is taken to do so too.
bool CompactsAdvisedFaults(thp_mode_t defrag) {
    return defrag != thp_mode_t::kDefer && defrag != thp_mode_t::kNever;
}

}  // namespace

thp_mode_t ParseThpMode(const char* text) {
    struct name_t {
        const char* word;
        thp_mode_t mode;
    };
    static const name_t kNames[] = {{"always", thp_mode_t::kAlways},
                                    {"madvise", thp_mode_t::kMadvise},
                                    {"never", thp_mode_t::kNever},
                                    {"defer", thp_mode_t::kDefer},
                                    {"defer+madvise", thp_mode_t::kDeferMadvise}};
    const char* open = std::strchr(text, '[');
    if (open == nullptr) return thp_mode_t::kUnknown;
    const char* close = std::strchr(open + 1, ']');
    if (close == nullptr) return thp_mode_t::kUnknown;
    const size_t length = static_cast<size_t>(close - open - 1);
    for (const name_t& name : kNames) {
        if (std::strlen(name.word) == length && std::strncmp(open + 1, name.word, length) == 0)
            return name.mode;
    }
    return thp_mode_t::kUnknown;
}

uint64_t FreeHugeBytes(const char* buddyinfo, uint64_t pageSize) {
    uint64_t total = 0;
    for (const char* line = buddyinfo; line != nullptr && *line != '\0';) {
        const char* end = std::strchr(line, '\n');
        const std::string text(line, end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line));
        line = end != nullptr ? end + 1 : nullptr;
        // "Node 0, zone   Normal   12   7 ...": the counts follow the zone's name.
        const size_t zone = text.find("zone");
        if (zone == std::string::npos) continue;
        const char* p = text.c_str() + zone + 4;
        while (*p == ' ' || *p == '\t') ++p;
        while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
        uint64_t blockBytes = pageSize;
        for (;;) {
            char* next = nullptr;
            errno = 0;
            const unsigned long long count = std::strtoull(p, &next, 10);
            if (next == p || errno != 0) break;
            p = next;
            if (blockBytes >= kHugePageSize) {
                const uint64_t bytes = count > UINT64_MAX / blockBytes ? UINT64_MAX : count * blockBytes;
                total = bytes > UINT64_MAX - total ? UINT64_MAX : total + bytes;
            }
            blockBytes = blockBytes > UINT64_MAX / 2 ? 0 : blockBytes * 2;
        }
    }
    return total;
}

bool WantsHugeAdvice(huge_use_t use, thp_mode_t enabled, thp_mode_t defrag, uint64_t freeHugeBytes,
                     uint64_t length) {
    // "always" grants huge pages unadvised, and the advice would only add compaction on the spot;
    // "never" grants none.
    if (enabled == thp_mode_t::kAlways || enabled == thp_mode_t::kNever) return false;
    if (use == huge_use_t::kRefilled || !CompactsAdvisedFaults(defrag)) return true;
    return freeHugeBytes / 2 >= length;
}

void AdviseHugePages(void* start, uint64_t length, huge_use_t use) {
    const thp_settings_t& settings = Settings();
    // Under "always" and "never" nothing is advised, so nothing is taken back either.
    if (!WantsHugeAdvice(use, settings.enabled, settings.defrag, UINT64_MAX, length)) return;
    bool advise = WantsHugeAdvice(use, settings.enabled, settings.defrag, 0, length);
    if (!advise) {  // the answer hangs on the free lists: read them now (about 7 us)
        const std::string buddyinfo = ReadText("/proc/buddyinfo");
        const uint64_t freeHuge =
            buddyinfo.empty() ? UINT64_MAX : FreeHugeBytes(buddyinfo.c_str(), PageSize());
        advise = WantsHugeAdvice(use, settings.enabled, settings.defrag, freeHuge, length);
    }
    // A range moved by mremap keeps the advice of its old mapping: withheld, it is taken back.
    madvise(start, length, advise ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
}

void AdviseUnused(void* start, uint64_t length) {
    if (madvise(start, length, MADV_FREE) != 0 && errno == EINVAL) {
        madvise(start, length, MADV_DONTNEED);
    }
}
