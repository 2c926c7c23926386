#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "atoms/atoms.h"
#include "common/keptmemory.h"

namespace vexo {
namespace mp4parser {
namespace {

uintptr_t Address(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators keep their own books: the heap's figures say nothing there.
constexpr bool kHeapFiguresTell = false;
#else
constexpr bool kHeapFiguresTell = true;
#endif

size_t HeapInUse() {
    return mallinfo2().uordblks;
}

// Atoms made while a scope is open lie one after another in its arena; others come from the heap,
// and every kind is destroyed the same way (the sanitizer suites check nothing leaks or is freed twice).
TEST(AtomArena, ScopedAtomsShareBlocksAndEveryAtomDeletesAlike) {
    auto arena = std::make_unique<AtomArena>();
    BaseAtom* before = new BaseAtom();
    BaseAtom* first = nullptr;
    BaseAtom* second = nullptr;
    void* large = nullptr;
    {
        AtomArenaScope scope(arena.get());
        first = new BaseAtom();
        second = new BaseAtom();
        large = AllocateAtomMemory(1 << 20);  // a block of its own
        memset(large, 0xA5, 1 << 20);
        {
            AtomArenaScope none(nullptr);
            BaseAtom* heap = new BaseAtom();
            delete heap;
        }
    }
    BaseAtom* after = new BaseAtom();
    const uintptr_t step = Address(second) - Address(first);
    EXPECT_GE(step, sizeof(BaseAtom));
    EXPECT_LE(step, sizeof(BaseAtom) + 32);
    EXPECT_EQ(Address(first) % kAtomAlignment, 0u);
    delete first;
    delete second;
    FreeAtomMemory(large);
    delete before;
    delete after;
    FreeAtomMemory(nullptr);
    arena.reset();  // the blocks go with the arena
}

// The atoms updates add: consecutive like a read's, but each block goes back to the heap once its
// atoms are deleted, also after the arena (the window of a stream deletes its oldest fragments).
TEST(AtomArena, BlocksFreedWhenEmptyGoBackOnceTheirAtomsAreDeleted) {
    auto arena = std::make_unique<AtomArena>(AtomArena::Blocks::FreedWhenEmpty);
    std::vector<BaseAtom*> atoms;
    {
        AtomArenaScope scope(arena.get());
        for (int i = 0; i < 8000; ++i) atoms.push_back(new BaseAtom());  // several blocks
    }
    const uintptr_t step = Address(atoms[1]) - Address(atoms[0]);
    EXPECT_GE(step, sizeof(BaseAtom));
    EXPECT_LE(step, sizeof(BaseAtom) + 32);
    EXPECT_EQ(Address(atoms[0]) % kAtomAlignment, 0u);
    const size_t held = HeapInUse();
    for (size_t i = 0; i + 10 < atoms.size(); ++i) delete atoms[i];
    const size_t afterOldest = HeapInUse();
    if (kHeapFiguresTell) {
        // All blocks but the last one, which the ten newest atoms still hold.
        EXPECT_GE(held - afterOldest, (atoms.size() - 2000) * sizeof(BaseAtom));
    }
    arena.reset();  // the last block stays for its atoms
    for (size_t i = atoms.size() - 10; i < atoms.size(); ++i) delete atoms[i];
    if (kHeapFiguresTell) {
        EXPECT_GE(afterOldest - HeapInUse(), 32u * 1024);
    }
}

// A reserve makes one mapping that the next allocations fill one after another, past the size of
// a heap block; it is not kept once the arena goes. Too small a reserve, or one for a counted
// arena, changes nothing.
TEST(AtomArena, AReserveIsOneMappingFilledInOrderAndNotKept) {
    const uint64_t kept = keptmemory::KeptBytes();
    auto arena = std::make_unique<AtomArena>();
    arena->Reserve(4 << 20);
    std::vector<BaseAtom*> atoms;
    {
        AtomArenaScope scope(arena.get());
        for (int i = 0; i < 40000; ++i) atoms.push_back(new BaseAtom());  // 2.5 MB, ten heap blocks
    }
    for (size_t i = 1; i < atoms.size(); ++i) {
        ASSERT_EQ(Address(atoms[i]) - Address(atoms[i - 1]), sizeof(BaseAtom) + 8) << i;
    }
    for (BaseAtom* atom : atoms) delete atom;
    arena.reset();
    EXPECT_EQ(keptmemory::KeptBytes(), kept);

    // A reserve outgrown: more mappings as large, none of the heap.
    arena = std::make_unique<AtomArena>();
    arena->Reserve(300 << 10);
    const size_t heapBefore = HeapInUse();
    {
        AtomArenaScope scope(arena.get());
        for (int i = 0; i < 40000; ++i) new BaseAtom();  // not deleted: their memory goes with the arena
    }
    if (kHeapFiguresTell) {
        EXPECT_LT(HeapInUse() - heapBefore, 64u << 10);
    }
    arena.reset();
    EXPECT_EQ(keptmemory::KeptBytes(), kept);

    AtomArena counted(AtomArena::Blocks::FreedWhenEmpty);
    counted.Reserve(4 << 20);
    AtomArena small;
    small.Reserve(1024);
    for (AtomArena* other : {&counted, &small}) {
        AtomArenaScope scope(other);
        BaseAtom* first = new BaseAtom();
        BaseAtom* second = new BaseAtom();
        EXPECT_LE(Address(second) - Address(first), sizeof(BaseAtom) + 32);
        delete first;
        delete second;
    }
}

// A counted block that is current when the arena goes, and empty, goes with it; one that is
// emptied while current stays for the arena's next atoms.
TEST(AtomArena, ACountedBlockEmptiedWhileCurrentIsStillUsed) {
    AtomArena arena(AtomArena::Blocks::FreedWhenEmpty);
    AtomArenaScope scope(&arena);
    BaseAtom* first = new BaseAtom();
    delete first;
    BaseAtom* second = new BaseAtom();
    EXPECT_GT(Address(second), Address(first));
    EXPECT_LE(Address(second) - Address(first), sizeof(BaseAtom) + 32);
    delete second;
}

}  // namespace
}  // namespace mp4parser
}  // namespace vexo
