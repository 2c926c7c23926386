#include "atomarena.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace vexo {
namespace mp4parser {

namespace {

// Each allocation is preceded by this much, holding where it came from; it keeps the 16-byte
// alignment operator new gives.
constexpr size_t kTagBytes = 16;
constexpr uint64_t kHeapTag = 0x6865617061746f6dULL;
constexpr uint64_t kArenaTag = 0x6172656e61746f6dULL;

thread_local AtomArena* currentArena = nullptr;

size_t RoundUp(size_t n) {
    return (n + kTagBytes - 1) & ~(kTagBytes - 1);
}

}  // namespace

AtomArena::~AtomArena() {
    for (void* block : blocks_) {
        ::operator delete(block);
    }
}

void* AtomArena::Allocate(size_t size) {
    size = RoundUp(size);
    if (static_cast<size_t>(end_ - next_) < size) {
        // A large request gets a block of its own; the current block stays open for small ones.
        const size_t bytes = std::max(size, kBlockBytes);
        char* block = static_cast<char*>(::operator new(bytes));
        blocks_.push_back(block);
        if (bytes > kBlockBytes) return block;
        next_ = block;
        end_ = block + bytes;
    }
    void* p = next_;
    next_ += size;
    return p;
}

AtomArenaScope::AtomArenaScope(AtomArena* arena) : previous_(currentArena) {
    currentArena = arena;
}

AtomArenaScope::~AtomArenaScope() {
    currentArena = previous_;
}

void* AllocateAtomMemory(size_t size) {
    if (size > SIZE_MAX - kTagBytes) throw std::bad_alloc();
    AtomArena* arena = currentArena;
    char* p = static_cast<char*>(arena != nullptr ? arena->Allocate(size + kTagBytes)
                                                  : ::operator new(size + kTagBytes));
    *reinterpret_cast<uint64_t*>(p) = arena != nullptr ? kArenaTag : kHeapTag;
    return p + kTagBytes;
}

void FreeAtomMemory(void* p) {
    if (p == nullptr) return;
    char* start = static_cast<char*>(p) - kTagBytes;
    if (*reinterpret_cast<const uint64_t*>(start) == kHeapTag) ::operator delete(start);
}

}  // namespace mp4parser
}  // namespace vexo
