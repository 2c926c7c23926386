// Live input over real time: a file grown by a writer thread while it is indexed, a file that
// shrinks, and a stream that keeps a window of fragments in bounded memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "atoms/indexbuilder.h"
#include "common/keptmemory.h"
#include "datasource.h"
#include "framerecords.h"
#include "mp4synth.h"
#include "parserfeeds.h"

using namespace vexo::mp4parser;
using testsupport::DumpIndex;
using testsupport::NewParser;
using testsupport::ParserPtr;
using testsupport::ResidentBytes;
using testsupport::TopLevelAtom;

namespace {

constexpr ErrorCode kNeedMoreData = ParserError(MP4_ERR_NEED_MORE_DATA);
constexpr ErrorCode kRangeNotAvailable = DataSourceError(DS_ERR_RANGE_NOT_AVAILABLE);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators hold freed memory back and shadow every page: resident size says nothing.
constexpr bool kResidentSizeTells = false;
#else
constexpr bool kResidentSizeTells = true;
#endif

uint32_t BigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::vector<uint8_t> Synthetic(uint32_t seconds) {
    vexo::synth::SynthOptions options;
    options.seconds = seconds;
    return vexo::synth::BuildFragmentedFile(options);
}

// Where each chunk of a live stream ends: the header atoms, then each moof with its mdat.
std::vector<uint64_t> FragmentEnds(const std::vector<uint8_t>& bytes) {
    std::vector<uint64_t> ends;
    for (const TopLevelAtom& atom : testsupport::WalkTopLevel(bytes)) {
        if (atom.type != "moof") ends.push_back(atom.end);
    }
    return ends;
}

std::string WholeIndex(const std::vector<uint8_t>& bytes, RuleSet rules = RuleSet::Strict) {
    ParserPtr parser = NewParser();
    parser->SetInputRules(static_cast<uint32_t>(rules));
    EXPECT_EQ(parser->FeedCompleteData(bytes.data(), bytes.size()), 0u);
    return DumpIndex(*parser);
}

class TempPath {
  public:
    TempPath() {
        char name[] = "/tmp/vexo-live-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path_ = name;
    }
    ~TempPath() { std::remove(path_.c_str()); }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

void Append(const std::string& path, const uint8_t* data, size_t length) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
}

class LiveFileRules : public testing::TestWithParam<RuleSet> {};

TEST_P(LiveFileRules, AFileGrownByAWriterThreadIsIndexedAsItGrows) {
    const std::vector<uint8_t> bytes = Synthetic(30);
    const std::vector<uint64_t> ends = FragmentEnds(bytes);
    TempPath file;
    // Only the ftyp so far: nothing to index yet.
    Append(file.Path(), bytes.data(), ends[0]);
    ParserPtr parser = NewParser();
    ASSERT_EQ(parser->SetInputRules(static_cast<uint32_t>(GetParam())), 0u);
    ASSERT_EQ(parser->FeedFile(file.Path()), kNeedMoreData);

    std::atomic<bool> written{false};
    std::thread writer([&] {
        // Odd cuts, so that updates see fragments and headers in halves as well.
        for (uint64_t at = ends[0]; at < bytes.size();) {
            const uint64_t step = std::min<uint64_t>(7777, bytes.size() - at);
            Append(file.Path(), bytes.data() + at, step);
            at += step;
            std::this_thread::yield();
        }
        written = true;
    });
    uint64_t frames = 0;
    uint64_t updates = 0;
    for (bool last = false; !last;) {
        last = written.load();
        const ErrorCode code = parser->FeedDataUpdate();
        ASSERT_TRUE(code == 0 || (code == kNeedMoreData && frames == 0)) << std::hex << code;
        if (code != 0) continue;
        const update_t& update = parser->GetLastUpdate();
        // Each update brings whole fragments that follow the frames before them.
        EXPECT_EQ(update.allFramesFrom, frames);
        frames += update.framesAdded;
        ASSERT_EQ(parser->GetAllFrames().size(), frames);
        ++updates;
    }
    writer.join();
    EXPECT_EQ(DumpIndex(*parser), WholeIndex(bytes, GetParam()));
    EXPECT_GT(updates, 0u);
}

// Under iso rules a file cut inside a fragment parses at once, the cut fragment left out; updates go
// on from there.
TEST(LiveFile, AnUpdateGoesOnFromTheIncompleteTailOfAnIsoFeed) {
    const std::vector<uint8_t> bytes = Synthetic(6);
    const std::vector<uint64_t> ends = FragmentEnds(bytes);
    TempPath file;
    const uint64_t cut = ends[3] + (ends[4] - ends[3]) / 2;  // inside the third fragment
    Append(file.Path(), bytes.data(), cut);
    ParserPtr parser = NewParser();
    ASSERT_EQ(parser->SetInputRules(static_cast<uint32_t>(RuleSet::Iso)), 0u);
    ASSERT_EQ(parser->FeedFile(file.Path()), 0u);
    ASSERT_EQ(parser->GetInfo().moofs.size(), 2u);
    const size_t first = parser->GetAllFrames().size();
    Append(file.Path(), bytes.data() + cut, bytes.size() - cut);
    ASSERT_EQ(parser->FeedDataUpdate(), 0u);
    EXPECT_EQ(parser->GetLastUpdate().fragmentCount, 4u);
    EXPECT_EQ(parser->GetLastUpdate().allFramesFrom, first);
    EXPECT_EQ(DumpIndex(*parser), WholeIndex(bytes, RuleSet::Iso));
}

// Fragments stored out of decode order are sorted into the lists by the update that brings them,
// as one complete feed sorts them.
TEST(LiveOrder, AFragmentOutOfDecodeOrderIsSortedIn) {
    const std::vector<uint8_t> bytes = Synthetic(8);
    const std::vector<uint64_t> ends = FragmentEnds(bytes);
    // ends: ftyp, moov, then one per fragment; fragments are moof+mdat pairs addressed from their moof.
    std::vector<std::vector<uint8_t>> chunks;
    for (size_t i = 0; i < ends.size(); ++i) {
        const uint64_t from = i == 0 ? 0 : ends[i - 1];
        chunks.emplace_back(bytes.begin() + from, bytes.begin() + ends[i]);
    }
    std::swap(chunks[4], chunks[6]);  // the third and fifth fragments trade places
    std::vector<uint8_t> shuffled;
    for (const auto& chunk : chunks) shuffled.insert(shuffled.end(), chunk.begin(), chunk.end());
    for (RuleSet rules : {RuleSet::Strict, RuleSet::Iso}) {
        ParserPtr parser = NewParser();
        parser->SetInputRules(static_cast<uint32_t>(rules));
        parser->FeedDataBegin();
        bool sortedIn = false;
        for (const auto& chunk : chunks) {
            ASSERT_EQ(parser->FeedDataChunk(chunk.data(), chunk.size()), 0u);
            const ErrorCode code = parser->FeedDataUpdate();
            ASSERT_TRUE(code == 0 || parser->GetTracks().empty()) << std::hex << code;
            for (const auto& entry : parser->GetLastUpdate().tracks) {
                const uint64_t size = parser->GetFrames(entry.first).size();
                sortedIn |= entry.second.from + entry.second.count < size;
            }
        }
        EXPECT_TRUE(sortedIn) << "the fifth fragment, coming early, goes before the frames of the fourth";
        EXPECT_EQ(DumpIndex(*parser), WholeIndex(shuffled, rules));
    }
}

// A fragment without the traf of one of the tracks is refused under strict rules: the update that
// brings it takes every track's list back to where it stood, whichever track fails first, shows
// an empty update, and later updates give the same failure.
TEST(LiveFailure, AFailedUpdateTakesEveryTrackBack) {
    const std::vector<uint8_t> bytes = Synthetic(6);
    const std::vector<uint64_t> ends = FragmentEnds(bytes);
    constexpr size_t kBadFragment = 3;
    const uint64_t moofStart = ends[kBadFragment + 1];
    std::vector<uint64_t> trafs;  // the trafs of the bad fragment's moof
    const uint64_t moofEnd = moofStart + BigEndian32(bytes.data() + moofStart);
    for (uint64_t at = moofStart + 8; at < moofEnd; at += BigEndian32(bytes.data() + at)) {
        if (std::equal(bytes.begin() + at + 4, bytes.begin() + at + 8, "traf")) trafs.push_back(at);
    }
    ASSERT_EQ(trafs.size(), 2u);
    for (uint64_t traf : trafs) {
        std::vector<uint8_t> edited = bytes;
        std::copy_n("free", 4, edited.begin() + traf + 4);  // the moof then holds one track only
        ParserPtr parser = NewParser();
        parser->FeedDataBegin();
        std::string before;
        ErrorCode failure = 0;
        for (size_t i = 0; i < ends.size(); ++i) {
            const uint64_t from = i == 0 ? 0 : ends[i - 1];
            ASSERT_EQ(parser->FeedDataChunk(edited.data() + from, ends[i] - from), 0u);
            const ErrorCode code = parser->FeedDataUpdate();
            if (i < kBadFragment + 2) {
                ASSERT_TRUE(code == 0 || code == kNeedMoreData) << std::hex << code;
                before = DumpIndex(*parser);
                continue;
            }
            if (i == kBadFragment + 2) failure = code;
            EXPECT_EQ(code, ParserError(MP4_ERR_INVALID_PARAMETERS)) << "update " << i;
            EXPECT_EQ(code, failure);
            const update_t& update = parser->GetLastUpdate();
            EXPECT_EQ(update.framesAdded, 0u);
            EXPECT_EQ(update.fragmentCount, 0u);
            EXPECT_TRUE(update.tracks.empty());
            EXPECT_EQ(parser->GetFragmentCount(), kBadFragment);
            for (const auto& entry : parser->GetTracks()) {
                EXPECT_EQ(entry.second->framesCount, parser->GetFrames(entry.first).size());
            }
            EXPECT_EQ(DumpIndex(*parser), before) << "the failed update left the index changed";
        }
        // The same stream whose frames nobody asks for: the records are taken back as the lists
        // were, and no frame_t is built until the lists are asked for at the end.
        ParserPtr quiet = NewParser();
        const uint64_t asked = FrameArena::FramesAskedFor();
        quiet->FeedDataBegin();
        std::string copied;
        for (size_t i = 0; i < ends.size(); ++i) {
            const uint64_t from = i == 0 ? 0 : ends[i - 1];
            ASSERT_EQ(quiet->FeedDataChunk(edited.data() + from, ends[i] - from), 0u);
            const ErrorCode code = quiet->FeedDataUpdate();
            if (i < kBadFragment + 2) {
                copied = testsupport::DumpCopiedFrames(*quiet);
                continue;
            }
            EXPECT_EQ(code, failure) << "update " << i;
            EXPECT_TRUE(quiet->GetLastUpdate().tracks.empty());
            EXPECT_EQ(testsupport::DumpCopiedFrames(*quiet), copied)
                << "the failed update left the records changed";
        }
        EXPECT_EQ(FrameArena::FramesAskedFor(), asked) << "no frame_t built";
        EXPECT_EQ(DumpIndex(*quiet), DumpIndex(*parser));
    }
}

INSTANTIATE_TEST_SUITE_P(BothRules, LiveFileRules, testing::Values(RuleSet::Strict, RuleSet::Iso));

TEST(LiveFile, AFileThatShrinksFailsForGood) {
    const std::vector<uint8_t> bytes = Synthetic(4);
    const std::vector<uint64_t> ends = FragmentEnds(bytes);
    TempPath file;
    Append(file.Path(), bytes.data(), ends[2]);
    ParserPtr parser = NewParser();
    ASSERT_EQ(parser->FeedFile(file.Path()), 0u);
    const size_t indexed = parser->GetAllFrames().size();
    ASSERT_NE(indexed, 0u);
    ASSERT_EQ(truncate(file.Path().c_str(), static_cast<off_t>(ends[1])), 0);
    EXPECT_EQ(parser->FeedDataUpdate(), kRangeNotAvailable);
    // The index of the earlier reads stays, as after any failed update; nothing new is read.
    EXPECT_EQ(parser->GetAllFrames().size(), indexed);
    EXPECT_EQ(parser->GetLastUpdate().fragmentCount, 0u);
    Append(file.Path(), bytes.data() + ends[1], bytes.size() - ends[1]);
    EXPECT_EQ(parser->FeedDataUpdate(), kRangeNotAvailable);
    EXPECT_EQ(parser->GetAllFrames().size(), indexed);
    EXPECT_FALSE(parser->GetTracks().empty());
}

// Feeds a chunk per fragment with an update after each, keeping `window` fragments and
// releasing the input before them.
struct WindowedStream {
    explicit WindowedStream(const std::vector<uint8_t>& bytes_, uint64_t window_,
                            ParserPtr parser_ = NewParser())
        : bytes(bytes_), ends(FragmentEnds(bytes_)), window(window_), parser(std::move(parser_)) {
        parser->FeedDataBegin();
    }

    // Feeds chunk i (0 is the header); false when there is none.
    bool Next() {
        if (fed >= ends.size()) return false;
        const uint64_t from = fed == 0 ? 0 : ends[fed - 1];
        EXPECT_EQ(parser->FeedDataChunk(bytes.data() + from, ends[fed] - from), 0u);
        ++fed;
        const ErrorCode code = parser->FeedDataUpdate();
        EXPECT_TRUE(code == 0 || (code == kNeedMoreData && parser->GetTracks().empty())) << std::hex << code;
        const uint64_t total = parser->GetFirstFragment() + parser->GetFragmentCount();
        if (window != 0 && total > window) {
            EXPECT_EQ(parser->DropFragmentsBefore(total - window), 0u);
            EXPECT_EQ(parser->ReleaseDataBefore(parser->GetFragment(total - window)->start), 0u);
        }
        return true;
    }

    const std::vector<uint8_t>& bytes;
    std::vector<uint64_t> ends;
    uint64_t window;
    ParserPtr parser;
    size_t fed = 0;
};

TEST(LiveWindow, DroppedFragmentsLeaveTheIndexAndReleasedBytesFailCleanly) {
    const std::vector<uint8_t> bytes = Synthetic(40);
    WindowedStream stream(bytes, 10);
    std::vector<frame_t> early;  // copies of frames that the window drops later
    while (stream.Next()) {
        if (stream.fed == 3) {
            for (const frame_t* f : stream.parser->GetAllFrames()) early.push_back(*f);
        }
    }
    MP4Parser& parser = *stream.parser;
    ASSERT_EQ(parser.GetFragmentCount(), 10u);
    ASSERT_EQ(parser.GetFirstFragment(), 30u);
    ASSERT_EQ(parser.GetInfo().moofs.size(), 10u);
    ASSERT_EQ(parser.GetFragment(29), nullptr);
    // The index holds the last ten fragments: exactly the frames of their moofs.
    const fragment_t* first = parser.GetFragment(30);
    ASSERT_NE(first, nullptr);
    uint64_t held = 0;
    for (uint64_t i = 30; i < 40; ++i) {
        for (const auto& entry : parser.GetFragment(i)->frames) held += entry.second.count;
    }
    EXPECT_EQ(parser.GetAllFrames().size(), held);
    // The last update's frames keep their place at the ends of the lists the window shortened.
    const update_t& update = parser.GetLastUpdate();
    uint64_t newest = 0;
    for (const auto& entry : parser.GetFragment(39)->frames) newest += entry.second.count;
    EXPECT_EQ(update.framesAdded, newest);
    for (const auto& entry : update.tracks) {
        EXPECT_EQ(entry.second.from + entry.second.count, parser.GetFrames(entry.first).size());
    }
    for (const frame_t* f : parser.GetAllFrames()) {
        ASSERT_GE(f->data.offset, first->start);
        ErrorCode err = 0;
        const uint8_t* data = parser.GetData(nullptr, f->data.offset, f->data.size, err);
        ASSERT_NE(data, nullptr);
        ASSERT_EQ(0, memcmp(data, bytes.data() + f->data.offset, f->data.size));
    }
    // The bytes of a dropped frame were released: null and a code, no crash, no zeros.
    ASSERT_FALSE(early.empty());
    ErrorCode err = 0;
    EXPECT_EQ(parser.GetData(nullptr, early.front().data.offset, early.front().data.size, err), nullptr);
    EXPECT_EQ(err, kRangeNotAvailable);
    // Releasing what is not parsed yet is refused.
    EXPECT_EQ(parser.ReleaseDataBefore(bytes.size() + 1), ParserError(MP4_ERR_INVALID_PARAMETERS));
}

TEST(LiveWindow, AReleasedFrameOfTheIndexFailsCleanly) {
    const std::vector<uint8_t> bytes = Synthetic(5);
    WindowedStream stream(bytes, 0);
    while (stream.Next()) {
    }
    MP4Parser& parser = *stream.parser;
    const frame_t* f = parser.GetFrameAt(0);
    ASSERT_EQ(parser.ReleaseDataBefore(f->data.offset + 1), 0u);
    ErrorCode err = 0;
    EXPECT_EQ(parser.GetData(nullptr, f->data.offset, f->data.size, err), nullptr);
    EXPECT_EQ(err, kRangeNotAvailable);
    // The frame stays in the index; a frame after the released bytes still reads.
    EXPECT_EQ(parser.GetFrameAt(0), f);
    const frame_t* later = parser.GetAllFrames().back();
    EXPECT_NE(parser.GetData(nullptr, later->data.offset, later->data.size, err), nullptr);
}

TEST(LiveWindow, ResidentMemoryStaysFlatWithAWindow) {
    if (!kResidentSizeTells) GTEST_SKIP() << "resident size means nothing under a sanitizer";
    // Ten minutes of stream, about 30 MB; the window keeps 60 fragments (a minute).
    const std::vector<uint8_t> bytes = Synthetic(600);
    WindowedStream stream(bytes, 60);
    uint64_t settled = 0;
    while (stream.Next()) {
        if (stream.fed == 121) settled = ResidentBytes();
    }
    const uint64_t grown = ResidentBytes() - std::min(settled, ResidentBytes());
    // Without release the nine minutes after the first two would stay resident (~25 MB).
    EXPECT_LT(grown, 4u << 20) << "resident size grew by " << grown << " bytes";
    EXPECT_EQ(stream.parser->GetFragmentCount(), 60u);
}

// A parser fed again keeps its frame blocks and lists: each feed, longer or shorter than the one
// before, failed or live with a window, must still show exactly a fresh parser's index.
TEST(ReusedParser, EveryFeedShowsWhatAFreshParserShows) {
    const std::vector<uint8_t> longer = Synthetic(60), shorter = Synthetic(3), middle = Synthetic(20);
    const std::vector<uint8_t> cut(middle.begin(), middle.begin() + FragmentEnds(middle).front() / 2);
    const struct {
        const char* what;
        const std::vector<uint8_t>& bytes;
        bool chunked;
    } feeds[] = {
        {"20 s", middle, false},         {"60 s", longer, false}, {"3 s", shorter, true},
        {"cut in the moov", cut, false}, {"60 s", longer, true},  {"cut in the moov", cut, true},
        {"20 s", middle, true},          {"3 s", shorter, false},
    };
    auto feed = [](MP4Parser& parser, const std::vector<uint8_t>& bytes, bool chunked) {
        if (!chunked) return parser.FeedCompleteData(bytes.data(), bytes.size());
        parser.FeedDataBegin();
        EXPECT_EQ(parser.FeedDataChunk(bytes.data(), bytes.size()), 0u);
        return parser.FeedDataEnd();
    };
    ParserPtr reused = NewParser();
    for (const auto& f : feeds) {
        ParserPtr fresh = NewParser();
        const ErrorCode expected = feed(*fresh, f.bytes, f.chunked);
        EXPECT_EQ(feed(*reused, f.bytes, f.chunked), expected) << f.what;
        EXPECT_EQ(DumpIndex(*reused), DumpIndex(*fresh)) << f.what << (f.chunked ? " in chunks" : "");
        EXPECT_EQ(reused->GetFragmentCount(), fresh->GetFragmentCount()) << f.what;
        if (expected != 0) {
            EXPECT_TRUE(reused->GetTracks().empty()) << f.what;
            EXPECT_TRUE(reused->GetAllFrames().empty()) << f.what;
        }
    }
    // A live stream with a window after a long feed: the same fragments and frames as on a fresh parser.
    const std::vector<uint8_t> stream = Synthetic(40);
    ASSERT_EQ(feed(*reused, longer, false), 0u);
    WindowedStream onReused(stream, 10, std::move(reused)), onFresh(stream, 10);
    while (onReused.Next()) ASSERT_TRUE(onFresh.Next());
    EXPECT_EQ(DumpIndex(*onReused.parser), DumpIndex(*onFresh.parser));
    EXPECT_EQ(onReused.parser->GetFirstFragment(), 30u);
    EXPECT_EQ(onReused.parser->GetFirstFragment(), onFresh.parser->GetFirstFragment());
}

// What a reused parser keeps is bounded by its last feed: inputs of ever other sizes, complete, in
// chunks and live, do not make it grow.
TEST(ReusedParser, FeedsOfManySizesKeepResidentMemoryFlat) {
    const std::vector<uint32_t> seconds = {300, 7, 120, 1, 45, 200};  // one fragment a second
    std::vector<std::vector<uint8_t>> inputs;
    for (uint32_t length : seconds) inputs.push_back(Synthetic(length));
    ParserPtr parser = NewParser();
    uint64_t settled = 0;
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        // What the kept pool holds (bounded by its cap, tested on its own) is freed before each
        // reading: only what the parser holds counts.
        if (round == 2) {
            vexo::keptmemory::FreeAll();
            settled = ResidentBytes();
        }
        for (size_t i = 0; i < inputs.size(); ++i) {
            const size_t which = (i + round) % inputs.size();
            const std::vector<uint8_t>& bytes = inputs[which];
            if ((which + round) % 3 == 0) {
                ASSERT_EQ(parser->FeedCompleteData(bytes.data(), bytes.size()), 0u);
            } else {
                parser->FeedDataBegin();
                ASSERT_EQ(parser->FeedDataChunk(bytes.data(), bytes.size()), 0u);
                ASSERT_EQ(parser->FeedDataEnd(), 0u);
            }
            ASSERT_EQ(parser->GetFragmentCount(), seconds[which]);
        }
        WindowedStream live(inputs[round % inputs.size()], 5, std::move(parser));
        while (live.Next()) {
        }
        parser = std::move(live.parser);
    }
    if (!kResidentSizeTells) GTEST_SKIP() << "resident size means nothing under a sanitizer";
    vexo::keptmemory::FreeAll();
    const uint64_t grown = ResidentBytes() - std::min(settled, ResidentBytes());
    // Keeping every feed's blocks and lists would add ~2.5 MB a round.
    EXPECT_LT(grown, 4u << 20) << "resident size grew by " << grown << " bytes";
}

}  // namespace

// The frame lists come out the same whether they are asked for after every step of a live stream
// or only at its end, with a window dropping old fragments and the input released behind it, and
// the same as frames built at once from the first parse on: the first parse holds its fragments
// as records, which the first update, drop or request turns into frames.
TEST(LiveRecords, FramesAskedForLateEqualFramesAskedForAtEveryStep) {
    const std::vector<uint8_t> bytes = Synthetic(10);
    const std::vector<uint64_t> ends = FragmentEnds(bytes);  // ftyp, moov, then one per fragment
    struct Run {
        bool records;
        bool askEveryStep;
    };
    for (RuleSet rules : {RuleSet::Strict, RuleSet::Iso}) {
        std::vector<std::vector<std::string>> steps;
        for (Run run : {Run{false, true}, Run{true, true}, Run{true, false}}) {
            SetFrameRecords(run.records);
            ParserPtr parser = NewParser();
            parser->SetInputRules(static_cast<uint32_t>(rules));
            std::vector<std::string> seen;
            auto step = [&](const char* what) {
                if (run.askEveryStep) seen.push_back(what + std::string("\n") + DumpIndex(*parser));
            };
            parser->FeedDataBegin();
            // Three fragments in the first parse, then a window of four, then the rest one at a time.
            ASSERT_EQ(parser->FeedDataChunk(bytes.data(), ends[4]), 0u);
            ASSERT_EQ(parser->FeedDataUpdate(), 0u);
            step("first parse");
            ASSERT_EQ(parser->DropFragmentsBefore(1), 0u);
            step("window");
            for (size_t i = 5; i < ends.size(); ++i) {
                ASSERT_EQ(parser->FeedDataChunk(bytes.data() + ends[i - 1], ends[i] - ends[i - 1]), 0u);
                ASSERT_EQ(parser->FeedDataUpdate(), 0u);
                step("update");
                const uint64_t first = parser->GetFirstFragment();
                if (parser->GetFragmentCount() > 4) {
                    ASSERT_EQ(parser->DropFragmentsBefore(first + parser->GetFragmentCount() - 4), 0u);
                    ASSERT_EQ(
                        parser->ReleaseDataBefore(parser->GetFragment(parser->GetFirstFragment())->start),
                        0u);
                    step("window and release");
                }
            }
            seen.push_back("end\n" + DumpIndex(*parser));
            steps.push_back(seen);
        }
        SetFrameRecords(true);
        EXPECT_EQ(steps[1], steps[0]) << "asked for at every step";
        EXPECT_EQ(steps[2].back(), steps[0].back()) << "asked for at the end only";
        EXPECT_GT(steps[0].size(), 10u);
    }
}

// A long stream followed with a window, its frames never asked for, builds no frame_t: each update
// appends records, each drop takes them off and gives their storage back once most of it is
// dropped. What it hands out along the way (frames copied out of the records, updates, counts,
// fragments) equals what the frames built at once give, and so do the lists asked for at the end.
TEST(LiveRecords, AWindowedStreamNobodyAsksForBuildsNoFrame) {
    const std::vector<uint8_t> bytes = Synthetic(240);  // audio passes 4096 dropped frames twice
    const std::vector<uint64_t> ends = FragmentEnds(bytes);
    constexpr uint64_t kWindow = 5;
    for (RuleSet rules : {RuleSet::Strict, RuleSet::Iso}) {
        std::vector<std::string> seen[2];
        for (bool records : {true, false}) {
            SetFrameRecords(records);
            ParserPtr parser = NewParser();
            parser->SetInputRules(static_cast<uint32_t>(rules));
            const uint64_t asked = FrameArena::FramesAskedFor();
            parser->FeedDataBegin();
            uint64_t from = 0;
            for (size_t i = 0; i < ends.size(); ++i) {
                ASSERT_EQ(parser->FeedDataChunk(bytes.data() + from, ends[i] - from), 0u);
                from = ends[i];
                const ErrorCode code = parser->FeedDataUpdate();
                ASSERT_TRUE(code == 0 || (i < 2 && code == ParserError(MP4_ERR_NEED_MORE_DATA)))
                    << i << " " << code;
                const uint64_t end = parser->GetFirstFragment() + parser->GetFragmentCount();
                if (end > kWindow) {
                    ASSERT_EQ(parser->DropFragmentsBefore(end - kWindow), 0u);
                    bounds_t first;
                    ASSERT_TRUE(parser->GetFragmentBounds(end - kWindow, first));
                    ASSERT_EQ(parser->ReleaseDataBefore(first.offset), 0u);
                }
                if (i % 16 == 0 || i + 1 == ends.size()) {
                    seen[records].push_back((records ? testsupport::DumpCopiedFrames(*parser)
                                                     : testsupport::DumpListedFrames(*parser)) +
                                            testsupport::DumpHeld(*parser));
                }
            }
            if (records) {
                EXPECT_EQ(FrameArena::FramesAskedFor(), asked) << "no frame_t built";
            }
            seen[records].push_back(DumpIndex(*parser));
        }
        SetFrameRecords(true);
        ASSERT_EQ(seen[1].size(), seen[0].size());
        for (size_t i = 0; i < seen[0].size(); ++i) EXPECT_EQ(seen[1][i], seen[0][i]) << "step " << i;
    }
}
