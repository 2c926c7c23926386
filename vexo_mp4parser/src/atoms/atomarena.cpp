#include "atomarena.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace vexo {
namespace mp4parser {

namespace {

// Each allocation is preceded by one word: where it came from, or for a counted block the block's
// address with the low bit set (blocks are 16-byte aligned, the two tags even). Atoms and the
// arrays carved for them need no more than 8-byte alignment, and a fragment's atoms are many and
// small: a second word would cost each as much as a field.
constexpr size_t kTagBytes = 8;
constexpr uint64_t kHeapTag = 0x6865617061746f00ULL;
constexpr uint64_t kArenaTag = 0x6172656e61746f00ULL;
constexpr uint64_t kCountedBit = 1;

thread_local AtomArena* currentArena = nullptr;

static_assert(kTagBytes % kAtomAlignment == 0, "the tag keeps the alignment");

size_t RoundUp(size_t n) {
    return (n + kAtomAlignment - 1) & ~(kAtomAlignment - 1);
}

}  // namespace

// At the start of each counted block, padded to the tag alignment.
struct alignas(16) AtomArena::counted_block_t {
    size_t live = 0;       // allocations carved from it and not freed
    bool retired = false;  // no longer current: freed by the last free
};

AtomArena::AtomArena(Blocks blocks) : mode_(blocks) {}

AtomArena::~AtomArena() {
    for (void* block : blocks_) {
        ::operator delete(block);
    }
    for (const keptmemory::block_t& block : mapped_) {
        keptmemory::Discard(block);
    }
    // Counted blocks still holding atoms go with their last one.
    RetireCurrent();
}

void* AtomArena::Allocate(size_t size) {
    if (size > SIZE_MAX - 2 * kBlockBytes) throw std::bad_alloc();
    if (mode_ == Blocks::FreedWhenEmpty) {
        return AllocateCounted(size);
    }
    size = RoundUp(size) + kTagBytes;
    char* p = nullptr;
    if (static_cast<size_t>(end_ - next_) < size) {
        // A large request gets a block of its own; the current block stays open for small ones.
        // A reserved arena that outgrew its guess goes on in mappings as large.
        const size_t bytes = std::max(size, kBlockBytes);
        if (bytes > kBlockBytes || mapped_.empty() || !MapBlock(mapped_.back().length)) {
            char* block = static_cast<char*>(::operator new(bytes));
            blocks_.push_back(block);
            if (bytes > kBlockBytes) {
                p = block;
            } else {
                next_ = block;
                end_ = block + bytes;
            }
        }
    }
    if (p == nullptr) {
        p = next_;
        next_ += size;
    }
    *reinterpret_cast<uint64_t*>(p) = kArenaTag;
    return p + kTagBytes;
}

void AtomArena::Reserve(uint64_t bytes) {
    if (mode_ != Blocks::FreedWithArena || bytes <= kBlockBytes || bytes > SIZE_MAX / 2) return;
    if (static_cast<uint64_t>(end_ - next_) >= bytes) return;
    MapBlock(bytes);  // failing, the blocks of the heap, as without a reserve
}

bool AtomArena::MapBlock(uint64_t bytes) {
    const keptmemory::block_t block = keptmemory::Allocate(bytes);
    if (block.start == nullptr) return false;
    mapped_.push_back(block);
    next_ = static_cast<char*>(block.start);
    end_ = next_ + block.length;
    return true;
}

void* AtomArena::AllocateCounted(size_t size) {
    size = RoundUp(size) + kTagBytes;
    if (current_ == nullptr || static_cast<size_t>(end_ - next_) < size) {
        RetireCurrent();
        const size_t bytes = std::max(size + sizeof(counted_block_t), kCountedBlockBytes);
        char* block = static_cast<char*>(::operator new(bytes));
        current_ = new (block) counted_block_t();
        next_ = block + sizeof(counted_block_t);
        end_ = block + bytes;
    }
    char* p = next_;
    next_ += size;
    ++current_->live;
    *reinterpret_cast<uint64_t*>(p) = reinterpret_cast<uintptr_t>(current_) | kCountedBit;
    return p + kTagBytes;
}

void AtomArena::RetireCurrent() {
    if (current_ == nullptr) return;
    if (current_->live == 0) {
        ::operator delete(current_);
    } else {
        current_->retired = true;
    }
    current_ = nullptr;
    next_ = nullptr;
    end_ = nullptr;
}

AtomArenaScope::AtomArenaScope(AtomArena* arena) : previous_(currentArena) {
    currentArena = arena;
}

AtomArenaScope::~AtomArenaScope() {
    currentArena = previous_;
}

void* AllocateAtomMemory(size_t size) {
    AtomArena* arena = currentArena;
    if (arena != nullptr) return arena->Allocate(size);
    if (size > SIZE_MAX - kTagBytes) throw std::bad_alloc();
    char* p = static_cast<char*>(::operator new(size + kTagBytes));
    *reinterpret_cast<uint64_t*>(p) = kHeapTag;
    return p + kTagBytes;
}

void FreeAtomMemory(void* p) {
    if (p == nullptr) return;
    char* start = static_cast<char*>(p) - kTagBytes;
    const uint64_t tag = *reinterpret_cast<const uint64_t*>(start);
    if (tag == kHeapTag) {
        ::operator delete(start);
    } else if ((tag & kCountedBit) != 0) {
        auto* block =
            reinterpret_cast<AtomArena::counted_block_t*>(static_cast<uintptr_t>(tag & ~kCountedBit));
        if (--block->live == 0 && block->retired) ::operator delete(block);
    }
}

}  // namespace mp4parser
}  // namespace vexo
