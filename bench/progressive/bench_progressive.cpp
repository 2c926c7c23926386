// Indexing a 2-hour progressive file (216,000 video and 337,500 audio samples in the moov's
// sample tables) beside the fragmented file of the same samples, and beside libavformat opening
// the same progressive file. Ends with the ratios and their goals.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/keptmemory.h"
#include "heapcounter.h"
#include "mp4parser.h"
#include "mp4synth.h"
#include "ratioreporter.h"
#include "resident.h"

#ifdef VEXO_BENCH_LIBAVFORMAT
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}
#endif

namespace {

using vexo::mp4parser::MP4Parser;

// 7200 s at 30 frames/s gives 216,000 video samples, and at 48000 / 1024 = 46.875 frames/s 337,500
// audio samples.
constexpr uint32_t kSeconds = 2 * 3600;

using Input = vexo::synth::SynthInput;

// Both builders take these same options, so the two files differ in layout and not in samples.
vexo::synth::SynthOptions Options() {
    vexo::synth::SynthOptions options;
    options.seconds = kSeconds;
    // Half the default bitrate keeps each file near 200 MB; indexing never reads the payload.
    options.keyframeBytes /= 2;
    options.deltaFrameBytes /= 2;
    options.audioFrameBytes /= 2;
    return options;
}

// Fills the caller's object in place because SynthInput cannot be copied. The bytes must be built
// before File(), which writes them out. A failed write is not reported here: it shows later as an
// empty Path().
Input& Make(Input& in, bool progressive) {
    in.bytes = progressive ? vexo::synth::BuildProgressiveFile(Options(), &in.summary)
                           : vexo::synth::BuildFragmentedFile(Options(), &in.summary);
    in.File(progressive ? "progressive_" : "fragmented_");
    return in;
}

// The second static's initializer runs Make once, on the first call; later calls return the same
// object. Its destructor removes the temporary file when the process exits normally.
Input& Progressive() {
    static Input input;
    static Input& made = Make(input, true);
    return made;
}

Input& Fragmented() {
    static Input input;
    static Input& made = Make(input, false);
    return made;
}

// Times one feed per iteration on a fresh parser under iso rules; checks every frame was indexed.
template <typename Feed>
void RunFeed(benchmark::State& state, const Input& in, Feed feed) {
    // The in-memory feeds pass through this check too, so they are also skipped when the file
    // could not be written.
    if (in.Path().empty()) {
        state.SkipWithError("cannot write the input file");
        return;
    }
    for (auto _ : state) {
        // Creating and configuring the parser stays off the clock, so only the feed is measured.
        state.PauseTiming();
        ErrorCode err = 0;
        MP4Parser* parser = MP4Parser::GetInstance(err);
        parser->SetInputRules(static_cast<uint32_t>(vexo::mp4parser::RuleSet::Iso));
        state.ResumeTiming();
        ErrorCode code = feed(*parser);
        state.PauseTiming();
        // Counting the frames catches a feed that returns 0 but indexed too few or too many; the
        // message then reads "parse failed: 0".
        const bool complete = code == 0 && parser->GetAllFrames().size() == in.summary.Frames();
        MP4Parser::ReleaseInstance(parser);
        // The clock must run again before the iteration ends, since the library stops it itself
        // after the last one.
        state.ResumeTiming();
        if (!complete) {
            state.SkipWithError(("parse failed: " + std::to_string(code)).c_str());
            return;
        }
    }
    // The library multiplies this per-iteration count by the iterations and divides by the time:
    // 553,500 frames at 100 ms each would show as 5.535 million per second.
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(in.summary.Frames()),
                                                        benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ProgressiveFeedFile(benchmark::State& state) {
    RunFeed(state, Progressive(), [](MP4Parser& p) { return p.FeedFile(Progressive().Path()); });
}

void BM_FragmentedFeedFile(benchmark::State& state) {
    RunFeed(state, Fragmented(), [](MP4Parser& p) { return p.FeedFile(Fragmented().Path()); });
}

void BM_ProgressiveFeedCompleteData(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = Progressive().bytes;
    // The lambda captures the vector by reference, which holds because the input is a static that
    // outlives each run.
    RunFeed(state, Progressive(),
            [&](MP4Parser& p) { return p.FeedCompleteData(bytes.data(), bytes.size()); });
}

void BM_FragmentedFeedCompleteData(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = Fragmented().bytes;
    RunFeed(state, Fragmented(),
            [&](MP4Parser& p) { return p.FeedCompleteData(bytes.data(), bytes.size()); });
}

// The threads of this process now, and those of them the library did not start (its pool threads
// are named vexo-worker).
void CountTasks(unsigned& all, unsigned& others) {
    all = 0;
    others = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        ++all;
        others += name != "vexo-worker";
    }
    closedir(tasks);
}

// Sixteen parses of the progressive file at once, each on its own thread, as a service indexes
// uploads: the time for all sixteen, and the most threads the library ran meanwhile beside them.
void BM_ProgressiveSixteenAtOnce(benchmark::State& state) {
    constexpr unsigned kParses = 16;
    const std::vector<uint8_t>& bytes = Progressive().bytes;
    const uint64_t frames = Progressive().summary.Frames();
    unsigned mostLibraryThreads = 0;
    for (auto _ : state) {
        unsigned all = 0;
        unsigned others = 0;
        CountTasks(all, others);
        std::atomic<unsigned> running{kParses};
        std::atomic<unsigned> complete{0};
        std::vector<std::thread> parses;
        for (unsigned p = 0; p < kParses; ++p) {
            parses.emplace_back([&] {
                ErrorCode err = 0;
                MP4Parser* parser = MP4Parser::GetInstance(err);
                parser->SetInputRules(static_cast<uint32_t>(vexo::mp4parser::RuleSet::Iso));
                const bool done = parser->FeedCompleteData(bytes.data(), bytes.size()) == 0 &&
                                  parser->GetAllFrames().size() == frames;
                complete += done;
                MP4Parser::ReleaseInstance(parser);
                --running;
            });
        }
        while (running.load() != 0) {
            unsigned now = 0;
            unsigned ignored = 0;
            CountTasks(now, ignored);
            if (now > others + kParses)
                mostLibraryThreads = std::max(mostLibraryThreads, now - others - kParses);
        }
        for (std::thread& parse : parses) parse.join();
        if (complete.load() != kParses) {
            state.SkipWithError("a parse failed");
            return;
        }
    }
    state.counters["library_threads_most"] = mostLibraryThreads;
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames * kParses),
                                                        benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_ProgressiveFeedFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FragmentedFeedFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProgressiveFeedCompleteData)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FragmentedFeedCompleteData)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProgressiveSixteenAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef VEXO_BENCH_LIBAVFORMAT
// What a libavformat user pays before the first packet: avformat_open_input, which reads the
// moov and builds libavformat's own sample index. Stream probing (find_stream_info) is left out.
void BM_LibavformatOpenInput(benchmark::State& state) {
    const Input& in = Progressive();
    if (in.Path().empty()) {
        state.SkipWithError("cannot write the input file");
        return;
    }
    av_log_set_level(AV_LOG_QUIET);
    for (auto _ : state) {
        AVFormatContext* context = nullptr;
        if (avformat_open_input(&context, in.Path().c_str(), nullptr, nullptr) != 0) {
            state.SkipWithError("avformat_open_input failed");
            return;
        }
        state.PauseTiming();
        int64_t entries = 0;
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            entries += avformat_index_get_entries_count(context->streams[i]);
        }
        avformat_close_input(&context);
        state.ResumeTiming();
        if (entries != static_cast<int64_t>(in.summary.Frames())) {
            state.SkipWithError(("libavformat indexed " + std::to_string(entries) + " samples").c_str());
            return;
        }
    }
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(in.summary.Frames()),
                                                        benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LibavformatOpenInput)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first open in this process, beside the parser's first feed; 0 when it fails.
double FirstLibavformatOpenMs() {
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext* context = nullptr;
    const auto start = std::chrono::steady_clock::now();
    if (avformat_open_input(&context, Progressive().Path().c_str(), nullptr, nullptr) != 0) return 0;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    avformat_close_input(&context);
    return ms;
}
#else
double FirstLibavformatOpenMs() {
    return 0;
}
#endif

// What the index of the progressive file holds, per frame: heap bytes (the large blocks are
// mappings, which count in the resident growth only) and resident growth, once fed by path and
// again once every frame_t list was asked for. Measured first, while the process is fresh: the
// feed's time is that of a first feed in a process, as a CLI or a short-lived worker runs it.
struct HeldPerFrame {
    double heap = 0, resident = 0, heapAfterLists = 0, residentAfterLists = 0;
    double firstFeedMs = 0;
    bool indexed = false;
};

HeldPerFrame MeasureProgressiveMemory() {
    const Input& in = Progressive();
    vexo::keptmemory::FreeAll();
    HeldPerFrame held;
    const double frames = static_cast<double>(in.summary.Frames());
    const int64_t residentBefore = vexo::bench::ResidentBytes();
    vexo::bench::SetHeapCounting(true);
    const int64_t heapBefore = vexo::bench::LiveHeapBytes();
    ErrorCode err = 0;
    MP4Parser* parser = MP4Parser::GetInstance(err);
    parser->SetInputRules(static_cast<uint32_t>(vexo::mp4parser::RuleSet::Iso));
    const auto start = std::chrono::steady_clock::now();
    const ErrorCode code = parser->FeedFile(in.Path());
    held.firstFeedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (code == 0) {
        held.heap = (vexo::bench::LiveHeapBytes() - heapBefore) / frames;
        held.resident = (vexo::bench::ResidentBytes() - residentBefore) / frames;
        held.indexed = parser->GetAllFrames().size() == in.summary.Frames();
        held.heapAfterLists = (vexo::bench::LiveHeapBytes() - heapBefore) / frames;
        held.residentAfterLists = (vexo::bench::ResidentBytes() - residentBefore) / frames;
    }
    MP4Parser::ReleaseInstance(parser);
    vexo::bench::SetHeapCounting(false);
    vexo::keptmemory::FreeAll();
    return held;
}

// The ratios against their goals, after the table.
void PrintRatios(const vexo::bench::RatioReporter& r) {
    const Input& p = Progressive();
    const Input& f = Fragmented();
    printf(
        "\nprogressive input: %zu bytes, %llu video + %llu audio samples; fragmented: %zu bytes, %llu "
        "fragments\n",
        p.bytes.size(), static_cast<unsigned long long>(p.summary.videoFrames),
        static_cast<unsigned long long>(p.summary.audioFrames), f.bytes.size(),
        static_cast<unsigned long long>(f.summary.fragments));
    // Time() gives -1 for a benchmark that did not run, and the reporter then prints no line, as
    // when a filter or a build without libavformat leaves one out. Here 300 ms against 100 ms
    // gives 3.00 and just meets the goal.
    r.AtLeast("libavformat open / progressive FeedFile", r.Time("BM_LibavformatOpenInput"),
              r.Time("BM_ProgressiveFeedFile"), 3);
    r.AtMost("progressive / fragmented FeedFile", r.Time("BM_ProgressiveFeedFile"),
             r.Time("BM_FragmentedFeedFile"), 1.5);
    r.AtMost("progressive / fragmented FeedCompleteData", r.Time("BM_ProgressiveFeedCompleteData"),
             r.Time("BM_FragmentedFeedCompleteData"), 1.5);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Progressive();  // both files exist before any timing starts
    Fragmented();
    const HeldPerFrame held = MeasureProgressiveMemory();
    const double libavformatFirstMs = FirstLibavformatOpenMs();
    vexo::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter);
    if (held.indexed) {
        printf(
            "progressive FeedFile holds per frame: heap %.1f resident %.1f; after GetAllFrames: heap %.1f "
            "resident %.1f\nfirst in this process: progressive FeedFile %.2f ms, libavformat open %.2f ms, "
            "ratio "
            "%.2f (goal >= 3.0)\n",
            held.heap, held.resident, held.heapAfterLists, held.residentAfterLists, held.firstFeedMs,
            libavformatFirstMs, libavformatFirstMs / held.firstFeedMs);
    } else {
        printf("progressive FeedFile: the memory measure failed to index every frame\n");
    }
    benchmark::Shutdown();
    return 0;
}
