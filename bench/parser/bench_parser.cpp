// Parser throughput and memory on one hour of synthetic 30 fps video and 48 kHz audio,
// beside a flat-array baseline and a memcpy of the whole input. Ends with the ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "flatindex.h"
#include "heapcounter.h"
#include "mp4parser.h"
#include "mp4synth.h"

namespace {

using vexo::mp4parser::MP4Parser;

constexpr uint64_t kChunkBytes = 64 * 1024;

struct SynthInput {
    std::vector<uint8_t> bytes;
    vexo::synth::SynthSummary summary;
    std::string path;  // the same bytes as a file, written on first use
    ~SynthInput() {
        if (!path.empty()) unlink(path.c_str());
    }
};

SynthInput& Input() {
    static SynthInput input = [] {
        SynthInput in;
        in.bytes = vexo::synth::BuildFragmentedFile(vexo::synth::SynthOptions(), &in.summary);
        return in;
    }();
    return input;
}

const std::string& InputPath() {
    SynthInput& in = Input();
    if (in.path.empty()) {
        std::string path = "/tmp/vexo_bench_" + std::to_string(getpid()) + ".mp4";
        if (vexo::synth::WriteBytes(path, in.bytes)) in.path = path;
    }
    return in.path;
}

void SetFrameCounters(benchmark::State& state, double heapBytes) {
    double frames = static_cast<double>(Input().summary.Frames());
    state.counters["frames_per_s"] =
        benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes_per_frame"] = heapBytes / frames;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Input().bytes.size()));
}

bool IndexedEverything(ErrorCode code, MP4Parser& parser) {
    return code == 0 && parser.GetAllFrames().size() == Input().summary.Frames();
}

// One untimed feed with the heap counted: what the parser holds once the feed returns,
// atom tree included. -1 when the feed fails.
template <typename Feed>
int64_t MeasureHeldHeap(Feed feed) {
    vexo::bench::SetHeapCounting(true);
    int64_t before = vexo::bench::LiveHeapBytes();
    ErrorCode err = 0;
    MP4Parser* parser = MP4Parser::GetInstance(err);
    ErrorCode code = feed(*parser);
    int64_t held = vexo::bench::LiveHeapBytes() - before;
    bool complete = IndexedEverything(code, *parser);
    MP4Parser::ReleaseInstance(parser);
    vexo::bench::SetHeapCounting(false);
    return complete ? held : -1;
}

// One timed feed on a fresh parser; creating and releasing the parser is not timed.
template <typename Feed>
ErrorCode TimedFeed(benchmark::State& state, Feed feed, bool* indexedEverything) {
    state.PauseTiming();
    ErrorCode err = 0;
    MP4Parser* parser = MP4Parser::GetInstance(err);
    state.ResumeTiming();
    ErrorCode code = feed(*parser);
    state.PauseTiming();
    *indexedEverything = IndexedEverything(code, *parser);
    MP4Parser::ReleaseInstance(parser);
    state.ResumeTiming();
    return code;
}

template <typename Feed>
void RunParserFeed(benchmark::State& state, Feed feed) {
    int64_t heapBytes = MeasureHeldHeap(feed);
    if (heapBytes < 0) {
        state.SkipWithError("parse failed");
        return;
    }
    for (auto _ : state) {
        bool complete = false;
        ErrorCode code = TimedFeed(state, feed, &complete);
        if (!complete) {
            state.SkipWithError(("parse failed: " + std::to_string(code)).c_str());
            return;
        }
    }
    SetFrameCounters(state, static_cast<double>(heapBytes));
}

void BM_FeedCompleteData(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = Input().bytes;
    RunParserFeed(state, [&](MP4Parser& p) { return p.FeedCompleteData(bytes.data(), bytes.size()); });
}

ErrorCode FeedChunks(MP4Parser& p) {
    const std::vector<uint8_t>& bytes = Input().bytes;
    p.FeedDataBegin();
    for (uint64_t pos = 0; pos < bytes.size(); pos += kChunkBytes) {
        ErrorCode code =
            p.FeedDataChunk(bytes.data() + pos, std::min<uint64_t>(kChunkBytes, bytes.size() - pos));
        if (code != 0) return code;
    }
    return 0;
}

// The parser's own copy of the input counts only while it lives on the heap.
void BM_FeedChunked64K(benchmark::State& state) {
    RunParserFeed(state, [](MP4Parser& p) {
        ErrorCode code = FeedChunks(p);
        return code != 0 ? code : p.FeedDataEnd();
    });
}

// Only the FeedDataChunk calls of the chunked feed: what collecting the input costs.
void BM_ChunkIngestOnly(benchmark::State& state) {
    for (auto _ : state) {
        bool unused = false;
        if (TimedFeed(state, FeedChunks, &unused) != 0) {
            state.SkipWithError("FeedDataChunk failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Input().bytes.size()));
}

// From the page cache: the file was just written.
void BM_FeedFile(benchmark::State& state) {
    const std::string& path = InputPath();
    if (path.empty()) {
        state.SkipWithError("cannot write the temporary file");
        return;
    }
    RunParserFeed(state, [&](MP4Parser& p) { return p.FeedFile(path); });
}

void BM_FlatIndexBaseline(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = Input().bytes;
    std::vector<vexo::bench::FlatFrame> frames;
    frames.reserve(Input().summary.Frames());
    for (auto _ : state) {
        frames.clear();
        if (!vexo::bench::BuildFlatIndex(bytes.data(), bytes.size(), frames) ||
            frames.size() != Input().summary.Frames()) {
            state.SkipWithError("flat walk failed");
            return;
        }
        benchmark::DoNotOptimize(frames.data());
        benchmark::ClobberMemory();
    }
    SetFrameCounters(state, static_cast<double>(sizeof(vexo::bench::FlatFrame) * Input().summary.Frames()));
}

void BM_MemcpyInput(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = Input().bytes;
    std::vector<uint8_t> copy(bytes.size(), 1);  // touched, so no page faults are timed
    for (auto _ : state) {
        memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_FeedCompleteData)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FeedChunked64K)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChunkIngestOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FeedFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlatIndexBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyInput)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's time and counters so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With --benchmark_repetitions the median, reported after the runs, has the last word.
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) continue;
            std::string name = run.run_name.function_name;
            times_[name] = run.GetAdjustedRealTime();
            auto bytes = run.counters.find("bytes_per_frame");
            if (bytes != run.counters.end()) bytesPerFrame_[name] = bytes->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const {
        printf("\nsynthetic input: %zu bytes, %llu frames (%llu video, %llu audio), %llu fragments\n",
               Input().bytes.size(), static_cast<unsigned long long>(Input().summary.Frames()),
               static_cast<unsigned long long>(Input().summary.videoFrames),
               static_cast<unsigned long long>(Input().summary.audioFrames),
               static_cast<unsigned long long>(Input().summary.fragments));
        Ratio("FeedCompleteData / flat baseline", Time("BM_FeedCompleteData"), Time("BM_FlatIndexBaseline"),
              4);
        Ratio("FeedFile / FeedCompleteData", Time("BM_FeedFile"), Time("BM_FeedCompleteData"), 3);
        Ratio("(chunked - FeedCompleteData) / memcpy",
              Time("BM_FeedChunked64K") - Time("BM_FeedCompleteData"), Time("BM_MemcpyInput"), 3);
        auto bytes = bytesPerFrame_.find("BM_FeedCompleteData");
        if (bytes != bytesPerFrame_.end())
            printf("%-40s %8.1f   (goal <= 200)\n", "FeedCompleteData heap bytes per frame", bytes->second);
    }

  private:
    double Time(const std::string& name) const {
        auto it = times_.find(name);
        return it == times_.end() ? -1 : it->second;
    }
    static void Ratio(const char* what, double a, double b, double goal) {
        if (a < 0 || b <= 0) return;
        printf("%-40s %8.2f   (goal <= %.0f)%s\n", what, a / b, goal, a / b <= goal ? "" : "  MISSED");
    }
    std::map<std::string, double> times_;
    std::map<std::string, double> bytesPerFrame_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Input();  // build the file before any timing starts
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
