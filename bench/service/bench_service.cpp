// A service-shaped driver: N worker threads index a fixed mix of inputs (a fragmented file fed in
// 64 KiB chunks as an upload arrives, a progressive file and a large progressive file fed by path),
// one fresh parser per input, for a fixed time; then every parser is closed and the workers wait,
// idle, as a service's threads do. It prints the resident memory left above the same process
// before its first parse, per worker count, each count in a fresh child process.
//
//   bench_service [seconds per count (10)] [worker counts (1,8,16,32)] [kept-memory cap, MiB (default)]
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../parser/resident.h"
#include "common/keptmemory.h"
#include "mp4parser.h"
#include "mp4synth.h"

namespace {

using vexo::mp4parser::MP4Parser;

struct mix_entry_t {
    const char* name;
    std::string path;
    bool chunked;
    uint64_t frames;
};

std::vector<mix_entry_t> MakeMix() {
    struct upload_t {
        const char* name;
        uint32_t seconds;
        bool progressive;
    };
    // Sizes of ordinary uploads: ten minutes of each kind and a two-hour progressive recording.
    const upload_t uploads[] = {{"fragmented 10 min", 600, false},
                            {"progressive 10 min", 600, true},
                            {"progressive 2 h", 7200, true}};
    std::vector<mix_entry_t> mix;
    for (const upload_t& upload : uploads) {
        vexo::synth::SynthOptions options;
        options.seconds = upload.seconds;
        vexo::synth::SynthSummary summary;
        const std::vector<uint8_t> bytes = upload.progressive
                                               ? vexo::synth::BuildProgressiveFile(options, &summary)
                                               : vexo::synth::BuildFragmentedFile(options, &summary);
        char path[256];
        snprintf(path, sizeof path, "/tmp/vexo_service_%d_%zu.mp4", static_cast<int>(getpid()), mix.size());
        if (!vexo::synth::WriteBytes(path, bytes)) {
            perror(path);
            exit(1);
        }
        mix.push_back({upload.name, path, !upload.progressive, summary.Frames()});
    }
    return mix;
}

// One input through a fresh parser, its frames walked as a caller would; false when it fails.
bool IndexOne(const mix_entry_t& entry, std::vector<uint8_t>& chunk) {
    ErrorCode err = 0;
    MP4Parser* parser = MP4Parser::GetInstance(err);
    // Progressive files with their samples' tables are read under iso rules.
    parser->SetInputRules(static_cast<uint32_t>(vexo::mp4parser::RuleSet::Iso));
    if (entry.chunked) {
        FILE* f = fopen(entry.path.c_str(), "rb");
        if (f == nullptr) return false;
        parser->FeedDataBegin();
        size_t n = 0;
        while (err == 0 && (n = fread(chunk.data(), 1, chunk.size(), f)) != 0) {
            err = parser->FeedDataChunk(chunk.data(), n);
        }
        fclose(f);
        if (err == 0) err = parser->FeedDataEnd();
    } else {
        err = parser->FeedFile(entry.path);
    }
    uint64_t frames = 0;
    if (err == 0) {
        for (const auto& track : parser->GetTracks()) frames += parser->GetFrames(track.first).size();
    }
    MP4Parser::ReleaseInstance(parser);
    return err == 0 && frames == entry.frames;
}

int64_t PeakResidentBytes() {
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    int64_t kb = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "VmHWM:", 6) == 0) kb = atoll(line + 6);
    }
    fclose(f);
    return kb * 1024;
}

double MiB(int64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// One worker count, in this (fresh) process.
int RunWorkers(const std::vector<mix_entry_t>& mix, unsigned workers, unsigned seconds) {
    std::mutex lock;
    std::condition_variable wake;
    bool go = false;
    bool quit = false;
    std::atomic<bool> stop{false};
    std::atomic<unsigned> idle{0};
    std::atomic<uint64_t> parses{0};
    std::atomic<uint64_t> failures{0};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            {
                std::unique_lock<std::mutex> guard(lock);
                wake.wait(guard, [&] { return go; });
            }
            std::vector<uint8_t> chunk(64 * 1024);
            for (uint64_t i = w; !stop.load(std::memory_order_relaxed); ++i) {
                if (!IndexOne(mix[i % mix.size()], chunk)) failures.fetch_add(1);
                parses.fetch_add(1);
            }
            std::vector<uint8_t>().swap(chunk);
            // Idle as a service's worker is: alive, its parsers all closed.
            std::unique_lock<std::mutex> guard(lock);
            ++idle;
            wake.notify_all();
            wake.wait(guard, [&] { return quit; });
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int64_t before = vexo::bench::ResidentBytes();
    {
        std::lock_guard<std::mutex> guard(lock);
        go = true;
    }
    wake.notify_all();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    {
        std::unique_lock<std::mutex> guard(lock);
        wake.wait(guard, [&] { return idle == workers; });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t after = vexo::bench::ResidentBytes();
    const uint64_t kept = vexo::keptmemory::KeptBytes();
    vexo::keptmemory::FreeAll();
    const int64_t freed = vexo::bench::ResidentBytes();
    printf("| %u | %llu | %llu | %.1f | %.1f | %.1f | %.1f |\n", workers,
           static_cast<unsigned long long>(parses.load()), static_cast<unsigned long long>(failures.load()),
           MiB(PeakResidentBytes() - before), MiB(after - before), MiB(static_cast<int64_t>(kept)),
           MiB(freed - before));
    fflush(stdout);
    {
        std::lock_guard<std::mutex> guard(lock);
        quit = true;
    }
    wake.notify_all();
    for (std::thread& t : threads) t.join();
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned seconds = argc > 1 ? static_cast<unsigned>(atoi(argv[1])) : 10;
    std::vector<unsigned> counts;
    for (const char* p = argc > 2 ? argv[2] : "1,8,16,32"; *p != 0;) {
        counts.push_back(static_cast<unsigned>(strtoul(p, const_cast<char**>(&p), 10)));
        if (*p == ',') ++p;
    }
    if (argc > 3) vexo::keptmemory::SetCap(strtoull(argv[3], nullptr, 10) << 20);
    const std::vector<mix_entry_t> mix = MakeMix();
    printf("mix:");
    for (const mix_entry_t& entry : mix)
        printf(" %s (%llu frames);", entry.name, (unsigned long long)entry.frames);
    printf(" %u s per worker count, kept-memory cap %.0f MiB\n\n", seconds,
           MiB(static_cast<int64_t>(vexo::keptmemory::Cap())));
    printf("| workers | parses | failed | peak MiB | idle MiB | of it kept MiB | after free-all MiB |\n");
    printf("|---:|---:|---:|---:|---:|---:|---:|\n");
    fflush(stdout);
    int status = 0;
    for (unsigned workers : counts) {
        // A fresh process per count: the figures of one do not carry into the next.
        const pid_t child = fork();
        if (child == 0) _exit(RunWorkers(mix, workers, seconds));
        int childStatus = 0;
        waitpid(child, &childStatus, 0);
        if (!WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0) status = 1;
    }
    for (const mix_entry_t& entry : mix) unlink(entry.path.c_str());
    return status;
}
