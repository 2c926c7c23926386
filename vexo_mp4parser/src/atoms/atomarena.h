#pragma once
// Memory for one tree's atoms and sample arrays, carved from large blocks and freed with them.
// A tree read in one go is then released block by block rather than atom by atom, which is most of
// what closing a parser of an hour-long input costs. Atoms made outside a root's read (and the
// atoms an update adds) come from the heap as before; each allocation notes which it is.
#include <cstddef>
#include <vector>

namespace vexo {
namespace mp4parser {

class AtomArena {
  public:
    AtomArena() = default;
    ~AtomArena();
    AtomArena(const AtomArena&) = delete;
    AtomArena& operator=(const AtomArena&) = delete;

    void* Allocate(size_t size);

  private:
    static constexpr size_t kBlockBytes = 256 * 1024;
    std::vector<void*> blocks_;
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

// From the current arena, or the heap without one. Freeing arena memory does nothing: the arena's
// owner (the root) frees it all once every atom is destroyed.
void* AllocateAtomMemory(size_t size);
void FreeAtomMemory(void* p);

}  // namespace mp4parser
}  // namespace vexo
