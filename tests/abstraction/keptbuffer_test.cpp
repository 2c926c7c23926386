// A growing memory source hands its buffer to the process-wide block cache when destroyed, and a
// later source takes it when it first needs huge pages; old bytes there never show through.
#include <gtest/gtest.h>

#include <vector>

#include "common/blockcache.h"
#include "datasourcememory.h"

namespace {

namespace blockcache = vexo::blockcache;

constexpr uint64_t kChunk = 65536;

// Appends length bytes of value in kChunk pieces.
void Fill(DataSourceMemory& source, uint64_t length, uint8_t value) {
    const std::vector<uint8_t> chunk(kChunk, value);
    // The last piece is cut to what remains: 100000 bytes go in as 65536 and then 34464. Appending
    // in pieces makes the source grow step by step. A failed assertion leaves only this helper,
    // and the calling test carries on.
    for (uint64_t done = 0; done < length; done += kChunk) {
        ASSERT_EQ(source.Put(chunk.data(), std::min(kChunk, length - done)), 0u);
    }
}

// The cache is shared by the whole process, so it is emptied before each test to make the block
// counts exact, and afterwards so nothing is left for others.
class KeptBufferTest : public ::testing::Test {
  protected:
    void SetUp() override { blockcache::FreeKept(); }
    void TearDown() override { blockcache::FreeKept(); }
};

TEST_F(KeptBufferTest, ADestroyedBufferIsTakenByTheNextSourceThatNeedsHugePages) {
    uint64_t capacity = 0;
    {
        // The inner scope ends the source's life here, and its destructor is what hands the buffer
        // over.
        DataSourceMemory source;
        Fill(source, 9 * kHugePageSize, 0xEE);
        capacity = RoundUpToHugePage(source.GetCapacity());  // the whole mapping
    }
    EXPECT_EQ(blockcache::KeptBlocks(), 1u);
    EXPECT_EQ(blockcache::KeptBytes(), capacity);

    DataSourceMemory source;
    Fill(source, kHugePageSize / 2, 0x11);
    EXPECT_EQ(blockcache::KeptBlocks(), 1u) << "a small buffer leaves the kept block alone";
    // Brings the total to two and a half huge pages, which makes the source move into the kept
    // block. It then reports that block's full capacity, not just what it needed.
    Fill(source, 2 * kHugePageSize, 0x22);
    EXPECT_EQ(blockcache::KeptBlocks(), 0u);
    EXPECT_EQ(source.GetCapacity(), capacity);
    // The 0x11 half was written before the move, so it must have been copied across, and no 0xEE
    // from the former owner may appear.
    std::vector<uint8_t> expected(kHugePageSize / 2, 0x11);
    expected.resize(expected.size() + 2 * kHugePageSize, 0x22);
    ASSERT_EQ(source.GetSize(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), source.GetInternalBuffer()));
    // Past the kept block, growth goes on.
    Fill(source, capacity, 0x33);
    EXPECT_GT(source.GetCapacity(), capacity);
    // The last byte from before this growth must survive it.
    EXPECT_EQ(source.GetInternalBuffer()[expected.size() - 1], 0x22);
    EXPECT_EQ(source.GetInternalBuffer()[source.GetSize() - 1], 0x33);
}

TEST_F(KeptBufferTest, PagesReleasedBeforeTheMoveReadAsZerosInTheKeptBlock) {
    {
        DataSourceMemory source;
        Fill(source, 4 * kHugePageSize, 0xEE);
    }
    ASSERT_EQ(blockcache::KeptBlocks(), 1u);
    DataSourceMemory source;
    Fill(source, kHugePageSize / 2, 0x11);
    // Gives up the first quarter huge page before the move. The kept block holds 0xEE there, so
    // those bytes must be zeroed in it, while the second quarter keeps its 0x11.
    source.ReleaseBefore(kHugePageSize / 4);
    Fill(source, 2 * kHugePageSize, 0x22);
    ASSERT_EQ(blockcache::KeptBlocks(), 0u);
    const uint8_t* bytes = source.GetInternalBuffer();
    for (uint64_t at = 0; at < kHugePageSize / 4; ++at) ASSERT_EQ(bytes[at], 0) << at;
    for (uint64_t at = kHugePageSize / 4; at < kHugePageSize / 2; ++at) ASSERT_EQ(bytes[at], 0x11) << at;
    EXPECT_EQ(bytes[source.GetSize() - 1], 0x22);
}

TEST_F(KeptBufferTest, AnEmptiedSourceKeepsItsBufferAndASmallOneIsNotKept) {
    {
        DataSourceMemory source;
        Fill(source, kHugePageSize / 2, 0x11);
    }
    EXPECT_EQ(blockcache::KeptBlocks(), 0u);
    DataSourceMemory source;
    Fill(source, 3 * kHugePageSize, 0x11);
    const uint8_t* buffer = source.GetInternalBuffer();
    source.Empty();
    Fill(source, 3 * kHugePageSize, 0x22);
    // The same address after refilling shows that Empty drops the contents but keeps the memory,
    // so nothing reaches the cache until destruction.
    EXPECT_EQ(source.GetInternalBuffer(), buffer);
    EXPECT_EQ(blockcache::KeptBlocks(), 0u);
}

}  // namespace
