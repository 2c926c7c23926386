// What parsers leave behind under the kept-memory policy: a destroyed parser's storage goes back to
// the system (nothing kept) or to the pool for the next parser, and the pool stays under its cap
// however many parsers of whatever size run on however many threads.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "common/keptmemory.h"
#include "parsertestsupport.h"

namespace parser_test {
namespace {

namespace kept = vexo::keptmemory;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators hold freed memory back and shadow every page: resident size says nothing.
constexpr bool kResidentSizeTells = false;
#else
constexpr bool kResidentSizeTells = true;
#endif

constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kMiBFrames = kMiB / sizeof(frame_t*);

int64_t ResidentBytes() {
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

// Sets the cap for one scope and frees what is kept on both ends.
class CapFor {
  public:
    explicit CapFor(uint64_t bytes) : before_(kept::Cap()) {
        kept::FreeAll();
        kept::SetCap(bytes);
    }
    ~CapFor() {
        kept::FreeAll();
        kept::SetCap(before_);
    }

  private:
    uint64_t before_;
};

// A progressive file of many one-byte samples in one chunk: lists of more than a MiB each.
ByteVector ManySamples(uint32_t count) {
    Box stbl = Box("stbl")
                   .Add(Box("stsd", 0, 0).U32(1).Add(SampleEntry(VideoTrack(1))))
                   .Add(Box("stts", 0, 0).U32(1).U32(count).U32(1))
                   .Add(Box("stsc", 0, 0).U32(1).U32(1).U32(count).U32(1))
                   .Add(Box("stsz", 0, 0).U32(1).U32(count));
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

ParserPtr IsoParser() {
    ParserPtr parser = NewParser();
    parser->SetInputRules(static_cast<uint32_t>(vexo::mp4parser::RuleSet::Iso));
    return parser;
}

TEST(KeptMemory, ADestroyedParserLeavesItsListsToTheNext) {
    CapFor cap(kept::kDefaultCapBytes);
    if (kept::Cap() == 0) GTEST_SKIP() << "this build keeps nothing";
    TableThreadsFor threads(2);
    const ByteVector bytes = ManySamples(static_cast<uint32_t>(kMiBFrames + 1000));
    const frame_t* const* storage = nullptr;
    {
        ParserPtr parser = IsoParser();
        ASSERT_EQ(parser->FeedCompleteData(bytes.data(), bytes.size()), 0u);
        ASSERT_EQ(parser->GetFrames(1).size(), kMiBFrames + 1000);
        storage = parser->GetFrames(1).data();
    }
    // The frames, the track's list and the merged one, the tables.
    EXPECT_GE(kept::KeptBytes(), (kMiBFrames + 1000) * (sizeof(frame_t) + 2 * sizeof(frame_t*)));
    ParserPtr parser = IsoParser();
    ASSERT_EQ(parser->FeedCompleteData(bytes.data(), bytes.size()), 0u);
    const frame_list_t& frames = parser->GetFrames(1);
    const frame_list_t& merged = parser->GetAllFrames();
    EXPECT_TRUE(frames.data() == storage || merged.data() == storage);
    ASSERT_EQ(merged.size(), frames.size());
    EXPECT_EQ(frames.back()->data.offset, Ftyp().Size() + 8 + kMiBFrames + 999);
    EXPECT_EQ(merged.back(), frames.back());
}

// The index of a million frames holds ~100 MB; once its parser is freed, the resident size comes
// back to what it was, plus at most the cap.
TEST(KeptMemory, AFreedParsersStorageLeavesTheResidentSize) {
    TableThreadsFor threads(2);
    const uint32_t count = 1000000;
    const ByteVector bytes = ManySamples(count);
    for (uint64_t capBytes : {uint64_t{0}, kept::kDefaultCapBytes}) {
        CapFor cap(capBytes);
        // A first parser of the same shape, so that the allocator's own arenas and the test's
        // structures are as large before as after.
        IsoParser()->FeedCompleteData(bytes.data(), bytes.size());
        kept::FreeAll();
        const int64_t before = ResidentBytes();
        int64_t held = 0;
        {
            ParserPtr parser = IsoParser();
            ASSERT_EQ(parser->FeedCompleteData(bytes.data(), bytes.size()), 0u);
            ASSERT_EQ(parser->GetAllFrames().size(), count);
            held = ResidentBytes() - before;
        }
        const int64_t left = ResidentBytes() - before;
        EXPECT_LE(kept::KeptBytes(), kept::Cap());
        if (capBytes == 0) {
            EXPECT_EQ(kept::KeptBytes(), 0u);
        }
        if (!kResidentSizeTells) continue;
        EXPECT_GE(held, static_cast<int64_t>(count * sizeof(frame_t))) << "cap " << capBytes;
        EXPECT_LE(left, static_cast<int64_t>(kept::Cap() + 8 * kMiB))
            << "cap " << capBytes << ": held " << held << ", left " << left;
    }
}

// Parsers of different sizes on several threads, each building its table index on threads of its
// own and taking and leaving kept storage: every index whole, the pool never over its cap (and,
// under ThreadSanitizer, no race).
TEST(KeptMemory, ManyParsersOnSeveralThreadsKeepTheCap) {
    CapFor cap(12 * kMiB);
    TableThreadsFor threads(3);
    const uint32_t counts[] = {20000, 150000, static_cast<uint32_t>(kMiBFrames + 1000), 400000};
    std::vector<ByteVector> inputs;
    for (uint32_t count : counts) inputs.push_back(ManySamples(count));
    std::atomic<int> whole{0};
    std::atomic<uint64_t> most{0};
    std::vector<std::thread> feeders;
    for (int t = 0; t < 4; ++t) {
        feeders.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round) {
                const size_t which = static_cast<size_t>(t + round) % inputs.size();
                const uint32_t count = counts[which];
                {
                    ParserPtr parser = IsoParser();
                    if (parser->FeedCompleteData(inputs[which].data(), inputs[which].size()) != 0) continue;
                    const frame_list_t& frames = parser->GetFrames(1);
                    const frame_list_t& merged = parser->GetAllFrames();
                    bool same = frames.size() == count && merged.size() == count;
                    for (uint32_t i = 0; same && i < count; i += 997) {
                        same = frames[i] == merged[i] && frames[i]->dts == i && frames[i]->data.size == 1;
                    }
                    whole += same ? 1 : 0;
                }
                const uint64_t now = kept::KeptBytes();
                uint64_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
            }
        });
    }
    for (std::thread& feeder : feeders) feeder.join();
    EXPECT_EQ(whole.load(), 24);
    EXPECT_LE(most.load(), 12 * kMiB);
    if (kept::Cap() != 0) {
        EXPECT_GT(most.load(), 0u) << "something was kept";
    }
}

}  // namespace
}  // namespace parser_test
