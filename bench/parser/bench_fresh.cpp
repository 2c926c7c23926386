// bench_fresh MODE FILE [--heap]: one feed of FILE in this fresh process, as a CLI or a short-lived worker
// runs it. Prints the feed's time and what the index keeps: heap bytes and resident growth per
// frame, before and after every frame_t list is asked for. scripts run it once per process
// (bench/parser/run_fresh.sh) and print the ratios against the baselines.
//
// With --heap the heap is counted too, which slows every allocation: the timed runs go without.
// MODE: file (FeedFile), complete (FeedCompleteData), chunked (64 KiB chunks, then FeedDataEnd),
// pread (the pread baseline), flat (the in-memory baseline).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flatindex.h"
#include "heapcounter.h"
#include "mp4parser.h"
#include "resident.h"

namespace {

using vexo::mp4parser::MP4Parser;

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "--heap")) {
        fprintf(stderr, "usage: %s file|complete|chunked|pread|flat FILE [--heap]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const char* path = argv[2];
    std::vector<uint8_t> bytes;
    if (mode != "file" && mode != "pread") {
        bytes = ReadWhole(path);
        if (bytes.empty()) return 1;
    }
    const int64_t residentBefore = vexo::bench::ResidentBytes();
    vexo::bench::SetHeapCounting(argc == 4);
    const int64_t heapBefore = vexo::bench::LiveHeapBytes();
    double ms = 0;
    uint64_t frames = 0;
    MP4Parser* parser = nullptr;
    std::vector<vexo::bench::FlatFrame> out;  // held until the memory is measured
    if (mode == "pread" || mode == "flat") {
        // Room for any of the benchmark files: only the pages written are touched.
        out.reserve(1u << 23);
        auto start = std::chrono::steady_clock::now();
        bool ok = false;
        if (mode == "pread") {
            int fd = open(path, O_RDONLY);
            uint64_t preads = 0;
            ok = fd >= 0 && vexo::bench::BuildPreadIndex(fd, out, &preads);
            if (fd >= 0) close(fd);
        } else {
            ok = vexo::bench::BuildFlatIndex(bytes.data(), bytes.size(), out);
        }
        ms = Since(start);
        if (!ok) return 1;
        frames = out.size();
    } else {
        ErrorCode err = 0;
        parser = MP4Parser::GetInstance(err);
        auto start = std::chrono::steady_clock::now();
        if (mode == "file") {
            err = parser->FeedFile(path);
        } else if (mode == "complete") {
            err = parser->FeedCompleteData(bytes.data(), bytes.size());
        } else if (mode == "chunked") {
            parser->FeedDataBegin();
            for (size_t at = 0; at < bytes.size() && err == 0; at += 64 * 1024) {
                err =
                    parser->FeedDataChunk(bytes.data() + at, std::min<size_t>(64 * 1024, bytes.size() - at));
            }
            if (err == 0) err = parser->FeedDataEnd();
        } else {
            fprintf(stderr, "unknown mode %s\n", mode.c_str());
            return 2;
        }
        ms = Since(start);
        if (err != 0) {
            fprintf(stderr, "feed failed: %08x\n", static_cast<unsigned>(err));
            return 1;
        }
        for (const auto& entry : parser->GetTracks()) frames += entry.second->framesCount;
    }
    const double n = frames == 0 ? 1 : static_cast<double>(frames);
    const int64_t heap = vexo::bench::LiveHeapBytes() - heapBefore;
    const int64_t resident = vexo::bench::ResidentBytes() - residentBefore;
    printf("%s ms %.3f frames %llu heap_per_frame %.1f resident_per_frame %.1f", mode.c_str(), ms,
           static_cast<unsigned long long>(frames), heap / n, resident / n);
    if (parser != nullptr) {
        auto start = std::chrono::steady_clock::now();
        const size_t all = parser->GetAllFrames().size();
        const double listMs = Since(start);
        printf(" lists_ms %.3f all %zu heap_after_lists %.1f resident_after_lists %.1f", listMs, all,
               (vexo::bench::LiveHeapBytes() - heapBefore) / n,
               (vexo::bench::ResidentBytes() - residentBefore) / n);
        MP4Parser::ReleaseInstance(parser);
    }
    printf("\n");
    return 0;
}
