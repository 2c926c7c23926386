// The process-wide cache of freed large blocks: which kept block a request gets, the caps, and
// many threads taking and giving at once.
#include "common/blockcache.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace vexo::blockcache;

constexpr uint64_t kMiB = 1ull << 20;

// True while some page of the range is mapped (mincore fails with ENOMEM on unmapped ranges).
bool Mapped(const block_t& block) {
    const long page = sysconf(_SC_PAGESIZE);
    // mincore fills one byte per page. Block lengths are whole huge pages, so the division leaves
    // no remainder.
    std::vector<unsigned char> residency(block.length / page);
    // errno is looked at only after mincore has failed, so a value left by an earlier call has no
    // influence.
    return mincore(block.start, block.length, residency.data()) == 0 || errno != ENOMEM;
}

// The cache is shared by the whole process, so a block kept by one test could serve a Take in the
// next and upset its counts. Emptying it on both sides lets each test start from zero kept blocks.
class BlockCacheTest : public ::testing::Test {
  protected:
    void SetUp() override { FreeKept(); }
    void TearDown() override { FreeKept(); }
};

TEST_F(BlockCacheTest, BlocksAreWholeHugePagesOnAHugePageBoundary) {
    for (uint64_t length : {uint64_t{1}, kMiB, 2 * kMiB, 2 * kMiB + 1, 9 * kMiB}) {
        // Each block is given back before the next length is tried. With huge pages of 2 MiB, the
        // first three lengths all use the same 2 MiB block, so alignment and length are checked on
        // reused blocks too; 2 MiB + 1 gives 4 MiB and 9 MiB gives 10 MiB.
        const block_t block = Take(length);
        ASSERT_NE(block.start, nullptr) << length;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block.start) % kHugePageSize, 0u) << length;
        EXPECT_EQ(block.length, RoundUpToHugePage(length)) << length;
        Give(block);
    }
}

TEST_F(BlockCacheTest, AGivenBlockIsTakenBackWritableAtTheSameAddress) {
    const block_t first = Take(8 * kMiB);
    ASSERT_NE(first.start, nullptr);
    // Writing the whole block makes its pages resident, so the cache gets memory that was really
    // used and not bare address space.
    memset(first.start, 0x5A, first.length);
    Give(first);
    EXPECT_EQ(KeptBlocks(), 1u);
    EXPECT_EQ(KeptBytes(), 8 * kMiB);

    const block_t again = Take(8 * kMiB);
    EXPECT_EQ(again.start, first.start);
    EXPECT_EQ(again.length, first.length);
    EXPECT_EQ(KeptBlocks(), 0u);
    EXPECT_EQ(KeptBytes(), 0u);
    // Old bytes or zeros after MADV_FREE; what is written now reads back.
    uint8_t* bytes = static_cast<uint8_t*>(again.start);
    // Stores the page number, cut to a byte, in each 4 KiB page. All pages are written before the
    // first is read back, so a page that lost its write shows up in the second loop.
    for (uint64_t at = 0; at < again.length; at += 4096) bytes[at] = static_cast<uint8_t>(at >> 12);
    for (uint64_t at = 0; at < again.length; at += 4096) {
        ASSERT_EQ(bytes[at], static_cast<uint8_t>(at >> 12)) << at;
    }
    Give(again);
}

struct TakeCase {
    const char* name;
    uint64_t request;  // bytes
    bool largest;      // TakeLargest rather than Take
    uint64_t taken;    // length of the kept block handed out, 0 for a fresh mapping
};

TEST_F(BlockCacheTest, TakesTheSmallestKeptBlockUpToTwiceTheRequest) {
    // The larger block is given first, so a search that stopped at the oldest fit would answer the
    // 5 MiB request with 16 MiB and fail.
    const uint64_t keptLengths[] = {16 * kMiB, 6 * kMiB};
    // Take accepts a kept block up to twice the request, inclusive: 8 MiB gets the 16 MiB block,
    // while for 2 MiB the limit is 4 MiB and even the 6 MiB block stays. TakeLargest has no such
    // limit and hands out 16 MiB for a request of 2 MiB.
    const TakeCase cases[] = {
        {"exact", 6 * kMiB, false, 6 * kMiB},
        {"smallest that holds it", 5 * kMiB, false, 6 * kMiB},
        {"request rounded to huge pages, then up to twice", 3 * kMiB, false, 6 * kMiB},
        {"exactly twice", 8 * kMiB, false, 16 * kMiB},
        {"more than twice is left", 2 * kMiB, false, 0},
        {"larger than every kept", 17 * kMiB, false, 0},
        {"largest of those that hold it", 2 * kMiB, true, 16 * kMiB},
        {"largest, exact", 16 * kMiB, true, 16 * kMiB},
        {"largest, none holds it", 18 * kMiB, true, 0},
    };
    for (const TakeCase& c : cases) {
        FreeKept();
        std::vector<block_t> kept;
        // Both blocks are taken before either is given back, so the second Take also meets an
        // empty cache and has to map its own.
        for (uint64_t length : keptLengths) kept.push_back(Take(length));
        for (const block_t& block : kept) Give(block);
        ASSERT_EQ(KeptBlocks(), 2u) << c.name;

        const block_t block = c.largest ? TakeLargest(c.request) : Take(c.request);
        ASSERT_NE(block.start, nullptr) << c.name;
        bool wasKept = false;
        // Kept blocks stay mapped, so a fresh mapping can't have the address of one; equal start
        // addresses prove reuse.
        for (const block_t& k : kept) {
            if (k.start == block.start) {
                wasKept = true;
                EXPECT_EQ(block.length, k.length) << c.name;
            }
        }
        if (c.taken == 0) {
            EXPECT_FALSE(wasKept) << c.name;
            EXPECT_EQ(block.length, RoundUpToHugePage(c.request)) << c.name;
            EXPECT_EQ(KeptBlocks(), 2u) << c.name;
        } else {
            EXPECT_TRUE(wasKept) << c.name;
            EXPECT_EQ(block.length, c.taken) << c.name;
            EXPECT_EQ(KeptBlocks(), 1u) << c.name;
            // The two kept blocks add up to 16 + 6 = 22 MiB, and what remains is the one not
            // handed out.
            EXPECT_EQ(KeptBytes(), 22 * kMiB - c.taken) << c.name;
        }
        Give(block);
    }
}

TEST_F(BlockCacheTest, KeepsAtMostTheBlockCountAndDropsTheOldest) {
    std::vector<block_t> blocks;
    // All blocks are held at the same time, which makes them distinct; giving each back at once
    // would hand the same one out again.
    for (size_t i = 0; i < kMaxKeptBlocks + 2; ++i) blocks.push_back(Take(2 * kMiB));
    // Index order is also age order, so the two blocks beyond the cap push out numbers 0 and 1.
    for (const block_t& block : blocks) Give(block);
    EXPECT_EQ(KeptBlocks(), kMaxKeptBlocks);
    EXPECT_EQ(KeptBytes(), kMaxKeptBlocks * 2 * kMiB);
    EXPECT_FALSE(Mapped(blocks[0]));
    EXPECT_FALSE(Mapped(blocks[1]));
    for (size_t i = 2; i < blocks.size(); ++i) EXPECT_TRUE(Mapped(blocks[i])) << i;
    FreeKept();
    EXPECT_EQ(KeptBlocks(), 0u);
    EXPECT_EQ(KeptBytes(), 0u);
    for (const block_t& block : blocks) EXPECT_FALSE(Mapped(block));
}

TEST_F(BlockCacheTest, KeepsAtMostTheByteCap) {
    // Untouched mappings: address space only.
    const uint64_t large = kMaxKeptBytes / 2 + 2 * kMiB;
    const block_t older = Take(large);
    const block_t newer = Take(large);
    const block_t small = Take(2 * kMiB);
    // The small block is given between the large ones. When the newer one arrives, dropping the
    // oldest block alone brings the total down to large + 2 MiB, so the small one has to survive.
    Give(older);
    Give(small);
    Give(newer);
    EXPECT_LE(KeptBytes(), kMaxKeptBytes);
    EXPECT_EQ(KeptBytes(), large + 2 * kMiB);
    EXPECT_EQ(KeptBlocks(), 2u);
    EXPECT_FALSE(Mapped(older));
    EXPECT_TRUE(Mapped(newer));

    // A block over the cap is unmapped at once and leaves what is kept alone.
    const block_t huge = MapBlock(kMaxKeptBytes + 2 * kMiB);
    ASSERT_NE(huge.start, nullptr);
    Give(huge);
    EXPECT_FALSE(Mapped(huge));
    EXPECT_EQ(KeptBytes(), large + 2 * kMiB);
}

TEST_F(BlockCacheTest, ManyThreadsTakeAndGiveBlocksNoOtherHolds) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so no lock is needed, and the main thread reads
    // them after the joins.
    std::vector<int> faults(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &faults] {
            for (int round = 0; round < kRounds; ++round) {
                // The lengths cycle through 2, 4 and 8 MiB, and in any one round neighbouring
                // threads ask for different ones.
                const uint64_t length = (2u << ((t + round) % 3)) * kMiB;
                block_t block = (round % 4 == 0) ? TakeLargest(length) : Take(length);
                if (block.start == nullptr || block.length < length) {
                    ++faults[t];
                    continue;
                }
                // A block handed to two threads at once shows as a race under TSan and as a
                // mismatch here.
                volatile uint8_t* bytes = static_cast<uint8_t*>(block.start);
                const uint8_t mark = static_cast<uint8_t>(t * 31 + round);
                bytes[0] = mark;
                // The last byte is found from the block's own length, which may exceed the request
                // when a kept block is reused.
                bytes[block.length - 1] = mark;
                // Yielding between write and check gives a second holder of the same block a
                // chance to overwrite the marks.
                std::this_thread::yield();
                if (bytes[0] != mark || bytes[block.length - 1] != mark) ++faults[t];
                Give(block);
                (void)KeptBytes();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
    EXPECT_LE(KeptBlocks(), kMaxKeptBlocks);
    EXPECT_LE(KeptBytes(), kMaxKeptBytes);
}

}  // namespace
