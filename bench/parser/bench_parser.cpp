// Parser throughput and memory on one hour of synthetic 30 fps video and 48 kHz audio,
// beside a flat-array baseline and a memcpy of the whole input. Ends with the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/keptmemory.h"
#include "flatindex.h"
#include "heapcounter.h"
#include "mp4parser.h"
#include "mp4synth.h"
#include "ratioreporter.h"
#include "readcounter.h"
#include "resident.h"

namespace {

using vexo::mp4parser::MP4Parser;

constexpr uint64_t kChunkBytes = 64 * 1024;

using vexo::synth::SynthInput;

SynthInput& Input() {
    static SynthInput input;
    // Built once, also when several benchmark threads ask first.
    static const bool built =
        (input.bytes = vexo::synth::BuildFragmentedFile(vexo::synth::SynthOptions(), &input.summary), true);
    (void)built;
    return input;
}

const std::string& InputPath() {
    return Input().File("");
}

void SetFrameCounters(benchmark::State& state, double heapBytes) {
    double frames = static_cast<double>(Input().summary.Frames());
    state.counters["frames_per_s"] =
        benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes_per_frame"] = heapBytes / frames;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Input().bytes.size()));
}

// Preads per iteration and the bytes they copied, when the feed made any.
void SetReadCounters(benchmark::State& state, const vexo::bench::ReadCounts& before) {
    const vexo::bench::ReadCounts after = vexo::bench::PreadCounts();
    if (after.calls == before.calls || state.iterations() == 0) return;
    const double n = static_cast<double>(state.iterations());
    state.counters["preads"] = static_cast<double>(after.calls - before.calls) / n;
    state.counters["pread_bytes"] = static_cast<double>(after.bytes - before.bytes) / n;
}

bool IndexedEverything(ErrorCode code, MP4Parser& parser) {
    return code == 0 && parser.GetAllFrames().size() == Input().summary.Frames();
}

using vexo::bench::ResidentBytes;

struct HeldMemory {
    int64_t heap = -1;     // -1 when the feed fails
    int64_t blocks = 0;    // large mappings from the block cache: frame blocks, the chunk buffer
    int64_t resident = 0;  // growth of the process's resident set while the parser holds its index
};

// One untimed feed with the heap counted: what the parser holds once the feed returns,
// atom tree included, and what that costs in resident memory.
template <typename Feed>
HeldMemory MeasureHeldMemory(Feed feed) {
    malloc_trim(0);
    // Blocks kept from earlier feeds would hide the pages this one faults in; what the parser gives
    // back when released is then exactly what it held in the kept pool's blocks.
    vexo::keptmemory::FreeAll();
    HeldMemory held;
    int64_t residentBefore = ResidentBytes();
    vexo::bench::SetHeapCounting(true);
    int64_t before = vexo::bench::LiveHeapBytes();
    ErrorCode err = 0;
    MP4Parser* parser = MP4Parser::GetInstance(err);
    ErrorCode code = feed(*parser);
    int64_t heap = vexo::bench::LiveHeapBytes() - before;
    held.resident = ResidentBytes() - residentBefore;
    if (IndexedEverything(code, *parser)) held.heap = heap;
    MP4Parser::ReleaseInstance(parser);
    held.blocks = static_cast<int64_t>(vexo::keptmemory::KeptBytes());
    vexo::bench::SetHeapCounting(false);
    return held;
}

// With an idle argument, each timed feed follows that many seconds of sleep: freed memory
// has gone back to the system and caches are cold, as for a service between two requests.
void IdleBeforeIteration(benchmark::State& state) {
    if (state.range(0) == 0) return;
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
    state.ResumeTiming();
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
    HeldMemory held = MeasureHeldMemory(feed);
    if (held.heap < 0) {
        state.SkipWithError("parse failed");
        return;
    }
    const vexo::bench::ReadCounts readsBefore = vexo::bench::PreadCounts();
    for (auto _ : state) {
        IdleBeforeIteration(state);
        bool complete = false;
        ErrorCode code = TimedFeed(state, feed, &complete);
        if (!complete) {
            state.SkipWithError(("parse failed: " + std::to_string(code)).c_str());
            return;
        }
    }
    SetFrameCounters(state, static_cast<double>(held.heap));
    state.counters["resident_per_frame"] =
        static_cast<double>(held.resident) / static_cast<double>(Input().summary.Frames());
    state.counters["block_bytes_per_frame"] =
        static_cast<double>(held.blocks) / static_cast<double>(Input().summary.Frames());
    SetReadCounters(state, readsBefore);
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

// The chunked feed on one parser fed again and again, as a service reuses it: the buffer and
// frame blocks of the previous input hold the next one. A first, untimed feed fills them, so every
// timed feed is a reused one (else the fresh first feed dominates the after-idle mean).
void BM_FeedChunked64KReused(benchmark::State& state) {
    ErrorCode err = 0;
    MP4Parser* parser = MP4Parser::GetInstance(err);
    if (FeedChunks(*parser) != 0 || parser->FeedDataEnd() != 0) {
        state.SkipWithError("first feed failed");
    }
    for (auto _ : state) {
        IdleBeforeIteration(state);
        ErrorCode code = FeedChunks(*parser);
        if (code == 0) code = parser->FeedDataEnd();
        if (!IndexedEverything(code, *parser)) {
            state.SkipWithError(("parse failed: " + std::to_string(code)).c_str());
            break;
        }
    }
    MP4Parser::ReleaseInstance(parser);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Input().bytes.size()));
}

// Only the FeedDataChunk calls of the chunked feed: what collecting the input costs.
void BM_ChunkIngestOnly(benchmark::State& state) {
    for (auto _ : state) {
        IdleBeforeIteration(state);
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

// What the Java path does natively: FeedFile, then every field of every frame of every track.
void BM_FeedFileAndWalk(benchmark::State& state) {
    const std::string& path = InputPath();
    uint64_t sink = 0;
    RunParserFeed(state, [&](MP4Parser& p) {
        ErrorCode code = p.FeedFile(path);
        for (const auto& track : p.GetTracks()) {
            for (const vexo::mp4parser::frame_t* f : p.GetFrames(track.first)) {
                sink += f->data.offset + f->data.size +
                        static_cast<uint64_t>(f->dts + f->cts + f->clockRate) + f->flags +
                        static_cast<uint64_t>(f->logicalDuration);
            }
        }
        return code;
    });
    benchmark::DoNotOptimize(sink);
}

// The least a file feed can cost: each top-level header and each moov and moof in one pread.
void BM_PreadBaseline(benchmark::State& state) {
    const std::string& path = InputPath();
    std::vector<vexo::bench::FlatFrame> frames;
    frames.reserve(Input().summary.Frames());
    const vexo::bench::ReadCounts readsBefore = vexo::bench::PreadCounts();
    for (auto _ : state) {
        IdleBeforeIteration(state);
        frames.clear();
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        uint64_t preads = 0;
        bool ok = fd >= 0 && vexo::bench::BuildPreadIndex(fd, frames, &preads);
        if (fd >= 0) close(fd);
        if (!ok || frames.size() != Input().summary.Frames()) {
            state.SkipWithError("pread walk failed");
            return;
        }
        benchmark::DoNotOptimize(frames.data());
        benchmark::ClobberMemory();
    }
    SetFrameCounters(state, static_cast<double>(sizeof(vexo::bench::FlatFrame) * Input().summary.Frames()));
    SetReadCounters(state, readsBefore);
}

void BM_FlatIndexBaseline(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = Input().bytes;
    std::vector<vexo::bench::FlatFrame> frames;
    frames.reserve(Input().summary.Frames());
    for (auto _ : state) {
        IdleBeforeIteration(state);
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

// Each mode back to back (argument 0) and after 3 s idle before every feed (argument 3).
constexpr int kIdleSeconds = 3;
constexpr int kIdleIterations = 5;
#define VEXO_BENCH_MODE(fn)                                              \
    BENCHMARK(fn)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime(); \
    BENCHMARK(fn)                                                        \
        ->Arg(kIdleSeconds)                                              \
        ->Iterations(kIdleIterations)                                    \
        ->Unit(benchmark::kMillisecond)                                  \
        ->UseRealTime()

VEXO_BENCH_MODE(BM_FeedCompleteData);
VEXO_BENCH_MODE(BM_FeedChunked64K);
VEXO_BENCH_MODE(BM_FeedChunked64KReused);
VEXO_BENCH_MODE(BM_ChunkIngestOnly);
VEXO_BENCH_MODE(BM_FeedFile);
VEXO_BENCH_MODE(BM_PreadBaseline);
BENCHMARK(BM_FeedFileAndWalk)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
VEXO_BENCH_MODE(BM_FlatIndexBaseline);
BENCHMARK(BM_MemcpyInput)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ratios against their goals, and the figures the Java benchmark reads, after the table.
void PrintRatios(const vexo::bench::RatioReporter& r) {
    printf("\nsynthetic input: %zu bytes, %llu frames (%llu video, %llu audio), %llu fragments; %ld cores\n",
           Input().bytes.size(), static_cast<unsigned long long>(Input().summary.Frames()),
           static_cast<unsigned long long>(Input().summary.videoFrames),
           static_cast<unsigned long long>(Input().summary.audioFrames),
           static_cast<unsigned long long>(Input().summary.fragments), sysconf(_SC_NPROCESSORS_ONLN));
    r.AtMost("FeedFile / pread baseline", r.Time("BM_FeedFile/0"), r.Time("BM_PreadBaseline/0"), 1.5);
    r.AtMost("FeedCompleteData / flat baseline", r.Time("BM_FeedCompleteData/0"),
             r.Time("BM_FlatIndexBaseline/0"), 1.5);
    r.AtMost("FeedFile / FeedCompleteData", r.Time("BM_FeedFile/0"), r.Time("BM_FeedCompleteData/0"), 3);
    r.AtMost("(chunked - FeedCompleteData) / memcpy",
             r.Time("BM_FeedChunked64K/0") - r.Time("BM_FeedCompleteData/0"), r.Time("BM_MemcpyInput"), 3);
    const std::string idle = "/" + std::to_string(kIdleSeconds);
    for (const char* mode :
         {"BM_FeedCompleteData", "BM_FeedChunked64K", "BM_FeedChunked64KReused", "BM_ChunkIngestOnly",
          "BM_FeedFile", "BM_PreadBaseline", "BM_FlatIndexBaseline"}) {
        std::string what = std::string(mode + 3) + " after idle / back to back";
        r.AtMost(what.c_str(), r.Time(mode + idle), r.Time(std::string(mode) + "/0"), 1.5);
    }
    // The frame blocks are mappings from the block cache, not heap; they count towards the goal. The
    // chunked feed's blocks also hold its copy of the input, which the goal leaves out.
    for (const char* mode : {"BM_FeedCompleteData/0", "BM_FeedFile/0", "BM_FeedChunked64K/0"}) {
        double heap = r.Counter(mode, "bytes_per_frame"), resident = r.Counter(mode, "resident_per_frame");
        double blocks = r.Counter(mode, "block_bytes_per_frame");
        const bool copy = std::string(mode) == "BM_FeedChunked64K/0";
        const double held =
            heap + (copy ? r.Counter("BM_FeedCompleteData/0", "block_bytes_per_frame") : blocks);
        if (heap >= 0)
            printf("%-40s %8.1f   (goal <= 48)%s; heap %.1f, blocks %.1f%s; resident %.1f\n",
                   (std::string(mode + 3) + " bytes per frame").c_str(), held, held <= 48 ? "" : "  MISSED",
                   heap, blocks, copy ? " with the input copy" : "", resident);
    }
    // The Java benchmark's native reference, read by its run script.
    if (r.Time("BM_FeedFileAndWalk/0") > 0)
        printf("%-40s %8.2f\n", "FeedFile + walk ms", r.Time("BM_FeedFileAndWalk/0"));
    for (const char* mode : {"BM_FeedFile/0", "BM_PreadBaseline/0"}) {
        double preads = r.Counter(mode, "preads");
        if (preads >= 0)
            printf("%-40s %8.0f   copying %.1f MB\n", (std::string(mode + 3) + " preads per feed").c_str(),
                   preads, r.Counter(mode, "pread_bytes") / 1e6);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Input();  // build the file before any timing starts
    vexo::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter);
    benchmark::Shutdown();
    return 0;
}
