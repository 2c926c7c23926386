#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "atoms/atoms.h"

namespace vexo {
namespace mp4parser {
namespace {

uintptr_t Address(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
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
    EXPECT_EQ(Address(first) % 16, 0u);
    delete first;
    delete second;
    FreeAtomMemory(large);
    delete before;
    delete after;
    FreeAtomMemory(nullptr);
    arena.reset();  // the blocks go with the arena
}

}  // namespace
}  // namespace mp4parser
}  // namespace vexo
