#pragma once
// What the library keeps of the memory it no longer uses: one policy for the whole process.
//
// Large storage (an index's frames and lists, sample tables, chunk buffers) is a mapping of its own,
// so it goes back to the system when freed instead of staying in the allocator's per-thread arenas.
// A freed block may instead be kept in one pool, up to a cap in bytes, for the next parser: on this
// kind of host fresh pages are what a large feed mostly pays for after an idle pause. A kept block's
// pages are advised away (the kernel takes them whenever it needs memory), so its content is
// undefined when taken again: whoever takes a block writes before reading.
//
// Only plain data belongs here (frames, lists of frame pointers, tables, input bytes): LeakSanitizer
// does not look into these mappings for pointers, so heap objects that only such storage points to
// (the atoms' own vectors, say) would read as leaks. The atom tree stays on the heap, but for the
// atoms below a large input's moofs, which own nothing there (AtomArena::Reserve).
//
// Builds with AddressSanitizer poison a block while it is kept, so a use after release is reported;
// builds with ThreadSanitizer keep nothing unless a cap is set.
#include <cstddef>
#include <cstdint>
#include <new>

namespace vexo {
namespace keptmemory {

// From this size on, storage is a mapping of its own. glibc's mmap threshold starts here too; it
// rises to the size of any mapped chunk freed, so keeping large storage away from malloc also keeps
// the allocator mapping the rest.
constexpr uint64_t kMappedBytes = 128 * 1024;

// Default cap: what one large progressive parse leaves (a two-hour file's frames, lists, tables and
// keys, ~60 MiB), so a thread indexing one after another refills pages still mapped. See
// bench/README.md for the figures.
constexpr uint64_t kDefaultCapBytes = 64ull << 20;

struct block_t {
    void* start = nullptr;
    uint64_t length = 0;
};

// The length of the storage Allocate gives for bytes: bytes below kMappedBytes; whole pages from
// there; whole huge pages from one huge page on.
uint64_t BlockLength(uint64_t bytes);

// Storage for at least bytes, its content undefined: from the heap below kMappedBytes, else a kept
// block that fits or a fresh mapping (on a huge-page boundary from one huge page on, advised to use
// huge pages where AdviseHugePages finds they cost no wait). length is BlockLength(bytes). A null
// start when the system has no memory.
block_t Allocate(uint64_t bytes);
// Hands storage from Allocate back; length may be anything from the bytes asked for to the length
// given. Mapped storage is kept while the cap leaves room, else unmapped.
void Release(block_t block);

// Hands storage from Allocate back to the system at once, never kept: for scratch that one parse
// writes and reads once and drops while the index it fed lives on (the atoms below a fragmented
// input's moofs). Kept, its pages would stay resident beside that index; a later parse gains
// nothing measurable from them (bench/README.md).
void Discard(block_t block);

// Storage for at least bytes (as Allocate) that holds the first used bytes of block, which it
// replaces: a mapped block's pages are moved into it (mremap), neither copied nor faulted in
// again. block is given back; on failure (a null start) it stays as it was.
block_t Grow(block_t block, uint64_t used, uint64_t bytes);

// A fresh mapping of BlockLength(bytes) zero pages, never a kept one: for a buffer that grows by
// remapping. Released with Release like any other.
block_t MapFresh(uint64_t bytes);

// A std::vector allocator for plain data a parser writes and drops while the pool serves others (a
// merged order): large storage is a fresh mapping handed back with Discard, neither taken from nor
// given to the pool, so that freeing it leaves glibc's mmap threshold where it was; small storage
// comes from the heap.
template <typename T>
struct MappedAllocator {
    using value_type = T;
    MappedAllocator() = default;
    template <typename U>
    MappedAllocator(const MappedAllocator<U>&) {}
    T* allocate(size_t n) {
        const uint64_t bytes = static_cast<uint64_t>(n) * sizeof(T);
        const block_t block = bytes < kMappedBytes ? block_t{::operator new(bytes), bytes} : MapFresh(bytes);
        if (block.start == nullptr) throw std::bad_alloc();
        return static_cast<T*>(block.start);
    }
    void deallocate(T* p, size_t n) { Discard({p, static_cast<uint64_t>(n) * sizeof(T)}); }
};
template <typename T, typename U>
bool operator==(const MappedAllocator<T>&, const MappedAllocator<U>&) {
    return true;
}
template <typename T, typename U>
bool operator!=(const MappedAllocator<T>&, const MappedAllocator<U>&) {
    return false;
}

// The fit rule: a kept block of have bytes serves a request of want bytes when it holds them and
// is at most twice as large (a small user does not pin a large block), in the same page size.
// What lies beyond want is unmapped when it is taken.
constexpr bool Fits(uint64_t have, uint64_t want, uint64_t hugePage) {
    return have >= want && have / 2 <= want && (have >= hugePage) == (want >= hugePage);
}

// The cap in bytes on everything kept, in every pool; 0 keeps nothing. Lowering it below what is
// kept frees everything kept at once. The default is kDefaultCapBytes (0 under ThreadSanitizer).
uint64_t Cap();
void SetCap(uint64_t bytes);
// What is kept now, in every pool.
uint64_t KeptBytes();
// Frees everything kept, in every pool.
void FreeAll();

// Hands the free pages inside the allocator's arenas back to the system (glibc's malloc_trim): a
// parser's small storage, freed, would otherwise stay resident in the arena of each thread that
// ran one. At most one trim runs at a time; a call meanwhile returns at once. FreeAll trims too.
void TrimAllocator();
// A parser's life: when the last one alive ends (the process goes idle) the allocator is trimmed.
// A trim per parser would make every thread's malloc wait behind it.
void BeginUse();
void EndUse();

// A pool of another kind of storage than blocks: it registers once and keeps what it keeps within
// the cap. Admit takes bytes from the cap (false when they do not fit: the pool then frees what it
// was about to keep); Withdraw gives them back when the pool frees or hands out what it kept.
class Pool {
  public:
    virtual ~Pool() = default;
    // Frees everything it keeps, calling Withdraw for it.
    virtual void FreeKept() = 0;
};
void Register(Pool* pool);
bool Admit(uint64_t bytes);
void Withdraw(uint64_t bytes);

// A standard allocator over Allocate and Release, for containers whose storage may grow large.
template <typename T>
struct Allocator {
    using value_type = T;
    Allocator() = default;
    template <typename U>
    Allocator(const Allocator<U>&) {}
    T* allocate(size_t count) {
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        void* start = Allocate(static_cast<uint64_t>(count) * sizeof(T)).start;
        if (start == nullptr) throw std::bad_alloc();
        return static_cast<T*>(start);
    }
    void deallocate(T* p, size_t count) { Release({p, static_cast<uint64_t>(count) * sizeof(T)}); }
};
template <typename T, typename U>
bool operator==(const Allocator<T>&, const Allocator<U>&) {
    return true;
}
template <typename T, typename U>
bool operator!=(const Allocator<T>&, const Allocator<U>&) {
    return false;
}

}  // namespace keptmemory
}  // namespace vexo
