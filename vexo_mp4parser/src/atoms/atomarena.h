#pragma once
// Memory for one tree's atoms and sample arrays, carved from large blocks and freed with them.
// A tree read in one go is then released block by block rather than atom by atom, which is most of
// what closing a parser of an hour-long input costs. Atoms made outside a root's read come from
// the heap as before; each allocation notes which it is.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "common/keptmemory.h"

namespace vexo {
namespace mp4parser {

void FreeAtomMemory(void* p);

// What the arena's allocations are aligned to: enough for every atom class (the factory checks).
constexpr size_t kAtomAlignment = 8;

class AtomArena {
  public:
    // How the blocks go back: all at once with the arena (a tree read in one go), or each as soon
    // as everything carved from it is freed (the atoms updates add: a live window that deletes its
    // old fragments gives their memory back, while each update still costs no heap call per atom).
    enum class Blocks { FreedWithArena, FreedWhenEmpty };

    explicit AtomArena(Blocks blocks = Blocks::FreedWithArena);
    ~AtomArena();
    AtomArena(const AtomArena&) = delete;
    AtomArena& operator=(const AtomArena&) = delete;

    // size bytes behind a tag that tells FreeAtomMemory where they come from.
    void* Allocate(size_t size);
    // Makes room for about bytes more in one block (FreedWithArena only): a mapping of the
    // kept-memory policy, on huge pages from one on, so that a large tree's first touch costs a few
    // faults rather than one a page, discarded with the arena. Only atoms that own no heap storage
    // may lie there: a mapping is not searched for pointers by the leak checker.
    void Reserve(uint64_t bytes);

  private:
    friend void FreeAtomMemory(void* p);
    struct counted_block_t;
    void* AllocateCounted(size_t size);
    // The current counted block takes no more allocations: freed now if nothing in it lives.
    void RetireCurrent();
    // A mapping of bytes becomes the current block; false when the system has none.
    bool MapBlock(uint64_t bytes);

    static constexpr size_t kBlockBytes = 256 * 1024;
    // Smaller: a window pins at most a block beyond the atoms it holds.
    static constexpr size_t kCountedBlockBytes = 64 * 1024;
    Blocks mode_;
    std::vector<void*> blocks_;                // FreedWithArena only
    std::vector<keptmemory::block_t> mapped_;  // by Reserve
    counted_block_t* current_ = nullptr;
    char* next_ = nullptr;
    char* end_ = nullptr;
};

// While it lives, the atoms of this thread come from arena.
class AtomArenaScope {
  public:
    explicit AtomArenaScope(AtomArena* arena);
    ~AtomArenaScope();
    AtomArenaScope(const AtomArenaScope&) = delete;
    AtomArenaScope& operator=(const AtomArenaScope&) = delete;

  private:
    AtomArena* previous_;
};

// From the current arena, or the heap without one. Freeing memory of a FreedWithArena arena does
// nothing: the arena's owner (the root) frees it all once every atom is destroyed.
void* AllocateAtomMemory(size_t size);
void FreeAtomMemory(void* p);

// A standard allocator over the atom memory, for the small arrays atoms hold (their children,
// their tracks): carved beside the atoms, with no heap call of their own while a root reads.
template <typename T>
struct AtomAllocator {
    static_assert(alignof(T) <= kAtomAlignment, "atom memory is 8-byte aligned");
    using value_type = T;
    AtomAllocator() = default;
    template <typename U>
    AtomAllocator(const AtomAllocator<U>&) {}
    T* allocate(size_t count) {
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(AllocateAtomMemory(count * sizeof(T)));
    }
    void deallocate(T* p, size_t) { FreeAtomMemory(p); }
};
template <typename T, typename U>
bool operator==(const AtomAllocator<T>&, const AtomAllocator<U>&) {
    return true;
}
template <typename T, typename U>
bool operator!=(const AtomAllocator<T>&, const AtomAllocator<U>&) {
    return false;
}

}  // namespace mp4parser
}  // namespace vexo
