/*
 * Replaces the global operator new and delete with malloc-based versions that keep a running sum
 * of live bytes. The operators forward to a few helpers, which add a block's size on allocation
 * and subtract it on release while counting is on. A caller switches counting on, reads the sum
 * before and after the work, and takes the difference.
 */
#include "heapcounter.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace {

// Single-threaded benchmarks: a plain counter keeps the hook cheap.
int64_t g_liveBytes = 0;
// A block allocated while this is off but freed while it is on is still subtracted, so the sum can
// fall below zero and only differences mean anything.
bool g_counting = false;

void* CountedAlloc(std::size_t size) {
    // operator new must return a non-null pointer even for size 0, whereas malloc(0) may return
    // null, so 0 becomes 1.
    void* p = malloc(size ? size : 1);
    if (p && g_counting) g_liveBytes += static_cast<int64_t>(malloc_usable_size(p));
    return p;
}

void* CountedAllocOrThrow(std::size_t size) {
    void* p = CountedAlloc(size);
    if (!p) throw std::bad_alloc();
    return p;
}

// Aligned blocks (the frame records on huge pages) count as any other.
void* CountedAlignedAlloc(std::size_t size, std::align_val_t alignment) {
    void* p = nullptr;
    // posix_memalign reports failure through its return value, and its blocks are released with
    // plain free, so CountedFree serves them too.
    if (posix_memalign(&p, static_cast<std::size_t>(alignment), size ? size : 1) != 0) throw std::bad_alloc();
    if (g_counting) g_liveBytes += static_cast<int64_t>(malloc_usable_size(p));
    return p;
}

void CountedFree(void* p) {
    if (!p) return;
    // The size has to be read before free, while the block is still valid.
    if (g_counting) g_liveBytes -= static_cast<int64_t>(malloc_usable_size(p));
    free(p);
}

}  // namespace

namespace vexo {
namespace bench {

void SetHeapCounting(bool on) {
    // Switching does not reset the sum.
    g_counting = on;
}

int64_t LiveHeapBytes() {
    return g_liveBytes;
}

}  // namespace bench
}  // namespace vexo

void* operator new(std::size_t size) {
    return CountedAllocOrThrow(size);
}
void* operator new[](std::size_t size) {
    return CountedAllocOrThrow(size);
}
// The nothrow forms pass malloc's null on to the caller instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return CountedAlloc(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return CountedAlloc(size);
}
void operator delete(void* p) noexcept {
    CountedFree(p);
}
void operator delete[](void* p) noexcept {
    CountedFree(p);
}
// The size argument is ignored because CountedFree asks the allocator, matching what was added.
void operator delete(void* p, std::size_t) noexcept {
    CountedFree(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    CountedFree(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    CountedFree(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    CountedFree(p);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return CountedAlignedAlloc(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return CountedAlignedAlloc(size, alignment);
}
void operator delete(void* p, std::align_val_t) noexcept {
    CountedFree(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    CountedFree(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    CountedFree(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    CountedFree(p);
}
