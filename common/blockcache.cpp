#include "blockcache.h"

#include <sys/mman.h>

#include <mutex>

namespace vexo {
namespace blockcache {

namespace {

// Oldest first: a block given back later is more likely to fit what comes next.
struct cache_t {
    std::mutex lock;
    block_t kept[kMaxKeptBlocks];
    size_t count = 0;
    uint64_t bytes = 0;

    block_t Remove(size_t at) {
        const block_t block = kept[at];
        for (size_t i = at + 1; i < count; ++i) kept[i - 1] = kept[i];
        --count;
        bytes -= block.length;
        return block;
    }
};

// Never destroyed: parsers may still be freed while static objects are torn down at exit.
cache_t& Cache() {
    static cache_t* cache = new cache_t;
    return *cache;
}

void Unmap(const block_t& block) {
    if (block.start != nullptr) munmap(block.start, block.length);
}

// Index of the kept block to hand out for length, or count when none fits. With a bound, the
// smallest of at most bound bytes; without, the largest.
size_t Pick(const cache_t& cache, uint64_t length, bool bounded) {
    size_t pick = cache.count;
    for (size_t i = 0; i < cache.count; ++i) {
        const uint64_t have = cache.kept[i].length;
        if (have < length || (bounded && have / 2 > length)) continue;
        if (pick == cache.count ||
            (bounded ? have < cache.kept[pick].length : have > cache.kept[pick].length)) {
            pick = i;
        }
    }
    return pick;
}

block_t TakeKept(uint64_t length, bool bounded) {
    length = RoundUpToHugePage(length);
    {
        cache_t& cache = Cache();
        std::lock_guard<std::mutex> guard(cache.lock);
        const size_t pick = Pick(cache, length, bounded);
        if (pick != cache.count) return cache.Remove(pick);
    }
    return MapBlock(length);
}

}  // namespace

block_t MapBlock(uint64_t length) {
    length = RoundUpToHugePage(length == 0 ? 1 : length);
    if (length > SIZE_MAX - kHugePageSize) return {};
    // The slack lets the start move to a huge-page boundary; what lies before and after it is unmapped.
    const uint64_t slack = kHugePageSize;
    void* p = mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return {};
    uint8_t* start = static_cast<uint8_t*>(p);
    uint8_t* aligned = reinterpret_cast<uint8_t*>(RoundUpToHugePage(reinterpret_cast<uintptr_t>(start)));
    if (aligned != start) munmap(start, aligned - start);
    const uint64_t tail = slack - (aligned - start);
    if (tail != 0) munmap(aligned + length, tail);
    AdviseHugePages(aligned, length);
    return {aligned, length};
}

block_t Take(uint64_t length) {
    return TakeKept(length, true);
}

block_t TakeLargest(uint64_t length) {
    return TakeKept(length, false);
}

void Give(block_t block) {
    if (block.start == nullptr) return;
    if (block.length > kMaxKeptBytes) {
        Unmap(block);
        return;
    }
    ForgetPages(block.start, block.length);
    block_t dropped[kMaxKeptBlocks];
    size_t droppedCount = 0;
    {
        cache_t& cache = Cache();
        std::lock_guard<std::mutex> guard(cache.lock);
        while (cache.count != 0 &&
               (cache.count == kMaxKeptBlocks || cache.bytes + block.length > kMaxKeptBytes)) {
            dropped[droppedCount++] = cache.Remove(0);
        }
        cache.kept[cache.count++] = block;
        cache.bytes += block.length;
    }
    // Unmapping takes the kernel's mapping lock; no need to hold the cache's meanwhile.
    for (size_t i = 0; i < droppedCount; ++i) Unmap(dropped[i]);
}

uint64_t KeptBytes() {
    cache_t& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.lock);
    return cache.bytes;
}

size_t KeptBlocks() {
    cache_t& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.lock);
    return cache.count;
}

void FreeKept() {
    block_t dropped[kMaxKeptBlocks];
    size_t droppedCount = 0;
    {
        cache_t& cache = Cache();
        std::lock_guard<std::mutex> guard(cache.lock);
        while (cache.count != 0) dropped[droppedCount++] = cache.Remove(0);
    }
    for (size_t i = 0; i < droppedCount; ++i) Unmap(dropped[i]);
}

}  // namespace blockcache
}  // namespace vexo
