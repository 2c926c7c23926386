// A growing memory source hands its buffer to the kept pool when destroyed, and a later source
// takes it when it first needs huge pages; old bytes there never show through, and the capacity
// the source reports is always what its growth rule gives.
#include <gtest/gtest.h>

#include <vector>

#include "common/hugepages.h"
#include "common/keptmemory.h"
#include "datasourcememory.h"

namespace {

namespace kept = vexo::keptmemory;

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

class KeptBufferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kept::FreeAll();
        if (kept::Cap() == 0) GTEST_SKIP() << "this build keeps nothing";
    }
    void TearDown() override { kept::FreeAll(); }
};

TEST_F(KeptBufferTest, ADestroyedBufferIsTakenByTheNextSourceThatNeedsHugePages) {
    const uint8_t* buffer = nullptr;
    {
        // 3 MiB in 64 KiB chunks: a capacity of 3,997,696 bytes in a 4 MiB mapping, which the next
        // source's first huge-page capacity (2,621,440 bytes) also maps.
        DataSourceMemory source;
        Fill(source, 3 * kHugePageSize / 2, 0xEE);
        buffer = source.GetInternalBuffer();
    }
    EXPECT_GE(kept::KeptBytes(), 2 * kHugePageSize);

    DataSourceMemory source;
    Fill(source, kHugePageSize / 2, 0x11);
    Fill(source, kHugePageSize, 0x22);
    EXPECT_EQ(source.GetInternalBuffer(), buffer) << "the kept block of at most twice the size";
    std::vector<uint8_t> expected(kHugePageSize / 2, 0x11);
    expected.resize(expected.size() + kHugePageSize, 0x22);
    ASSERT_EQ(source.GetSize(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), source.GetInternalBuffer()));
    // Past the kept block, growth goes on.
    Fill(source, 8 * kHugePageSize, 0x33);
    EXPECT_EQ(source.GetInternalBuffer()[expected.size() - 1], 0x22);
    EXPECT_EQ(source.GetInternalBuffer()[source.GetSize() - 1], 0x33);
}

TEST_F(KeptBufferTest, PagesReleasedBeforeTheMoveReadAsZerosInTheKeptBlock) {
    {
        DataSourceMemory source;
        Fill(source, 2 * kHugePageSize, 0xEE);
    }
    ASSERT_NE(kept::KeptBytes(), 0u);
    DataSourceMemory source;
    Fill(source, kHugePageSize / 2, 0x11);
    source.ReleaseBefore(kHugePageSize / 4);
    Fill(source, 2 * kHugePageSize, 0x22);
    const uint8_t* bytes = source.GetInternalBuffer();
    for (uint64_t at = 0; at < kHugePageSize / 4; ++at) ASSERT_EQ(bytes[at], 0) << at;
    for (uint64_t at = kHugePageSize / 4; at < kHugePageSize / 2; ++at) ASSERT_EQ(bytes[at], 0x11) << at;
    EXPECT_EQ(bytes[source.GetSize() - 1], 0x22);
}

TEST_F(KeptBufferTest, AnEmptiedSourceKeepsItsBuffer) {
    DataSourceMemory source;
    Fill(source, 3 * kHugePageSize, 0x11);
    const uint8_t* buffer = source.GetInternalBuffer();
    const uint64_t capacity = source.GetCapacity();
    const uint64_t keptBytes = kept::KeptBytes();  // the small mappings it grew out of
    source.Empty();
    Fill(source, 3 * kHugePageSize, 0x22);
    EXPECT_EQ(source.GetInternalBuffer(), buffer);
    EXPECT_EQ(source.GetCapacity(), capacity);
    EXPECT_EQ(kept::KeptBytes(), keptBytes);
}

// The reported capacity follows the growth rule whatever block the buffer lies in: a kept block
// larger than the rule's capacity, or a fresh mapping.
TEST(MemorySourceCapacity, IsTheGrowthRulesWhateverIsMapped) {
    kept::FreeAll();
    for (bool withKeptBlock : {false, true}) {
        if (withKeptBlock) kept::Release(kept::Allocate(2 * kHugePageSize));
        DataSourceMemory source;
        const std::vector<uint8_t> bytes(3145728, 0x5A);
        struct Step {
            uint64_t put;
            uint64_t capacity;
        };
        const Step steps[] = {{200000, 262144}, {100000, 458752}, {3145728, 3473408}};
        uint64_t size = 0;
        for (const Step& step : steps) {
            ASSERT_EQ(source.Put(bytes.data(), step.put), 0u);
            size += step.put;
            EXPECT_EQ(source.GetCapacity(), step.capacity)
                << step.put << (withKeptBlock ? ", kept block" : "");
            EXPECT_EQ(source.GetSize(), size);
        }
        EXPECT_EQ(source.GetInternalBuffer()[size - 1], 0x5A);
        // A put that fits the 4 MiB mapping but not the rule's capacity: max(1.5 x 3,473,408,
        // 3,945,728) rounded down to the step, plus a step.
        ASSERT_EQ(source.Put(bytes.data(), 500000), 0u);
        EXPECT_EQ(source.GetCapacity(), 5242880u);
    }
    kept::FreeAll();
}

}  // namespace
