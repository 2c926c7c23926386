// Frame lists kept process-wide for the next parser: what is kept, what a Take gets, the caps,
// and a parser that leaves its lists to the next one.
#include "framelistpool.h"

#include <atomic>
#include <thread>

#include "parsertestsupport.h"

namespace parser_test {
namespace {

namespace pool = vexo::mp4parser::framelistpool;

// Pointers that fill one MiB, 131072 where a pointer takes 8 bytes. A list with room for `n *
// kMiBFrames` pointers thus weighs n MiB, which lets the tests compare with `n << 20` bytes.
constexpr uint64_t kMiBFrames = (1u << 20) / sizeof(frame_t*);

// The room comes from `reserve`, so the pages are mostly untouched and even a huge list is cheap
// to make. The one null element makes the list non-empty, so a test can see whether the pool hands
// it back cleared.
std::vector<frame_t*> ListWithRoom(uint64_t count) {
    std::vector<frame_t*> list;
    list.reserve(count);
    list.push_back(nullptr);
    return list;
}

// The kept lists belong to the process, not to a test. Emptying them on both sides lets each test
// count from zero and leaves nothing behind for tests of other fixtures.
class FrameListPool : public testing::Test {
  protected:
    void SetUp() override { pool::FreeKept(); }
    void TearDown() override { pool::FreeKept(); }
};

TEST_F(FrameListPool, ATakeGetsAKeptListOfAtMostTwiceTheRoom) {
    std::vector<frame_t*> list = ListWithRoom(4 * kMiBFrames);
    // Remembered before the Give, which empties `list`. The address is compared later and never
    // read through.
    const frame_t* const* storage = list.data();
    pool::Give(list);
    EXPECT_EQ(list.capacity(), 0u);
    EXPECT_EQ(pool::KeptLists(), 1u);
    // Exact equality needs `reserve` to allocate just the requested room; the standard would also
    // allow more.
    EXPECT_EQ(pool::KeptBytes(), 4u << 20);
    // Too small a need would pin a large list; too large a one does not fit.
    EXPECT_EQ(pool::Take(kMiBFrames).capacity(), 0u);
    // With 4 MiB kept, a need of 1 MiB is refused because 4 is more than twice 1, and a need of 5
    // MiB because 4 is too little. A need of 3 MiB fits, since 4 lies between 3 and 6.
    EXPECT_EQ(pool::Take(5 * kMiBFrames).capacity(), 0u);
    std::vector<frame_t*> taken = pool::Take(3 * kMiBFrames);
    EXPECT_EQ(taken.data(), storage);
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(pool::KeptLists(), 0u);
    EXPECT_EQ(pool::KeptBytes(), 0u);
}

TEST_F(FrameListPool, SmallListsAreFreedAndTheCapsHold) {
    // Half a MiB is below what the pool keeps. Give still takes the storage from the caller, so
    // the capacity is 0 whether the list is kept or freed.
    std::vector<frame_t*> small = ListWithRoom(kMiBFrames / 2);
    pool::Give(small);
    EXPECT_EQ(small.capacity(), 0u);
    EXPECT_EQ(pool::KeptLists(), 0u);
    // One pointer more than the byte cap allows, so this list alone could never be kept.
    std::vector<frame_t*> huge = ListWithRoom(pool::kMaxKeptBytes / sizeof(frame_t*) + 1);
    pool::Give(huge);
    EXPECT_EQ(huge.capacity(), 0u);
    EXPECT_EQ(pool::KeptLists(), 0u);
    // Three lists more than the cap on their number; the surplus must not raise the count.
    for (size_t i = 0; i < pool::kMaxKeptLists + 3; ++i) {
        std::vector<frame_t*> list = ListWithRoom(kMiBFrames);
        pool::Give(list);
    }
    EXPECT_EQ(pool::KeptLists(), pool::kMaxKeptLists);
    EXPECT_EQ(pool::KeptBytes(), pool::kMaxKeptLists << 20);
    // Enough 32 MiB lists to pass the byte cap if all were kept. The check is an upper bound, so
    // it holds whether the pool refuses newcomers or drops older lists.
    for (size_t i = 0; i < pool::kMaxKeptBytes / (32u << 20) + 1; ++i) {
        std::vector<frame_t*> list = ListWithRoom(32 * kMiBFrames);
        pool::Give(list);
    }
    EXPECT_LE(pool::KeptBytes(), pool::kMaxKeptBytes);
}

// A progressive file of many one-byte samples in one chunk: lists of more than a MiB each.
ByteVector ManySamples(uint32_t count) {
    // One stts entry gives each sample a duration of 1, so a frame's dts equals its index. One
    // stsc entry puts them all in one chunk, and a fixed stsz size of 1 needs no size table.
    Box stbl = Box("stbl")
                   .Add(Box("stsd", 0, 0).U32(1).Add(SampleEntry(VideoTrack(1))))
                   .Add(Box("stts", 0, 0).U32(1).U32(count).U32(1))
                   .Add(Box("stsc", 0, 0).U32(1).U32(1).U32(count).U32(1))
                   .Add(Box("stsz", 0, 0).U32(1).U32(count));
    // The mdat comes before the moov, so the chunk offset depends on the ftyp alone: its size plus
    // the 8 bytes of the mdat header.
    const uint64_t mdatStart = Ftyp().Size();
    stbl.Add(Box("stco", 0, 0).U32(1).U32(static_cast<uint32_t>(mdatStart + 8)));
    Box minf = Box("minf").Add(Box("vmhd", 0, 1).Zeros(8)).Add(stbl);
    Box trak = Box("trak").Add(Tkhd(1)).Add(Box("mdia").Add(Mdhd(90000)).Add(Hdlr(true)).Add(minf));
    return Box::File()
        .Add(Ftyp())
        .Add(Box("mdat").Zeros(count))
        .Add(Box("moov").Add(Mvhd()).Add(trak))
        .Bytes();
}

TEST_F(FrameListPool, ADestroyedParserLeavesItsListsToTheNext) {
    TableThreadsFor threads(2);
    // Just over one MiB of pointers, so the lists are large enough to be kept.
    const ByteVector bytes = ManySamples(static_cast<uint32_t>(kMiBFrames + 1000));
    const frame_t* const* storage = nullptr;
    {
        ParserPtr parser = NewParser();
        ASSERT_EQ(parser->SetInputRules(static_cast<uint32_t>(vexo::mp4parser::RuleSet::Iso)), 0u);
        ASSERT_EQ(parser->FeedCompleteData(bytes.data(), bytes.size()), 0u);
        ASSERT_EQ(parser->GetFrames(1).size(), kMiBFrames + 1000);
        storage = parser->GetFrames(1).data();
    }
    EXPECT_EQ(pool::KeptLists(), 2u);  // the track's list and the merged one
    ParserPtr parser = NewParser();
    ASSERT_EQ(parser->SetInputRules(static_cast<uint32_t>(vexo::mp4parser::RuleSet::Iso)), 0u);
    ASSERT_EQ(parser->FeedCompleteData(bytes.data(), bytes.size()), 0u);
    const std::vector<frame_t*>& frames = parser->GetFrames(1);
    const std::vector<frame_t*>& merged = parser->GetAllFrames();
    // The second parser takes two lists, and which of them gets the old storage is left open. The
    // pool being empty afterwards shows that both were reused.
    EXPECT_TRUE(frames.data() == storage || merged.data() == storage);
    EXPECT_EQ(pool::KeptLists(), 0u);
    ASSERT_EQ(merged.size(), frames.size());
    // Samples are one byte each, so the last one, at index `kMiBFrames + 999`, lies that many
    // bytes past the start of the mdat payload.
    EXPECT_EQ(frames.back()->data.offset, Ftyp().Size() + 8 + kMiBFrames + 999);
    EXPECT_EQ(merged.back(), frames.back());
}

// Parsers on several threads at once, each building its table index on threads of its own and
// taking and leaving kept lists and blocks: every index whole (and, under ThreadSanitizer, no race).
TEST_F(FrameListPool, ParsersOnSeveralThreadsShareTheKeptMemory) {
    TableThreadsFor threads(3);
    const uint32_t count = static_cast<uint32_t>(kMiBFrames + 1000);
    const ByteVector bytes = ManySamples(count);
    std::atomic<int> whole{0};
    std::vector<std::thread> feeders;
    for (int t = 0; t < 4; ++t) {
        // Captures by reference are fine because the threads are joined before these locals go
        // away. `bytes` is const and shared by all four.
        feeders.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                ParserPtr parser = NewParser();
                parser->SetInputRules(static_cast<uint32_t>(vexo::mp4parser::RuleSet::Iso));
                if (parser->FeedCompleteData(bytes.data(), bytes.size()) != 0) continue;
                const std::vector<frame_t*>& frames = parser->GetFrames(1);
                const std::vector<frame_t*>& merged = parser->GetAllFrames();
                bool same = frames.size() == count && merged.size() == count;
                // Every 997th frame is enough of a sample. Testing `same` first keeps the loop
                // from indexing lists whose sizes differ, and ends it at the first mismatch.
                for (uint32_t i = 0; same && i < count; i += 997) {
                    same = frames[i] == merged[i] && frames[i]->dts == i && frames[i]->data.size == 1;
                }
                whole += same ? 1 : 0;
            }
        });
    }
    for (std::thread& feeder : feeders) feeder.join();
    // Four threads of three rounds each. A failed feed or a damaged index adds nothing, so either
    // one shows up as a lower total.
    EXPECT_EQ(whole.load(), 12);
}

}  // namespace
}  // namespace parser_test
