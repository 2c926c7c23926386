/*
 * Checks the two in-memory data sources, one that borrows a caller's bytes and one that copies
 * bytes in through Put. The parameterized tests run the same reads, range queries and misuse
 * against both, each time on a new source holding the same sixteen bytes, so the two must behave
 * alike. A bad GetData range is refused with an error code, while a bad cursor move or read ends
 * the process. The remaining tests cover Put: how capacity grows, that content survives growth,
 * and which calls are refused.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <numeric>
#include <vector>

#include "datasource.h"
#include "datasourcememory.h"
#include "logcapture.h"

namespace {

// The same bytes, 0x00 0x01 ... 0x0F, behind either memory source.
const std::vector<uint8_t>& Bytes() {
    // Static because the borrowing source points straight at these bytes, so they must outlive
    // every source made from them.
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(16);
        std::iota(b.begin(), b.end(), 0);
        return b;
    }();
    return bytes;
}

std::unique_ptr<DataSource> MakeSource(bool owned) {
    if (!owned) return std::unique_ptr<DataSource>(CreateConstMemorySource(Bytes().data(), Bytes().size()));
    ErrorCode err = 0;
    std::unique_ptr<DataSource> source(CreateMemorySource(&err));
    EXPECT_EQ(source->Put(Bytes().data(), Bytes().size()), 0u);
    return source;
}

// The parameter picks the source: true for the owning one filled by Put, false for the borrowing
// one.
class MemorySourceTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { source = MakeSource(GetParam()); }
    std::unique_ptr<DataSource> source;
};

// Each byte equals its offset, so a value shows both where it was read and in what order: the u32
// at offset 3 is 0x03040506. The widths 1, 2, 4 and 8 add up to cursor 15, leaving one byte for
// ReadBuffer.
TEST_P(MemorySourceTest, ReadsBigEndianAndAdvances) {
    EXPECT_EQ(source->ReadUI8(), 0x00u);
    EXPECT_EQ(source->ReadUI16(), 0x0102u);
    EXPECT_EQ(source->ReadUI32(), 0x03040506u);
    EXPECT_EQ(source->ReadUI64(), 0x0708090A0B0C0D0Eull);
    EXPECT_EQ(source->GetCursor(), 15u);
    uint8_t last = 0xFF;
    source->ReadBuffer(&last, 1);
    EXPECT_EQ(last, 0x0Fu);
}

// A cursor equal to the size is a valid resting place, reached here by reading (12 + 4 = 16) and
// then by SetCursor. Only a read from there is an error.
TEST_P(MemorySourceTest, U32EndingOnLastByteLeavesCursorAtSize) {
    source->SetCursor(12);
    EXPECT_EQ(source->ReadUI32(), 0x0C0D0E0Fu);
    EXPECT_EQ(source->GetCursor(), source->GetSize());
    source->SetCursor(source->GetSize());
    EXPECT_EQ(source->GetCursor(), 16u);
}

TEST_P(MemorySourceTest, GetDataPointsIntoContentWithoutMovingCursor) {
    source->SetCursor(3);
    ErrorCode err = 0;
    const uint8_t* base = source->GetInternalBuffer();
    struct Case {
        uint64_t offset, length;
    };
    // Empty ranges are accepted even at offset 16, the end. No destination is needed, since the
    // result points into the source's own buffer.
    for (Case c : {Case{0, 16}, Case{10, 6}, Case{16, 0}, Case{5, 0}}) {
        EXPECT_EQ(source->GetData(nullptr, c.offset, c.length, &err), base + c.offset)
            << "offset " << c.offset << " length " << c.length;
    }
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(source->GetCursor(), 3u);
}

// Ranges from the frame index are not checked beforehand, so they are refused, not fatal.
TEST_P(MemorySourceTest, GetDataRefusesRangesOutsideContent) {
    struct Case {
        uint64_t offset, length;
    };
    // An empty range at 17 is refused because its offset lies past the end. The last two wrap in
    // 64 bits: 8 + UINT64_MAX gives 7, which a plain check of the sum against 16 would let
    // through.
    for (Case c : {Case{0, 17}, Case{16, 1}, Case{17, 0}, Case{8, UINT64_MAX}, Case{UINT64_MAX, 2}}) {
        LogCapture capture;
        ErrorCode err = 0;
        EXPECT_EQ(source->GetData(nullptr, c.offset, c.length, &err), nullptr)
            << "offset " << c.offset << " length " << c.length;
        EXPECT_EQ(err, DataSourceError(DS_ERR_INVALID_PARAMETERS)) << "offset " << c.offset;
        EXPECT_EQ(capture.Lines(), (std::vector<CapturedLine>{{LOG_FATAL, "Invalid data range"}}))
            << "offset " << c.offset;
    }
}

// In the dying child the console log goes to standard error, where the death test looks.
void LogToStderr() {
    // Runs only in the death test's child process, so the parent's standard output stays as it
    // was.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    SetInternalLogging(true);
}

TEST_P(MemorySourceTest, OutOfRangeCursorUseIsFatal) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    uint8_t buffer[32];
    // Not a constant, so the compiler does not fold the refused copy into a warning.
    volatile uint64_t wrappingLength = UINT64_MAX - 4;
    struct Case {
        const char* name;
        std::function<void(DataSource&)> misuse;
    };
    // Cursor 16 is itself valid, so in "u8 at the end" it is the read that must die. In the
    // wrapping case 8 + (UINT64_MAX - 4) comes to 3, which looks in range unless the check allows
    // for overflow.
    const Case cases[] = {
        {"SetCursor past the end", [](DataSource& s) { s.SetCursor(17); }},
        {"u8 at the end", [](DataSource& s) { s.SetCursor(16), s.ReadUI8(); }},
        {"u16 over the end", [](DataSource& s) { s.SetCursor(15), s.ReadUI16(); }},
        {"u32 over the end", [](DataSource& s) { s.SetCursor(13), s.ReadUI32(); }},
        {"u64 over the end", [](DataSource& s) { s.SetCursor(9), s.ReadUI64(); }},
        {"buffer over the end", [&](DataSource& s) { s.SetCursor(8), s.ReadBuffer(buffer, 9); }},
        {"buffer length that wraps",
         [&](DataSource& s) { s.SetCursor(8), s.ReadBuffer(buffer, wrappingLength); }},
    };
    for (const Case& c : cases) {
        // The misuse runs in a child process, so the parent's source is untouched and serves the
        // next case.
        EXPECT_DEATH((LogToStderr(), c.misuse(*source)), "Bounds error") << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(BothMemorySources, MemorySourceTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Owned" : "Borrowed";
                         });

// The puts are made in order on one source, and capacity is the value expected after the last of
// them.
struct GrowthCase {
    const char* name;
    std::vector<uint64_t> puts;
    uint64_t capacity;
};

TEST(MemorySourcePutTest, GrowthRule) {
    // When the content no longer fits, the new capacity is the larger of 1.5 times the old one and
    // the size needed, rounded down to a multiple of 65536, plus 65536. For {65536, 65536, 1}, the
    // second put just fills 131072; the third needs 131073, 1.5 times gives 196608, and one more
    // step makes 262144.
    const GrowthCase cases[] = {
        {"100 bytes", {100}, 65536},
        {"then 65500 more", {100, 65500}, 131072},
        {"exactly 65536", {65536}, 131072},
        {"fits exactly", {100, 65436}, 65536},
        {"one and a half times", {65536, 65536, 1}, 262144},
        {"many small chunks", std::vector<uint64_t>(1000, 100), 131072},
    };
    for (const GrowthCase& c : cases) {
        DataSourceMemory source;
        uint64_t total = 0;
        for (uint64_t n : c.puts) {
            std::vector<uint8_t> chunk(n, static_cast<uint8_t>(total));
            ASSERT_EQ(source.Put(chunk.data(), n), 0u) << c.name;
            total += n;
        }
        EXPECT_EQ(source.GetCapacity(), c.capacity) << c.name;
        EXPECT_EQ(source.GetSize(), total) << c.name;
        EXPECT_EQ(source.GetCursor(), 0u) << c.name;
    }
}

TEST(MemorySourcePutTest, KeepsContentAcrossGrowth) {
    DataSourceMemory source;
    std::vector<uint8_t> expected;
    // 300 chunks of 997 bytes make 299100, enough to outgrow 65536, 131072 and 262144 in turn.
    // Neighbouring chunks differ in value, so lost or shifted bytes show.
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> chunk(997, static_cast<uint8_t>(i));
        ASSERT_EQ(source.Put(chunk.data(), chunk.size()), 0u);
        expected.insert(expected.end(), chunk.begin(), chunk.end());
    }
    ASSERT_EQ(source.GetSize(), expected.size());
    EXPECT_EQ(std::vector<uint8_t>(source.GetInternalBuffer(), source.GetInternalBuffer() + source.GetSize()),
              expected);
}

TEST(MemorySourcePutTest, ZeroBytesOnEmptySourceAllocatesNothing) {
    DataSourceMemory source;
    EXPECT_EQ(source.Put(nullptr, 0), 0u);
    EXPECT_EQ(source.GetInternalBuffer(), nullptr);
    EXPECT_EQ(source.GetInternalBufferSize(), 0u);
    EXPECT_EQ(source.GetCapacity(), 0u);
}

// A length that would wrap the used size must not shrink the allocation under the copy.
TEST(MemorySourcePutTest, RefusesLengthThatWouldWrap) {
    DataSourceMemory source;
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(source.Put(bytes, sizeof(bytes)), 0u);
    // With 8 bytes used, the first two lengths wrap the sum to 7 and 0. The third does not, but
    // rounding its sum up to the next 65536 step would wrap to 0. A refused put must leave size
    // and capacity as they were.
    for (uint64_t length : {UINT64_MAX, UINT64_MAX - 7, UINT64_MAX - 65536}) {
        EXPECT_EQ(source.Put(bytes, length), DataSourceError(DS_ERR_INVALID_PARAMETERS)) << length;
        EXPECT_EQ(source.GetSize(), 8u) << length;
        EXPECT_EQ(source.GetCapacity(), 65536u) << length;
    }
}

TEST(ConstMemorySourceTest, RefusesPut) {
    uint8_t byte = 0;
    std::unique_ptr<DataSource> source(CreateConstMemorySource(&byte, 1));
    EXPECT_EQ(source->Put(&byte, 1), 0x80010005u);
    EXPECT_EQ(source->GetSize(), 1u);
    // The source hands back the caller's own address, so it borrows the byte and the caller must
    // keep it alive.
    EXPECT_EQ(source->GetInternalBuffer(), &byte);
}

}  // namespace
