// The kept-memory policy: the lengths it gives, its one fit rule, its cap, the pages of kept
// blocks advised away, pools that register, and many threads taking and releasing at once.
#include "common/keptmemory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "common/hugepages.h"

#if defined(__SANITIZE_ADDRESS__)
#define VEXO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXO_TEST_ASAN 1
#endif
#endif
#ifdef VEXO_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

namespace kept = vexo::keptmemory;
using kept::block_t;

constexpr uint64_t kKiB = 1ull << 10;
constexpr uint64_t kMiB = 1ull << 20;

// True while some page of the range is mapped (mincore fails with ENOMEM on unmapped ranges).
bool Mapped(const block_t& block) {
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> residency((block.length + page - 1) / page);
    return mincore(block.start, block.length, residency.data()) == 0 || errno != ENOMEM;
}

// Resident and lazily freeable kilobytes of the mapping that holds start, from smaps (neighbouring
// mappings of the same kind may have merged with it).
struct smaps_t {
    long rss = -1;
    long lazyFree = 0;
};
smaps_t Smaps(const void* start) {
    smaps_t found;
    FILE* f = fopen("/proc/self/smaps", "r");
    if (f == nullptr) return found;
    const unsigned long at = reinterpret_cast<unsigned long>(start);
    char line[512];
    bool inside = false;
    while (fgets(line, sizeof line, f) != nullptr) {
        unsigned long from = 0, to = 0;
        if (sscanf(line, "%lx-%lx ", &from, &to) == 2) {
            inside = from <= at && at < to;
            continue;
        }
        long kb = 0;
        if (inside && sscanf(line, "Rss: %ld kB", &kb) == 1) found.rss = kb;
        if (inside && sscanf(line, "LazyFree: %ld kB", &kb) == 1) found.lazyFree = kb;
    }
    fclose(f);
    return found;
}

bool KeepsAnything() {
    return kept::Cap() != 0;
}

class KeptMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cap_ = kept::Cap();
        kept::FreeAll();
    }
    void TearDown() override {
        kept::FreeAll();
        kept::SetCap(cap_);
    }
    uint64_t cap_ = 0;
};

TEST_F(KeptMemoryTest, TheDefaultCapIsStatedAndAtMost64MiB) {
    EXPECT_LE(kept::kDefaultCapBytes, 64 * kMiB);
#if !defined(__SANITIZE_THREAD__)
    EXPECT_EQ(kept::Cap(), kept::kDefaultCapBytes);
#endif
}

TEST_F(KeptMemoryTest, LengthsAndPlacesOfStorage) {
    struct Case {
        uint64_t bytes;
        uint64_t length;
        bool hugeAligned;
    };
    const Case cases[] = {
        {1, 1, false},
        {100 * kKiB, 100 * kKiB, false},
        {128 * kKiB, 128 * kKiB, false},
        {128 * kKiB + 1, 132 * kKiB, false},
        {kMiB + 5, kMiB + 4 * kKiB, false},
        {2 * kMiB, 2 * kMiB, true},
        {2 * kMiB + 1, 4 * kMiB, true},
        {9 * kMiB, 10 * kMiB, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kept::BlockLength(c.bytes), c.length) << c.bytes;
        const block_t block = kept::Allocate(c.bytes);
        ASSERT_NE(block.start, nullptr) << c.bytes;
        EXPECT_EQ(block.length, c.length) << c.bytes;
        const uintptr_t start = reinterpret_cast<uintptr_t>(block.start);
        if (c.bytes >= kept::kMappedBytes) {
            EXPECT_EQ(start % 4096, 0u) << c.bytes;
        }
        if (c.hugeAligned) {
            EXPECT_EQ(start % kHugePageSize, 0u) << c.bytes;
        }
        memset(block.start, 0x5A, block.length);
        const uint64_t keptBefore = kept::KeptBytes();
        kept::Release(block);
        if (c.bytes < kept::kMappedBytes) {
            EXPECT_EQ(kept::KeptBytes(), keptBefore) << c.bytes << ": heap storage is never kept";
        }
    }
}

// Discarded storage goes back at once, kept or not by the cap: the mapping is gone and nothing
// more is kept; heap storage goes back to the heap. A block taken from the pool goes the same way.
TEST_F(KeptMemoryTest, DiscardedStorageIsNeverKept) {
    kept::SetCap(64 * kMiB);
    for (uint64_t bytes : {100 * kKiB, 300 * kKiB, 4 * kMiB + 1}) {
        const block_t block = kept::Allocate(bytes);
        ASSERT_NE(block.start, nullptr) << bytes;
        memset(block.start, 0x5A, bytes);
        kept::Discard(block);
        EXPECT_EQ(kept::KeptBytes(), 0u) << bytes;
        if (bytes >= kept::kMappedBytes) {
            EXPECT_FALSE(Mapped(block)) << bytes;
        }
    }
    if (!KeepsAnything()) return;
    kept::Release(kept::Allocate(4 * kMiB));
    ASSERT_EQ(kept::KeptBytes(), 4 * kMiB);
    const block_t again = kept::Allocate(4 * kMiB);  // the kept one
    EXPECT_EQ(kept::KeptBytes(), 0u);
    kept::Discard(again);
    EXPECT_EQ(kept::KeptBytes(), 0u);
    EXPECT_FALSE(Mapped(again));
}

// Growing keeps what was written, from the heap to a mapping, from pages to huge pages and within
// huge pages; a mapped block's pages move instead of being copied, so the old place is no longer
// mapped and nothing of it is kept.
TEST_F(KeptMemoryTest, GrowingKeepsWhatWasWrittenAndMovesMappedPages) {
    struct Case {
        uint64_t from;
        uint64_t used;
        uint64_t to;
    };
    const Case cases[] = {
        {64 * kKiB, 64 * kKiB, 100 * kKiB},  // heap to heap
        {100 * kKiB, 99 * kKiB, 1 * kMiB},   // heap to a mapping
        {1 * kMiB, 1 * kMiB, 3 * kMiB},      // pages to huge pages
        {4 * kMiB, 3 * kMiB + 7, 8 * kMiB},  // huge pages
    };
    for (const Case& c : cases) {
        kept::FreeAll();
        const block_t block = kept::Allocate(c.from);
        ASSERT_NE(block.start, nullptr) << c.from;
        uint8_t* bytes = static_cast<uint8_t*>(block.start);
        for (uint64_t i = 0; i < c.used; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
        const uint64_t keptBefore = kept::KeptBytes();
        const block_t grown = kept::Grow(block, c.used, c.to);
        ASSERT_NE(grown.start, nullptr) << c.from;
        EXPECT_EQ(grown.length, kept::BlockLength(c.to)) << c.from;
        const uint8_t* moved = static_cast<const uint8_t*>(grown.start);
        uint64_t wrong = 0;
        for (uint64_t i = 0; i < c.used; ++i) wrong += moved[i] != static_cast<uint8_t>(i * 7 + 1);
        EXPECT_EQ(wrong, 0u) << c.from;
        memset(grown.start, 0x5A, grown.length);  // all of it is writable
        if (c.from >= kept::kMappedBytes) {
            EXPECT_FALSE(Mapped(block)) << c.from << ": the pages moved";
            EXPECT_EQ(kept::KeptBytes(), keptBefore) << c.from << ": the old place is not kept";
        }
        kept::Release(grown);
    }
}

TEST_F(KeptMemoryTest, TheFitRuleTakesTheSmallestKeptBlockUpToTwiceTheRequest) {
    if (!KeepsAnything()) GTEST_SKIP() << "this build keeps nothing";
    kept::SetCap(64 * kMiB);
    const uint64_t keptLengths[] = {16 * kMiB, 6 * kMiB, 512 * kKiB};
    struct Case {
        const char* name;
        uint64_t request;
        uint64_t taken;  // length of the kept block taken, 0 for a fresh mapping
    };
    const Case cases[] = {
        {"exact", 6 * kMiB, 6 * kMiB},
        {"smallest that holds it", 5 * kMiB, 6 * kMiB},
        {"request rounded to huge pages, then up to twice", 3 * kMiB, 6 * kMiB},
        {"exactly twice", 8 * kMiB, 16 * kMiB},
        {"more than twice is left", 2 * kMiB, 0},
        {"larger than every kept", 17 * kMiB, 0},
        {"small pages", 300 * kKiB, 512 * kKiB},
        {"small pages, more than twice", 200 * kKiB, 0},
        {"a huge-page block does not serve small pages", 1536 * kKiB, 0},
    };
    for (const Case& c : cases) {
        kept::FreeAll();
        std::vector<block_t> given;
        for (uint64_t length : keptLengths) given.push_back(kept::Allocate(length));
        for (const block_t& block : given) kept::Release(block);
        ASSERT_EQ(kept::KeptBytes(), 16 * kMiB + 6 * kMiB + 512 * kKiB) << c.name;

        const block_t block = kept::Allocate(c.request);
        ASSERT_NE(block.start, nullptr) << c.name;
        EXPECT_EQ(block.length, kept::BlockLength(c.request)) << c.name;
        bool wasKept = false;
        for (const block_t& g : given) wasKept = wasKept || g.start == block.start;
        EXPECT_EQ(wasKept, c.taken != 0) << c.name;
        if (c.taken != 0) {
            EXPECT_EQ(kept::KeptBytes(), 16 * kMiB + 6 * kMiB + 512 * kKiB - c.taken) << c.name;
            // What lay beyond the request is unmapped; the block itself is writable.
            if (c.taken > block.length) {
                EXPECT_FALSE(
                    Mapped({static_cast<uint8_t*>(block.start) + block.length, c.taken - block.length}))
                    << c.name;
            }
        }
        memset(block.start, 0x11, block.length);
        kept::Release(block);
    }
}

TEST_F(KeptMemoryTest, AKeptBlocksPagesAreAdvisedAwayAndItComesBackWritable) {
    if (!KeepsAnything()) GTEST_SKIP() << "this build keeps nothing";
    const block_t block = kept::Allocate(8 * kMiB);
    ASSERT_NE(block.start, nullptr);
    memset(block.start, 0x5A, block.length);
    kept::Release(block);
    ASSERT_EQ(kept::KeptBytes(), 8 * kMiB);
    EXPECT_TRUE(Mapped(block));
    const smaps_t smaps = Smaps(block.start);
    ASSERT_GE(smaps.rss, 0) << "no mapping at the kept block";
    // MADV_FREE leaves the pages counted until the kernel needs them, marked lazily freeable; a
    // kernel without it takes them at once. The mapping the block lies in may hold a few pages
    // beside it, and a busy machine can have touched or taken some: 64 kB of slack.
    EXPECT_TRUE(smaps.lazyFree >= 8192 - 64 || smaps.rss < 8192 - 64)
        << "rss " << smaps.rss << " kB, lazily free " << smaps.lazyFree << " kB";
#ifdef VEXO_TEST_ASAN
    EXPECT_TRUE(__asan_address_is_poisoned(block.start)) << "a kept block is poisoned";
#endif

    const block_t again = kept::Allocate(8 * kMiB);
    EXPECT_EQ(again.start, block.start);
    EXPECT_EQ(kept::KeptBytes(), 0u);
    uint8_t* bytes = static_cast<uint8_t*>(again.start);
    for (uint64_t at = 0; at < again.length; at += 4096) bytes[at] = static_cast<uint8_t>(at >> 12);
    for (uint64_t at = 0; at < again.length; at += 4096) ASSERT_EQ(bytes[at], static_cast<uint8_t>(at >> 12));
    kept::Release(again);
}

TEST_F(KeptMemoryTest, TheCapHoldsAndTheOldestGoesFirst) {
    if (!KeepsAnything()) GTEST_SKIP() << "this build keeps nothing";
    kept::SetCap(10 * kMiB);
    std::vector<block_t> blocks;
    for (int i = 0; i < 7; ++i) blocks.push_back(kept::Allocate(2 * kMiB));
    for (const block_t& block : blocks) kept::Release(block);
    EXPECT_EQ(kept::KeptBytes(), 10 * kMiB);
    EXPECT_FALSE(Mapped(blocks[0]));
    EXPECT_FALSE(Mapped(blocks[1]));
    for (size_t i = 2; i < blocks.size(); ++i) EXPECT_TRUE(Mapped(blocks[i])) << i;

    // A block over the cap is unmapped at once and leaves what is kept alone.
    const block_t large = kept::Allocate(12 * kMiB);
    kept::Release(large);
    EXPECT_FALSE(Mapped(large));
    EXPECT_EQ(kept::KeptBytes(), 10 * kMiB);

    // Lowering the cap frees what is kept; 0 keeps nothing.
    kept::SetCap(0);
    EXPECT_EQ(kept::KeptBytes(), 0u);
    for (size_t i = 2; i < blocks.size(); ++i) EXPECT_FALSE(Mapped(blocks[i])) << i;
    const block_t after = kept::Allocate(2 * kMiB);
    kept::Release(after);
    EXPECT_FALSE(Mapped(after));
    EXPECT_EQ(kept::KeptBytes(), 0u);
}

// A pool of another kind shares the cap and is freed by FreeAll.
class CountingPool final : public kept::Pool {
  public:
    bool Keep(uint64_t bytes) {
        if (!kept::Admit(bytes)) return false;
        held_ += bytes;
        return true;
    }
    void FreeKept() override {
        kept::Withdraw(held_);
        held_ = 0;
    }
    uint64_t held_ = 0;
};

TEST_F(KeptMemoryTest, RegisteredPoolsShareTheCapAndAreFreedByFreeAll) {
    if (!KeepsAnything()) GTEST_SKIP() << "this build keeps nothing";
    static CountingPool* pool = [] {
        auto* made = new CountingPool;
        kept::Register(made);
        return made;
    }();
    kept::SetCap(8 * kMiB);
    ASSERT_TRUE(pool->Keep(5 * kMiB));
    kept::Release(kept::Allocate(4 * kMiB));  // no room beside the other pool's 5 MiB
    EXPECT_EQ(kept::KeptBytes(), 5 * kMiB);
    kept::Release(kept::Allocate(2 * kMiB));
    EXPECT_EQ(kept::KeptBytes(), 7 * kMiB);
    EXPECT_FALSE(pool->Keep(2 * kMiB));
    kept::FreeAll();
    EXPECT_EQ(pool->held_, 0u);
    EXPECT_EQ(kept::KeptBytes(), 0u);
}

TEST_F(KeptMemoryTest, AContainerOverTheAllocatorGivesItsStorageBack) {
    if (!KeepsAnything()) GTEST_SKIP() << "this build keeps nothing";
    const void* storage = nullptr;
    {
        std::vector<uint64_t, kept::Allocator<uint64_t>> list(kMiB);
        storage = list.data();
        EXPECT_EQ(reinterpret_cast<uintptr_t>(storage) % kHugePageSize, 0u);
    }
    EXPECT_EQ(kept::KeptBytes(), 8 * kMiB);
    std::vector<uint64_t, kept::Allocator<uint64_t>> again(kMiB - 100);
    EXPECT_EQ(again.data(), storage);
    std::vector<uint64_t, kept::Allocator<uint64_t>> small(100);
    EXPECT_EQ(kept::KeptBytes(), 0u);
}

TEST_F(KeptMemoryTest, ManyThreadsNeverShareABlockNorPassTheCap) {
    kept::SetCap(16 * kMiB);
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::atomic<int> faults{0};
    std::atomic<uint64_t> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &faults, &most] {
            for (int round = 0; round < kRounds; ++round) {
                const uint64_t sizes[] = {200 * kKiB, 2 * kMiB, 3 * kMiB, 6 * kMiB};
                const uint64_t bytes = sizes[(t + round) % 4];
                const block_t block = kept::Allocate(bytes);
                if (block.start == nullptr || block.length < bytes) {
                    ++faults;
                    continue;
                }
                // A block handed to two threads at once shows as a race under TSan and as a
                // mismatch here.
                volatile uint8_t* bytesAt = static_cast<uint8_t*>(block.start);
                const uint8_t mark = static_cast<uint8_t>(t * 31 + round);
                bytesAt[0] = mark;
                bytesAt[block.length - 1] = mark;
                std::this_thread::yield();
                if (bytesAt[0] != mark || bytesAt[block.length - 1] != mark) ++faults;
                kept::Release(block);
                uint64_t now = kept::KeptBytes();
                uint64_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_LE(most.load(), 16 * kMiB);
    EXPECT_LE(kept::KeptBytes(), 16 * kMiB);
}

}  // namespace
