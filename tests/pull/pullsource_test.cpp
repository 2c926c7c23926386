#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "datasourcepull.h"
#include "inputrules.h"
#include "mp4synth.h"
#include "parserfeeds.h"
#include "pullreaders.h"

namespace fs = std::filesystem;
using testsupport::MemoryPullReader;
using testsupport::Misbehaviour;
using vexo::mp4parser::MP4Parser;
using vexo::mp4parser::ParserError;
using vexo::mp4parser::RuleSet;

namespace {

std::vector<fs::path> CommittedInputs() {
    std::vector<fs::path> files;
    for (const char* dir : {"fuzz/regressions", "fuzz/corpus", "tests/data"}) {
        const fs::path below = fs::path(VEXO_SOURCE_DIR) / dir;
        if (!fs::is_directory(below)) continue;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(below))
            if (e.is_regular_file() && e.path().filename() != "README.md") files.push_back(e.path());
    }
    return files;
}

std::vector<uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Outcome {
    ErrorCode code;
    std::string index;
};

// The index, and every frame's bytes read back through the parser.
std::string FramesRead(MP4Parser& parser, const std::vector<uint8_t>& bytes) {
    std::string text;
    std::vector<uint8_t> buffer(bytes.size() + 1);
    for (const vexo::mp4parser::frame_t* f : parser.GetAllFrames()) {
        ErrorCode err = 0;
        const uint8_t* got = parser.GetData(buffer.data(), f->data.offset, f->data.size, err);
        const bool inside = f->data.offset <= bytes.size() && f->data.size <= bytes.size() - f->data.offset;
        if (got == nullptr) {
            if (inside && f->data.size != 0) text += "missing ";
        } else if (!inside || !std::equal(got, got + f->data.size, bytes.begin() + f->data.offset)) {
            text += "wrong ";
        }
    }
    return text;
}

Outcome ByFile(const fs::path& path, RuleSet rules) {
    testsupport::ParserPtr parser = testsupport::NewParser();
    parser->SetInputRules(static_cast<uint32_t>(rules));
    const ErrorCode code = parser->FeedFile(path.string());
    return {code, testsupport::DumpIndex(*parser)};
}

struct PullSetup {
    const char* name;
    PullOptions options;
    bool parallel;
    Misbehaviour every;  // kHalf: every read returns half of what is asked
    size_t rangesPerRead = 1;
};

// A known round trip of 1 us: the plan then never depends on how fast a loaded machine (or a
// sanitizer) happens to answer the test's reads in memory, so read counts are the same every run.
PullOptions Options(uint64_t window = PullOptions().window, ReadThrough through = ReadThrough::kAuto) {
    PullOptions options;
    options.window = window;
    options.readThrough = through;
    options.roundTripHintMicros = 1;
    return options;
}

// Reads through the media of at most a few KiB, so that small inputs take several, read ahead.
PullOptions ThroughInSteps() {
    PullOptions options = Options(512, ReadThrough::kAlways);
    options.maxReadThrough = 2048;
    return options;
}

const PullSetup kSetups[] = {
    {"default", PullOptions(), false, Misbehaviour::kNone},
    {"small window, parallel", Options(512), true, Misbehaviour::kNone},
    {"read through", Options(4096, ReadThrough::kAlways), false, Misbehaviour::kNone},
    {"read through in steps, ahead", ThroughInSteps(), true, Misbehaviour::kNone},
    {"read through in steps, one thread", ThroughInSteps(), false, Misbehaviour::kNone},
    {"half reads", Options(1024), true, Misbehaviour::kHalf},
    {"byte ranges", Options(512), true, Misbehaviour::kNone, 5},
    {"byte ranges, one at a time", Options(512), false, Misbehaviour::kNone, 3},
};

}  // namespace

// Whatever the plan reads, the parser sees the input's bytes: every committed input gives the
// code and the index FeedFile gives, under both rule sets, and every frame reads back.
TEST(PullFeed, EveryCommittedInputIndexesAsFeedFile) {
    const std::vector<fs::path> files = CommittedInputs();
    ASSERT_GT(files.size(), 100u);
    size_t indexed = 0;
    for (const fs::path& file : files) {
        const std::vector<uint8_t> bytes = ReadAll(file);
        for (RuleSet rules : {RuleSet::Strict, RuleSet::Iso}) {
            const Outcome want = ByFile(file, rules);
            indexed += want.code == 0;
            for (const PullSetup& setup : kSetups) {
                MemoryPullReader reader(bytes, setup.parallel);
                if (setup.every == Misbehaviour::kHalf) reader.MisbehaveAt(0, Misbehaviour::kHalf);
                reader.TakeRanges(setup.rangesPerRead);
                testsupport::ParserPtr parser = testsupport::NewParser();
                parser->SetInputRules(static_cast<uint32_t>(rules));
                const ErrorCode code = parser->FeedPull(reader, setup.options);
                const std::string what =
                    file.string() + " " + setup.name + " rules " + std::to_string(static_cast<int>(rules));
                EXPECT_EQ(code, want.code) << what;
                EXPECT_EQ(testsupport::DumpIndex(*parser), want.index) << what;
                EXPECT_EQ(FramesRead(*parser, bytes), "") << what;
                EXPECT_STREQ(parser->GetReadFailureText(), "") << what;
                if (setup.every != Misbehaviour::kHalf) {
                    EXPECT_EQ(parser->GetReadStats().reads, reader.Reads().size()) << what;
                }
            }
        }
    }
    EXPECT_GT(indexed, 20u);
}

namespace {

struct Planned {
    ErrorCode code;
    ReadStats stats;
    std::vector<MemoryPullReader::Logged> reads;
};

Planned PullFeedOf(const std::vector<uint8_t>& bytes, const PullOptions& options, RuleSet rules,
                   bool parallel = false, size_t rangesPerRead = 1) {
    MemoryPullReader reader(bytes, parallel);
    reader.TakeRanges(rangesPerRead);
    testsupport::ParserPtr parser = testsupport::NewParser();
    parser->SetInputRules(static_cast<uint32_t>(rules));
    Planned planned;
    planned.code = parser->FeedPull(reader, options);
    planned.stats = parser->GetReadStats();
    planned.reads = reader.Reads();
    return planned;
}

uint64_t BoxBytes(const std::vector<uint8_t>& bytes, const std::string& type) {
    uint64_t total = 0;
    for (const testsupport::TopLevelAtom& atom : testsupport::WalkTopLevel(bytes))
        if (atom.type == type) total += atom.end - atom.start;
    return total;
}

std::string Describe(const Planned& planned) {
    std::string text = "reads:";
    for (const MemoryPullReader::Logged& read : planned.reads)
        text += " " + std::to_string(read.offset) + "+" + std::to_string(read.length);
    return text;
}

}  // namespace

// A progressive file costs its moov and the headers before it: faststart one or two reads, moov
// at the end at most three, with no limit on the moov's size.
TEST(PullPlan, ProgressiveReadsTheMoovAndTheHeadersBeforeIt) {
    vexo::synth::SynthOptions synth;
    synth.seconds = 600;
    const std::vector<uint8_t> synthetic = vexo::synth::BuildProgressiveFile(synth);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint64_t window;
        uint64_t maxReads;
    } cases[] = {
        {"faststart", ReadAll(fs::path(VEXO_SOURCE_DIR) / "tests/data/progressive/faststart_av.mp4"), 1024,
         2},
        {"moov at end", ReadAll(fs::path(VEXO_SOURCE_DIR) / "tests/data/progressive/moov_at_end_av.mp4"),
         1024, 3},
        {"ten minutes, moov at end", synthetic, 64 * 1024, 3},
    };
    for (const Case& c : cases) {
        const uint64_t moov = BoxBytes(c.bytes, "moov");
        ASSERT_GT(moov, 0u) << c.name;
        const Planned planned = PullFeedOf(c.bytes, Options(c.window), RuleSet::Iso);
        EXPECT_EQ(planned.code, 0u) << c.name;
        EXPECT_LE(planned.stats.reads, c.maxReads) << c.name << " " << Describe(planned);
        EXPECT_LE(planned.stats.bytes, moov + c.window) << c.name << " " << Describe(planned);
    }
    EXPECT_GT(BoxBytes(synthetic, "moov"), 256u * 1024);  // larger than any window
}

// Without an index of fragments the scan reads forward, one read per fragment, each about the
// size of its moof; with the mfra or a sidx it knows the fragments ahead and reads them in parallel.
TEST(PullPlan, FragmentedReadsTheMoofsOnly) {
    vexo::synth::SynthOptions synth;
    synth.seconds = 120;
    vexo::synth::SynthSummary summary;
    const std::vector<uint8_t> bytes = vexo::synth::BuildFragmentedFile(synth, &summary);
    const uint64_t boxes = BoxBytes(bytes, "moof") + BoxBytes(bytes, "moov") + BoxBytes(bytes, "ftyp");
    const Planned planned = PullFeedOf(bytes, Options(), RuleSet::Strict);
    EXPECT_EQ(planned.code, 0u);
    EXPECT_LE(planned.stats.reads, summary.fragments + 3) << Describe(planned);
    EXPECT_LE(planned.stats.bytes, 2 * boxes + PullOptions().window) << Describe(planned);
    EXPECT_EQ(planned.stats.throughReads, 0u);

    // A round trip far above the media between two fragments: the plan reads through them.
    PullOptions far = PullOptions();
    far.roundTripHintMicros = 500000;
    const Planned through = PullFeedOf(bytes, far, RuleSet::Strict);
    EXPECT_EQ(through.code, 0u);
    EXPECT_GT(through.stats.throughReads, 0u);
    EXPECT_LT(through.stats.reads, summary.fragments / 4) << Describe(through);

    const std::vector<uint8_t> indexed =
        ReadAll(fs::path(VEXO_SOURCE_DIR) / "tests/data/av_many_fragments.mp4");
    ASSERT_GT(BoxBytes(indexed, "mfra"), 0u);
    const Planned parallel = PullFeedOf(indexed, Options(512), RuleSet::Strict, true);
    EXPECT_EQ(parallel.code, 0u);
    EXPECT_GE(parallel.stats.plannedReads, 18u) << Describe(parallel);  // every moof after the first two
    EXPECT_LE(parallel.stats.reads, 20u + 5) << Describe(parallel);

    // A reader that takes several ranges a request fetches the planned moofs a batch at a time.
    const Planned ranges = PullFeedOf(indexed, Options(512), RuleSet::Strict, true, 8);
    EXPECT_EQ(ranges.code, 0u);
    EXPECT_LE(ranges.stats.reads, 2u + 2 + 3 + 3) << Describe(ranges);  // header, mfra, two moofs, batches
    // The first window, the moov and the mfra read whole, and each moof once with some slack.
    EXPECT_LE(ranges.stats.bytes,
              2 * BoxBytes(indexed, "moof") + BoxBytes(indexed, "moov") + BoxBytes(indexed, "mfra") + 2 * 512)
        << Describe(ranges);
}

// Fragments far smaller than a window (one video frame each): without an index, a read after a
// jump takes a whole window, spanning their media bodies, so the file costs about size / window
// reads instead of one a fragment, and still gives the index FeedFile gives. Fragments of about a
// window keep one probe a fragment (FragmentedReadsTheMoofsOnly).
TEST(PullPlan, SmallFragmentsAreReadAWindowAtATime) {
    vexo::synth::SynthOptions synth;
    synth.seconds = 60;
    synth.fragmentsPerSecond = 30;
    vexo::synth::SynthSummary summary;
    const std::vector<uint8_t> bytes = vexo::synth::BuildFragmentedFile(synth, &summary);
    ASSERT_EQ(summary.fragments, 1800u);
    const fs::path path = fs::path(::testing::TempDir()) / "small_fragments.mp4";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const Outcome want = ByFile(path, RuleSet::Strict);
    fs::remove(path);
    ASSERT_EQ(want.code, 0u);
    for (const uint64_t window : {uint64_t(16 * 1024), uint64_t(64 * 1024), uint64_t(256 * 1024)}) {
        for (const bool parallel : {false, true}) {
            MemoryPullReader reader(bytes, parallel);
            testsupport::ParserPtr parser = testsupport::NewParser();
            parser->SetInputRules(static_cast<uint32_t>(RuleSet::Strict));
            const ErrorCode code = parser->FeedPull(reader, Options(window));
            const std::string what = "window " + std::to_string(window) + (parallel ? " parallel" : "");
            EXPECT_EQ(code, 0u) << what;
            EXPECT_EQ(testsupport::DumpIndex(*parser), want.index) << what;
            const ReadStats stats = parser->GetReadStats();
            const uint64_t windows = bytes.size() / window;
            // The first window and the mfro probe, then one window each; a box across a window's
            // end or the first jumps' probes add a few.
            EXPECT_GE(stats.reads, windows) << what;
            EXPECT_LE(stats.reads, windows + windows / 4 + 6) << what;
            EXPECT_LE(stats.bytes, bytes.size() + 2 * window) << what;
            EXPECT_EQ(stats.throughReads, 0u) << what;
        }
    }
}

namespace {

// An origin whose every call takes at least `delay`, the size's too, as over a long round trip;
// the first `cold` calls take `coldDelay` instead, as a cold virtual machine's do.
class SlowOrigin : public MemoryPullReader {
  public:
    SlowOrigin(const std::vector<uint8_t>& bytes, std::chrono::microseconds delay, size_t cold = 0,
               std::chrono::microseconds coldDelay = {})
        : MemoryPullReader(bytes), delay_(delay), cold_(cold), coldDelay_(coldDelay) {}
    PullResult Size() override {
        Wait();
        return MemoryPullReader::Size();
    }
    PullResult Read(uint64_t offset, uint64_t length, uint8_t* destination) override {
        Wait();
        return MemoryPullReader::Read(offset, length, destination);
    }

  private:
    void Wait() { std::this_thread::sleep_for(calls_++ < cold_ ? coldDelay_ : delay_); }

    std::chrono::microseconds delay_;
    size_t cold_;
    std::chrono::microseconds coldDelay_;
    size_t calls_ = 0;
};

}  // namespace

// The call that gives the size measures the round trip as a read does: over a slow origin the
// plan reads through the media from its third read on (the window, the mfro probe, then through),
// with no probe made only to measure; a slow start alone does not make it read through.
TEST(PullPlan, TheSizeCallMeasuresTheRoundTrip) {
    vexo::synth::SynthOptions synth;
    synth.seconds = 120;
    const std::vector<uint8_t> bytes = vexo::synth::BuildFragmentedFile(synth);
    ASSERT_EQ(BoxBytes(bytes, "mfra"), 0u);
    SlowOrigin origin(bytes, std::chrono::milliseconds(8));
    testsupport::ParserPtr parser = testsupport::NewParser();
    ASSERT_EQ(parser->FeedPull(origin, PullOptions()), 0u);
    const std::vector<MemoryPullReader::Logged> reads = origin.Reads();
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(reads[1].length, 16u);  // the mfro probe at the end
    EXPECT_GT(reads[2].length, PullOptions().window) << "the third read goes through the media";
    EXPECT_GT(parser->GetReadStats().throughReads, 0u);

    // A near origin whose first two calls are slow (the size and the first window of a cold
    // process): the shortest call decides, and the plan reads only the boxes. Its calls take 300 us,
    // above what counts as a cache's answer and far enough below 5 ms that a loaded or sanitized
    // run's oversleeping does not carry them past it.
    SlowOrigin near(bytes, std::chrono::microseconds(300), 2, std::chrono::milliseconds(40));
    testsupport::ParserPtr again = testsupport::NewParser();
    ASSERT_EQ(again->FeedPull(near, PullOptions()), 0u);
    EXPECT_EQ(again->GetReadStats().throughReads, 0u);
    EXPECT_LE(again->GetReadStats().bytes, 2 * BoxBytes(bytes, "moof") + 2 * PullOptions().window);
}

// Real files larger than the first window, whose fragments the mfra or a sidx lists: the default
// plan reads each moof once, a batch at a time where the reader takes several ranges.
TEST(PullPlan, IndexedFragmentsAreReadAsListed) {
    for (const char* name :
         {"tests/data/remote/frag_mfra_long.mp4", "tests/data/remote/frag_sidx_long.mp4"}) {
        const std::vector<uint8_t> bytes = ReadAll(fs::path(VEXO_SOURCE_DIR) / name);
        ASSERT_GT(bytes.size(), PullOptions().window) << name;
        const uint64_t moofs = BoxBytes(bytes, "moof");
        const uint64_t listed = BoxBytes(bytes, "mfra") + BoxBytes(bytes, "sidx");
        ASSERT_GT(listed, 0u) << name;
        const uint64_t fragments = testsupport::WalkTopLevel(bytes).size() / 2;
        for (size_t ranges : {size_t(1), size_t(16)}) {
            const Planned planned = PullFeedOf(bytes, Options(), RuleSet::Iso, true, ranges);
            const std::string what =
                std::string(name) + " ranges " + std::to_string(ranges) + " " + Describe(planned);
            EXPECT_EQ(planned.code, 0u) << what;
            EXPECT_GT(planned.stats.plannedReads, 0u) << what;
            EXPECT_LE(planned.stats.bytes, PullOptions().window + listed + 2 * moofs) << what;
            EXPECT_LE(planned.stats.reads, ranges == 1 ? fragments + 4 : 8u) << what;
        }
    }
}

// Every way a read can go wrong, at every read of a feed: the feed ends with the data-source code
// and a text that says what happened, the parser holds no index, and the next feed is whole.
TEST(PullFailures, EveryReadOfAFeedFailsCleanly) {
    struct Fixture {
        const char* path;
        PullOptions options;
        bool parallel;
        size_t rangesPerRead;
    } fixtures[] = {
        {"tests/data/av_many_fragments.mp4", Options(512), true, 1},
        {"tests/data/av_many_fragments.mp4", Options(512), true, 4},
        {"tests/data/progressive/moov_at_end_av.mp4", Options(1024), false, 1},
        {"tests/data/iso/dash.mp4", Options(2048), true, 1},
        {"tests/data/iso/gstreamer_ismlmux.mp4", ThroughInSteps(), true, 1},
        {"tests/data/av_many_fragments.mp4", ThroughInSteps(), true, 4},
    };
    struct Case {
        Misbehaviour what;
        const char* text;
    } cases[] = {
        {Misbehaviour::kError, "failed: connection reset"},
        {Misbehaviour::kEndsEarly, "ended after"},
        {Misbehaviour::kMoreThanAsked, "returned more bytes than asked"},
        {Misbehaviour::kSizeChanged, "size changed from"},
    };
    for (const Fixture& fixture : fixtures) {
        const fs::path path = fs::path(VEXO_SOURCE_DIR) / fixture.path;
        const std::vector<uint8_t> bytes = ReadAll(path);
        const Outcome want = ByFile(path, RuleSet::Iso);
        ASSERT_EQ(want.code, 0u) << fixture.path;
        const Planned clean =
            PullFeedOf(bytes, fixture.options, RuleSet::Iso, fixture.parallel, fixture.rangesPerRead);
        ASSERT_GT(clean.reads.size(), 1u) << fixture.path;
        for (const Case& c : cases) {
            for (uint64_t at = 0; at < clean.reads.size(); ++at) {
                const std::string what = std::string(fixture.path) + " " + MisbehaviourName(c.what) +
                                         " at read " + std::to_string(at);
                MemoryPullReader reader(bytes, fixture.parallel);
                reader.TakeRanges(fixture.rangesPerRead);
                reader.MisbehaveAt(at, c.what);
                testsupport::ParserPtr parser = testsupport::NewParser();
                parser->SetInputRules(static_cast<uint32_t>(RuleSet::Iso));
                EXPECT_EQ(parser->FeedPull(reader, fixture.options),
                          DataSourceError(DS_ERR_RANGE_NOT_AVAILABLE))
                    << what;
                EXPECT_NE(std::string(parser->GetReadFailureText()).find(c.text), std::string::npos)
                    << what << ": " << parser->GetReadFailureText();
                EXPECT_TRUE(parser->GetAllFrames().empty()) << what;
                EXPECT_TRUE(parser->GetTracks().empty()) << what;
                MemoryPullReader again(bytes, fixture.parallel);
                EXPECT_EQ(parser->FeedPull(again, fixture.options), 0u) << what;
                EXPECT_EQ(testsupport::DumpIndex(*parser), want.index) << what;
            }
        }
    }
    static const std::vector<uint8_t> none;
    MemoryPullReader noSize(none);
    noSize.MisbehaveAt(0, Misbehaviour::kSizeFails);
    testsupport::ParserPtr parser = testsupport::NewParser();
    EXPECT_EQ(parser->FeedPull(noSize, PullOptions()),
              ParserError(vexo::mp4parser::MP4_ERR_OPEN_SOURCE_FAILED));
    EXPECT_TRUE(parser->GetAllFrames().empty());
}

// A frame read through the parser that fails fails that call only, with the data-source code.
TEST(PullFailures, AFrameReadThatFailsReportsItsCode) {
    const std::vector<uint8_t> bytes =
        ReadAll(fs::path(VEXO_SOURCE_DIR) / "tests/data/av_many_fragments.mp4");
    MemoryPullReader reader(bytes);
    testsupport::ParserPtr parser = testsupport::NewParser();
    ASSERT_EQ(parser->FeedPull(reader, Options(512)), 0u);
    const uint64_t feedReads = reader.Reads().size();
    reader.MisbehaveAt(feedReads + 1, Misbehaviour::kError);
    std::vector<uint8_t> buffer(parser->GetMaxFrameSize());
    const vexo::mp4parser::frame_t* last = parser->GetAllFrames().back();
    const vexo::mp4parser::frame_t* first = parser->GetAllFrames().front();
    ErrorCode err = 0;
    EXPECT_NE(parser->GetData(buffer.data(), last->data.offset, last->data.size, err), nullptr);
    EXPECT_EQ(parser->GetData(buffer.data(), first->data.offset, first->data.size, err), nullptr);
    EXPECT_EQ(err, DataSourceError(DS_ERR_RANGE_NOT_AVAILABLE));
    err = 0;
    EXPECT_NE(parser->GetData(buffer.data(), first->data.offset, first->data.size, err), nullptr);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(parser->GetReadStats().reads, reader.Reads().size());
}
