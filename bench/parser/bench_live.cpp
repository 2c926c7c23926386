// Live indexing on one hour of synthetic 30 fps video and 48 kHz audio: fed as one chunk per
// fragment with an update after each, against one FeedCompleteData of the whole file, the memory
// the index of the live feed holds per frame (its frames never asked for, then asked for), and the
// resident memory of the same stream keeping a window of 60 fragments. Ratios come from this one run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/keptmemory.h"
#include "framerecords.h"
#include "heapcounter.h"
#include "mp4parser.h"
#include "mp4synth.h"
#include "resident.h"

namespace {

using vexo::mp4parser::MP4Parser;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kWindow = 60;
constexpr int kRounds = 3;  // each timing is the best of three

struct Parser {
    Parser() {
        ErrorCode err = 0;
        parser = MP4Parser::GetInstance(err);
    }
    ~Parser() { MP4Parser::ReleaseInstance(parser); }
    MP4Parser* operator->() { return parser; }
    MP4Parser* parser;
};

using vexo::bench::ResidentBytes;

// Where each chunk of the live stream ends: the header atoms, then each moof with its mdat.
std::vector<uint64_t> ChunkEnds(const std::vector<uint8_t>& bytes) {
    std::vector<uint64_t> ends;
    uint64_t at = 0;
    while (bytes.size() - at >= 8) {
        uint64_t size = 0;
        for (int i = 0; i < 4; ++i) size = (size << 8) | bytes[at + i];
        const bool moof = std::equal(bytes.begin() + at + 4, bytes.begin() + at + 8, "moof");
        at += size;
        if (!moof) ends.push_back(at);
    }
    return ends;
}

template <typename Run>
double BestSeconds(Run run) {
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        if (!run()) return -1;
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

struct LiveRun {
    uint64_t updates = 0;
    uint64_t frames = 0;
    std::vector<int64_t> residentPerMinute;  // after each 60 fragments
};

// Feeds the stream a fragment at a time with an update after each; with a window, keeps only the
// last kWindow fragments and releases the input before them.
bool FeedLive(MP4Parser* parser, const std::vector<uint8_t>& bytes, const std::vector<uint64_t>& ends,
              bool window, LiveRun& run) {
    parser->FeedDataBegin();
    uint64_t from = 0;
    run = LiveRun();
    for (uint64_t end : ends) {
        if (parser->FeedDataChunk(bytes.data() + from, end - from) != 0) return false;
        from = end;
        const ErrorCode code = parser->FeedDataUpdate();
        if (code == vexo::mp4parser::ParserError(vexo::mp4parser::MP4_ERR_NEED_MORE_DATA)) continue;
        if (code != 0) return false;
        ++run.updates;
        run.frames += parser->GetLastUpdate().framesAdded;
        const uint64_t total = parser->GetFirstFragment() + parser->GetFragmentCount();
        if (window && total > kWindow) {
            parser->DropFragmentsBefore(total - kWindow);
            vexo::mp4parser::bounds_t first;
            if (!parser->GetFragmentBounds(total - kWindow, first)) return false;
            parser->ReleaseDataBefore(first.offset);
        }
        if (window && total % 60 == 0) run.residentPerMinute.push_back(ResidentBytes());
    }
    return parser->FeedDataEnd() == 0;
}

bool FeedLive(const std::vector<uint8_t>& bytes, const std::vector<uint64_t>& ends, bool window,
              LiveRun& run) {
    Parser parser;
    return FeedLive(parser.parser, bytes, ends, window, run);
}

// Begins a chunked feed and hands over one chunk per fragment, parsing nothing.
bool FeedChunks(MP4Parser& parser, const std::vector<uint8_t>& bytes, const std::vector<uint64_t>& ends) {
    parser.FeedDataBegin();
    uint64_t from = 0;
    for (uint64_t end : ends) {
        if (parser.FeedDataChunk(bytes.data() + from, end - from) != 0) return false;
        from = end;
    }
    return true;
}

// What a parser holds once fed, while it holds it: heap bytes, and resident growth with nothing
// kept (a block given back is unmapped at once, so what is resident is what the parser uses).
struct Held {
    int64_t heap = 0;
    int64_t resident = 0;
};

template <typename Feed>
Held MeasureHeld(Feed feed) {
    const uint64_t cap = vexo::keptmemory::Cap();
    vexo::keptmemory::SetCap(0);
    vexo::keptmemory::FreeAll();
    Held held;
    const int64_t residentBefore = ResidentBytes();
    vexo::bench::SetHeapCounting(true);
    const int64_t heapBefore = vexo::bench::LiveHeapBytes();
    {
        Parser parser;
        if (!feed(*parser.parser)) held.heap = -1;
        if (held.heap == 0) held.heap = vexo::bench::LiveHeapBytes() - heapBefore;
        held.resident = ResidentBytes() - residentBefore;
    }
    vexo::bench::SetHeapCounting(false);
    vexo::keptmemory::SetCap(cap);
    vexo::keptmemory::FreeAll();
    return held;
}

// Bytes per frame the live index holds beyond the chunks alone (the input's copy): resident, and
// the part of it on the heap.
void PrintHeldPerFrame(const char* what, const Held& held, const Held& chunks, uint64_t frames) {
    printf("%-40s %8.1f   (heap %.1f)\n", what, static_cast<double>(held.resident - chunks.resident) / frames,
           static_cast<double>(held.heap - chunks.heap) / frames);
}

}  // namespace

int main() {
    vexo::synth::SynthSummary summary;
    const std::vector<uint8_t> bytes =
        vexo::synth::BuildFragmentedFile(vexo::synth::SynthOptions(), &summary);
    const std::vector<uint64_t> ends = ChunkEnds(bytes);
    printf("synthetic input: %zu bytes, %llu frames, %llu fragments\n", bytes.size(),
           static_cast<unsigned long long>(summary.Frames()),
           static_cast<unsigned long long>(summary.fragments));

    const double complete = BestSeconds([&] {
        Parser parser;
        return parser->FeedCompleteData(bytes.data(), bytes.size()) == 0 &&
               parser->GetAllFrames().size() == summary.Frames();
    });
    // The same chunks with no update at all: what copying the stream into the library costs.
    const double ingest = BestSeconds([&] {
        Parser parser;
        return FeedChunks(*parser.parser, bytes, ends);
    });
    // The same chunks with one FeedDataEnd after the last: the chunked feed as it was before updates.
    const double chunkedEnd = BestSeconds([&] {
        Parser parser;
        return FeedChunks(*parser.parser, bytes, ends) && parser->FeedDataEnd() == 0 &&
               parser->GetAllFrames().size() == summary.Frames();
    });
    LiveRun run;
    const double live =
        BestSeconds([&] { return FeedLive(bytes, ends, false, run) && run.frames == summary.Frames(); });
    // The same with the frames built at once from the first parse on, as frame_t objects and lists.
    vexo::mp4parser::SetFrameRecords(false);
    LiveRun eagerRun;
    const double liveFrames = BestSeconds(
        [&] { return FeedLive(bytes, ends, false, eagerRun) && eagerRun.frames == summary.Frames(); });
    vexo::mp4parser::SetFrameRecords(true);
    if (complete < 0 || ingest < 0 || chunkedEnd < 0 || live < 0 || liveFrames < 0) {
        fprintf(stderr, "a feed failed\n");
        return 1;
    }
    printf("FeedCompleteData of the whole file      %8.1f ms\n", complete * 1e3);
    printf("the chunks alone (FeedDataChunk)        %8.1f ms\n", ingest * 1e3);
    printf("the chunks, then one FeedDataEnd        %8.1f ms\n", chunkedEnd * 1e3);
    printf("a chunk per fragment, update after each %8.1f ms  (%llu updates)\n", live * 1e3,
           static_cast<unsigned long long>(run.updates));
    printf("the same, frames built at once          %8.1f ms  (frame_t objects and lists)\n",
           liveFrames * 1e3);
    printf("%-40s %8.2f   (goal <= 2.0)%s\n", "live total / FeedCompleteData", live / complete,
           live / complete <= 2.0 ? "" : "  MISSED");
    printf("%-40s %8.2f   (the indexing alone, without the copy)\n", "(live - chunks) / FeedCompleteData",
           (live - ingest) / complete);
    printf("%-40s %8.2f   (3600 updates against one end call over the same chunks)\n",
           "live / (chunks + one FeedDataEnd)", live / chunkedEnd);

    // What the live index holds per frame, beyond the copy of the input that the chunks alone hold.
    const uint64_t frames = summary.Frames();
    const Held chunks = MeasureHeld([&](MP4Parser& parser) { return FeedChunks(parser, bytes, ends); });
    LiveRun measured;
    const Held records =
        MeasureHeld([&](MP4Parser& parser) { return FeedLive(&parser, bytes, ends, false, measured); });
    const Held asked = MeasureHeld([&](MP4Parser& parser) {
        return FeedLive(&parser, bytes, ends, false, measured) && parser.GetAllFrames().size() == frames;
    });
    vexo::mp4parser::SetFrameRecords(false);
    const Held eager =
        MeasureHeld([&](MP4Parser& parser) { return FeedLive(&parser, bytes, ends, false, measured); });
    vexo::mp4parser::SetFrameRecords(true);
    if (chunks.heap < 0 || records.heap < 0 || asked.heap < 0 || eager.heap < 0) {
        fprintf(stderr, "a measured feed failed\n");
        return 1;
    }
    printf("resident bytes per frame after the live hour (beyond the input's copy):\n");
    PrintHeldPerFrame("  records, frames never asked for", records, chunks, frames);
    PrintHeldPerFrame("  records, then GetAllFrames", asked, chunks, frames);
    PrintHeldPerFrame("  frames built at once", eager, chunks, frames);

    // The timed feeds left their blocks kept for later parsers, resident until the kernel wants them:
    // the windowed stream would take the buffer and show the released part as shrinking.
    vexo::keptmemory::FreeAll();
    const int64_t residentBefore = ResidentBytes();
    LiveRun windowed;
    if (!FeedLive(bytes, ends, true, windowed) || windowed.residentPerMinute.size() < 2) {
        fprintf(stderr, "the windowed feed failed\n");
        return 1;
    }
    // The input itself, built in this process, stays resident throughout: only growth counts.
    const std::vector<int64_t>& rss = windowed.residentPerMinute;
    const int64_t afterFirstMinute = rss[0];
    const int64_t highest = *std::max_element(rss.begin() + 1, rss.end());
    printf("window of %llu fragments, resident growth from the start:",
           static_cast<unsigned long long>(kWindow));
    for (size_t minute : {1, 10, 30, 60}) {
        if (minute <= rss.size())
            printf(" %zu min %+.1f MB", minute, (rss[minute - 1] - residentBefore) / 1e6);
    }
    // Flat: what is left after the first minute is page tables and allocator slack, not the stream.
    const double grown = (highest - afterFirstMinute) / 1e6;
    printf("\n%-40s %8.2f MB of a %.0f MB stream (goal: flat, <= 2 MB)%s\n", "growth after the first minute",
           grown, bytes.size() / 1e6, grown <= 2.0 ? "" : "  MISSED");
    return 0;
}
