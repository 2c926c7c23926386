// bench_fresh MODE FILE [--heap] [--iso] [--again N]: one feed of FILE in this fresh process, as a CLI or
// a short-lived worker runs it. Prints the feed's time and what the index keeps: heap, resident and
// private bytes per frame (and of them what the kept pool holds), before and after every frame_t
// list is asked for. Scripts run it once per
// process (bench/parser/run_fresh.sh) and print the ratios against the baselines.
//
// With --heap the heap is counted too, which slows every allocation: the timed runs go without.
// With --iso the parser reads under the iso rules. With --again N the same feed then runs N more times in
// this process, each on a fresh parser released after it (a baseline reuses its array, as a caller
// would): `again_ms` is their median, the back-to-back figure.
// MODE: file (FeedFile), complete (FeedCompleteData), chunked (64 KiB chunks, then FeedDataEnd),
// pread (the pread baseline), flat (the in-memory baseline), avformat (libavformat's
// avformat_open_input, which builds its own sample index; when the bench is built with it).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/keptmemory.h"
#include "flatindex.h"
#include "heapcounter.h"
#include "mp4parser.h"
#include "resident.h"

#ifdef VEXO_BENCH_LIBAVFORMAT
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}
#endif

namespace {

using vexo::mp4parser::MP4Parser;

constexpr size_t kChunkBytes = 64 * 1024;

struct Args {
    std::string mode;
    const char* path = nullptr;
    bool heap = false;
    bool iso = false;
    unsigned again = 0;
};

std::vector<uint8_t> ReadWhole(const char* path) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return bytes;
    fseek(f, 0, SEEK_END);
    bytes.resize(static_cast<size_t>(ftell(f)));
    fseek(f, 0, SEEK_SET);
    if (fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    fclose(f);
    return bytes;
}

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// What one run of an indexer built, held until its memory is measured.
struct Held {
    MP4Parser* parser = nullptr;
    std::vector<vexo::bench::FlatFrame> flat;
#ifdef VEXO_BENCH_LIBAVFORMAT
    AVFormatContext* av = nullptr;
#endif
    uint64_t frames = 0;

    void Release() {
        if (parser != nullptr) MP4Parser::ReleaseInstance(parser);
        parser = nullptr;
        flat.clear();  // the capacity stays for the next run
#ifdef VEXO_BENCH_LIBAVFORMAT
        if (av != nullptr) avformat_close_input(&av);
#endif
        frames = 0;
    }
};

bool RunBaseline(const Args& args, const std::vector<uint8_t>& bytes, Held& held) {
    // Room for any of the benchmark files: only the pages written are touched.
    held.flat.reserve(1u << 23);
    bool ok = false;
    if (args.mode == "pread") {
        int fd = open(args.path, O_RDONLY | O_CLOEXEC);
        uint64_t preads = 0;
        ok = fd >= 0 && vexo::bench::BuildPreadIndex(fd, held.flat, &preads);
        if (fd >= 0) close(fd);
    } else {
        ok = vexo::bench::BuildFlatIndex(bytes.data(), bytes.size(), held.flat);
    }
    held.frames = held.flat.size();
    return ok;
}

ErrorCode Feed(const Args& args, const std::vector<uint8_t>& bytes, MP4Parser& parser) {
    if (args.mode == "file") return parser.FeedFile(args.path);
    if (args.mode == "complete") return parser.FeedCompleteData(bytes.data(), bytes.size());
    parser.FeedDataBegin();
    for (size_t at = 0; at < bytes.size(); at += kChunkBytes) {
        ErrorCode err = parser.FeedDataChunk(bytes.data() + at, std::min(kChunkBytes, bytes.size() - at));
        if (err != 0) return err;
    }
    return parser.FeedDataEnd();
}

// One timed run of the mode; -1 (having said why) when it fails. Creating the parser is not timed.
double RunOnce(const Args& args, const std::vector<uint8_t>& bytes, Held& held) {
    if (args.mode == "pread" || args.mode == "flat") {
        auto start = std::chrono::steady_clock::now();
        const bool ok = RunBaseline(args, bytes, held);
        const double ms = Since(start);
        if (ok) return ms;
        fprintf(stderr, "%s walk failed\n", args.mode.c_str());
        return -1;
    }
#ifdef VEXO_BENCH_LIBAVFORMAT
    if (args.mode == "avformat") {
        av_log_set_level(AV_LOG_QUIET);
        auto start = std::chrono::steady_clock::now();
        const int err = avformat_open_input(&held.av, args.path, nullptr, nullptr);
        const double ms = Since(start);
        if (err != 0) {
            fprintf(stderr, "avformat_open_input failed: %d\n", err);
            return -1;
        }
        for (unsigned i = 0; i < held.av->nb_streams; ++i)
            held.frames += static_cast<uint64_t>(avformat_index_get_entries_count(held.av->streams[i]));
        return ms;
    }
#endif
    if (args.mode != "file" && args.mode != "complete" && args.mode != "chunked") {
        fprintf(stderr, "unknown mode %s\n", args.mode.c_str());
        return -1;
    }
    ErrorCode err = 0;
    held.parser = MP4Parser::GetInstance(err);
    if (args.iso) held.parser->SetInputRules(static_cast<uint32_t>(vexo::mp4parser::RuleSet::Iso));
    auto start = std::chrono::steady_clock::now();
    err = Feed(args, bytes, *held.parser);
    const double ms = Since(start);
    if (err != 0) {
        fprintf(stderr, "feed failed: %08x\n", static_cast<unsigned>(err));
        return -1;
    }
    for (const auto& entry : held.parser->GetTracks()) held.frames += entry.second->framesCount;
    return ms;
}

bool ParseArgs(int argc, char** argv, Args& args) {
    if (argc < 3) return false;
    args.mode = argv[1];
    args.path = argv[2];
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--heap") {
            args.heap = true;
        } else if (option == "--iso") {
            args.iso = true;
        } else if (option == "--again" && i + 1 < argc) {
            args.again = static_cast<unsigned>(strtoul(argv[++i], nullptr, 10));
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!ParseArgs(argc, argv, args)) {
        fprintf(stderr,
                "usage: %s file|complete|chunked|pread|flat|avformat FILE [--heap] [--iso] [--again N]\n",
                argv[0]);
        return 2;
    }
    std::vector<uint8_t> bytes;
    if (args.mode == "complete" || args.mode == "chunked" || args.mode == "flat") {
        bytes = ReadWhole(args.path);
        if (bytes.empty()) return 1;
    }
    const int64_t residentBefore = vexo::bench::ResidentBytes();
    const int64_t privateBefore = vexo::bench::PrivateBytes();
    vexo::bench::SetHeapCounting(args.heap);
    const int64_t heapBefore = vexo::bench::LiveHeapBytes();
    Held held;
    const double ms = RunOnce(args, bytes, held);
    if (ms < 0) return 1;
    const double n = held.frames == 0 ? 1 : static_cast<double>(held.frames);
    // kept_per_frame: of the private bytes, what the kept pool holds for the next parser (its pages
    // advised free, the kernel's to take), not the index: a file source's copies of the moofs it read.
    printf(
        "%s ms %.3f frames %llu heap_per_frame %.1f resident_per_frame %.1f private_per_frame %.1f "
        "kept_per_frame %.1f",
        args.mode.c_str(), ms, static_cast<unsigned long long>(held.frames),
        (vexo::bench::LiveHeapBytes() - heapBefore) / n, (vexo::bench::ResidentBytes() - residentBefore) / n,
        (vexo::bench::PrivateBytes() - privateBefore) / n,
        static_cast<double>(vexo::keptmemory::KeptBytes()) / n);
    if (held.parser != nullptr) {
        auto start = std::chrono::steady_clock::now();
        const size_t all = held.parser->GetAllFrames().size();
        const double listMs = Since(start);
        printf(
            " lists_ms %.3f all %zu heap_after_lists %.1f resident_after_lists %.1f private_after_lists %.1f",
            listMs, all, (vexo::bench::LiveHeapBytes() - heapBefore) / n,
            (vexo::bench::ResidentBytes() - residentBefore) / n,
            (vexo::bench::PrivateBytes() - privateBefore) / n);
    }
    std::vector<double> again;
    for (unsigned r = 0; r < args.again; ++r) {
        held.Release();
        const double t = RunOnce(args, bytes, held);
        if (t < 0) return 1;
        again.push_back(t);
    }
    held.Release();
    if (!again.empty()) {
        std::sort(again.begin(), again.end());
        const size_t mid = again.size() / 2;
        printf(" again_ms %.3f", again.size() % 2 ? again[mid] : (again[mid - 1] + again[mid]) / 2);
    }
    printf("\n");
    return 0;
}
