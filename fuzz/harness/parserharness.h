#pragma once
// Drives one parser through a feed mode and every query, and reports each broken
// invariant as a text. Shared by the fuzz targets and the regression replay test.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "atoms/sampletableindex.h"
#include "common/workerpool.h"
#include "diagnosis.h"
#include "mp4parser.h"

namespace vexo {
namespace fuzzharness {

using mp4parser::frame_list_t;
using mp4parser::frame_t;
using mp4parser::MP4Parser;
using mp4parser::track_t;

enum class FeedMode { kCompleteData, kChunked, kFile };

// Stands for "the index may be partial": no invariant of a successful parse is checked.
constexpr ErrorCode kIndexUnknown = 0xFFFFFFFFu;

inline const char* FeedModeName(FeedMode mode) {
    static const char* const kNames[] = {"complete-data", "chunked", "file"};
    return kNames[static_cast<int>(mode)];
}

struct Findings {
    std::vector<std::string> problems;
    void Check(bool ok, const std::string& what) {
        if (!ok) problems.push_back(what);
    }
    std::string Text() const {
        std::string all;
        for (const std::string& p : problems) all += p + "\n";
        return all;
    }
};

// Order-independent digest of an index, to compare two parses of the same bytes.
struct IndexDigest {
    uint64_t tracks = 0, frames = 0, maxFrameSize = 0, offsets = 0, sizes = 0, times = 0;
    bool operator==(const IndexDigest& o) const {
        return tracks == o.tracks && frames == o.frames && maxFrameSize == o.maxFrameSize &&
               offsets == o.offsets && sizes == o.sizes && times == o.times;
    }
};

inline IndexDigest DigestIndex(MP4Parser& parser) {
    IndexDigest d;
    d.tracks = parser.GetTracks().size();
    d.frames = parser.GetAllFrames().size();
    d.maxFrameSize = parser.GetMaxFrameSize();
    for (const frame_t* f : parser.GetAllFrames()) {
        d.offsets += f->data.offset;
        d.sizes += f->data.size;
        d.times += static_cast<uint64_t>(f->dts) * 31 + static_cast<uint64_t>(f->cts);
    }
    return d;
}

// Reads every frame through GetData. A range inside the input must come back, one
// outside must be refused. The bytes are summed so the sanitizers see the reads; frames
// of many runs may overlap, so past a budget of a few input lengths only the ends are read.
inline void ReadFrames(MP4Parser& parser, uint64_t inputSize, Findings& out) {
    std::vector<uint8_t> buffer(inputSize ? inputSize : 1);
    volatile uint8_t sink = 0;
    uint64_t budget = 4 * inputSize + 4096;
    for (const frame_t* f : parser.GetAllFrames()) {
        ErrorCode err = 0;
        const uint8_t* bytes = parser.GetData(buffer.data(), f->data.offset, f->data.size, err);
        bool inside = f->data.offset <= inputSize && f->data.size <= inputSize - f->data.offset;
        if (f->data.size != 0)
            out.Check((bytes != nullptr) == inside, "GetData disagrees with the input's extent");
        if (!bytes) {
            out.Check(err != 0, "GetData returned null without a code");
            continue;
        }
        if (f->data.size == 0) continue;
        uint8_t sum = static_cast<uint8_t>(bytes[0] + bytes[f->data.size - 1]);
        uint64_t full = std::min(f->data.size, budget);
        for (uint64_t i = 0; i < full; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
        budget -= full;
        sink = static_cast<uint8_t>(sink + sum);
    }
    (void)sink;
}

inline void CheckTrack(MP4Parser& parser, const track_t& track, Findings& out) {
    const frame_list_t& frames = parser.GetFrames(track.id);
    out.Check(frames.size() == track.framesCount, "framesCount differs from the track's list");
    uint64_t largest = 0;
    for (const frame_t* f : frames) {
        out.Check(f->trackId == track.id && f->trackType == track.type,
                  "a frame sits in another track's list");
        largest = std::max(largest, f->data.size);
    }
    out.Check(largest == track.maxFrameSize, "track maxFrameSize is not its largest frame");
    out.Check(std::is_sorted(frames.begin(), frames.end(), mp4parser::CompareFrames),
              "track frames not sorted");
    out.Check(parser.GetFrame(track.id, frames.size()) == nullptr, "GetFrame past the end returned a frame");
    if (!frames.empty())
        out.Check(parser.GetFrame(track.id, 0) == frames[0], "GetFrame(0) is not the first frame");
    out.Check(track.codecDataLength == 0 || track.codecData != nullptr, "codec length without bytes");
}

inline bool Inside(const mp4parser::bounds_t& b, uint64_t inputSize) {
    return b.offset <= inputSize && b.size <= inputSize - b.offset;
}

// Fields a successful parse has read must lie in the input.
inline void CheckInfo(const mp4parser::info_t& info, uint64_t inputSize, Findings& out) {
    out.Check(Inside(info.header, inputSize) && Inside(info.payload, inputSize),
              "header or payload outside input");
    // The payload follows the header, or (a moov written after its media) ends where the header starts.
    out.Check(info.payload.offset == info.header.offset + info.header.size ||
                  info.payload.offset + info.payload.size == info.header.offset,
              "payload and header do not meet");
    const mp4parser::info_cmtd_t& mvhd = info.moov.mvhd;
    out.Check(Inside(mvhd.timescale, inputSize) && Inside(mvhd.duration, inputSize),
              "mvhd bounds outside input");
    for (const mp4parser::info_moof_t& moof : info.moofs) {
        out.Check(Inside(moof.mfhd_sequence_number, inputSize), "mfhd bounds outside input");
        for (const auto& traf : moof.trafs)
            out.Check(Inside(traf.second.tfdt_baseMediaDecodeTime, inputSize), "tfdt bounds outside input");
    }
}

// The invariants a successful parse promises.
inline void CheckParsedIndex(MP4Parser& parser, uint64_t inputSize, Findings& out) {
    CheckInfo(parser.GetInfo(), inputSize, out);
    const frame_list_t& all = parser.GetAllFrames();
    uint64_t framesInTracks = 0, largest = 0;
    for (const auto& entry : parser.GetTracks()) {
        out.Check(entry.second != nullptr && entry.second->id == entry.first,
                  "track map key is not the track id");
        if (!entry.second) continue;
        CheckTrack(parser, *entry.second, out);
        out.Check(parser.GetTrack(entry.first) == entry.second, "GetTrack disagrees with GetTracks");
        out.Check(parser.GetInfo().moov.tracks.count(entry.first) == 1, "track missing from info");
        framesInTracks += entry.second->framesCount;
        largest = std::max(largest, entry.second->maxFrameSize);
    }
    out.Check(parser.GetInfo().moov.tracks.size() == parser.GetTracks().size(), "info and tracks differ");
    out.Check(framesInTracks == all.size(), "merged list size differs from the sum of the tracks");
    out.Check(largest == parser.GetMaxFrameSize(), "GetMaxFrameSize is not the largest track maximum");
    out.Check(std::is_sorted(all.begin(), all.end(), mp4parser::CompareFrames), "merged frames not sorted");
    out.Check(all.empty() || parser.GetFrameAt(0) == all[0], "GetFrameAt(0) is not the first frame");
    out.Check(parser.GetIncompleteTailSize() <= inputSize, "incomplete tail larger than the input");
    // Iso rules leave out a fragment whose data the input does not hold.
    if (parser.GetInputRules() == mp4parser::RuleSet::Iso) {
        for (const frame_t* f : all)
            out.Check(Inside(f->data, inputSize), "frame outside the input under iso rules");
    }
}

// Every query, whatever state the parse left. Out-of-range lookups are part of it.
inline void RunQueries(MP4Parser& parser, ErrorCode parseCode, uint64_t inputSize, Findings& out) {
    out.Check(parser.GetFrameAt(parser.GetAllFrames().size()) == nullptr,
              "GetFrameAt past the end returned a frame");
    out.Check(parser.GetFrame(0xFFFFFFFFu, 0) == nullptr || parser.GetTrack(0xFFFFFFFFu) != nullptr,
              "GetFrame of a missing track returned a frame");
    out.Check(parser.GetFrames(0xFFFFFFFEu).empty() || parser.GetTrack(0xFFFFFFFEu) != nullptr,
              "GetFrames of a missing track is not empty");
    const uint8_t* internal = parser.GetInternalBuffer();
    uint64_t internalSize = parser.GetInternalBufferSize();
    if (internal && internalSize) {
        volatile uint8_t edge = static_cast<uint8_t>(internal[0] + internal[internalSize - 1]);
        (void)edge;
    }
    if (parseCode == 0) CheckParsedIndex(parser, inputSize, out);
    ReadFrames(parser, inputSize, out);
}

// A FeedDataEnd after the tree was read returns 0 even when its index failed, so
// after a failed early end the final 0 says nothing about the index.
struct ChunkedResult {
    ErrorCode code = 0;
    bool endedEarly = false;
    bool earlyEndFailed = false;
    bool chunkRefused = false;
};

// Chunk lengths come from the input itself: two bytes at the chunk's start give its
// length (1..4096). One chunk in 16 also ends the feed early, as a streaming caller
// that tries to parse too soon would; at most 16 such early ends per input.
inline ChunkedResult FeedChunked(MP4Parser& parser, const uint8_t* data, size_t size) {
    ChunkedResult result;
    parser.FeedDataBegin();
    size_t pos = 0, earlyEnds = 0;
    while (pos < size) {
        uint32_t control = data[pos] << 8 | (pos + 1 < size ? data[pos + 1] : 0);
        size_t length = std::min<size_t>(1 + (control & 0xFFF), size - pos);
        if (parser.FeedDataChunk(data + pos, length) != 0) result.chunkRefused = true;
        pos += length;
        if ((control >> 12) == 0xA && pos < size && earlyEnds < 16) {
            ++earlyEnds;
            result.endedEarly = true;
            if (parser.FeedDataEnd() != 0) result.earlyEndFailed = true;
        }
    }
    result.code = parser.FeedDataEnd();
    return result;
}

// Writes the input to a private temporary file; empty path on failure.
inline std::string WriteTempFile(const uint8_t* data, size_t size) {
    char path[] = "/tmp/vexo_fuzz_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (done != size) {
        unlink(path);
        return "";
    }
    return path;
}

inline bool SameFrame(const frame_t& a, const frame_t& b) {
    return a.trackId == b.trackId && a.data.offset == b.data.offset && a.data.size == b.data.size &&
           a.dts == b.dts && a.cts == b.cts && a.clockRate == b.clockRate && a.flags == b.flags &&
           a.logicalDuration == b.logicalDuration && a.sampleIndex == b.sampleIndex &&
           a.sampleDescriptionIndex == b.sampleDescriptionIndex;
}

// The same fragments held, in the same places, each with the same frames of each track.
inline bool SameFragments(MP4Parser& a, MP4Parser& b) {
    if (a.GetFirstFragment() != b.GetFirstFragment() || a.GetFragmentCount() != b.GetFragmentCount())
        return false;
    for (uint64_t i = a.GetFirstFragment(); i < a.GetFirstFragment() + a.GetFragmentCount(); ++i) {
        const mp4parser::fragment_t* x = a.GetFragment(i);
        const mp4parser::fragment_t* y = b.GetFragment(i);
        if (x == nullptr || y == nullptr) return x == y;
        if (x->index != y->index || x->start != y->start || x->end != y->end ||
            x->frames.size() != y->frames.size())
            return false;
        for (auto p = x->frames.begin(), q = y->frames.begin(); p != x->frames.end(); ++p, ++q) {
            if (p->first != q->first || p->second.count != q->second.count) return false;
            if ((p->second.first == nullptr) != (q->second.first == nullptr)) return false;
            for (uint64_t f = 0; p->second.first != nullptr && f < p->second.count; ++f)
                if (!SameFrame(p->second.first[f], q->second.first[f])) return false;
        }
    }
    return true;
}

// Sample tables of any size built and merged by several threads, in tasks of a chunk, must index
// as the calling thread alone does, fragments included; both parse as parser did.
inline void CheckTablesOnThreads(ErrorCode code, const uint8_t* data, size_t size, Findings& out) {
    const mp4parser::table_threads_t before = mp4parser::GetTableThreads();
    const unsigned threadsBefore = workerpool::Threads();
    MP4Parser* parsers[2] = {nullptr, nullptr};
    for (unsigned i = 0; i < 2; ++i) {
        mp4parser::table_threads_t forced;
        forced.minSamples = 0;
        forced.taskSamples = 1;
        mp4parser::SetTableThreads(forced);
        workerpool::SetThreads(i == 0 ? 1 : 3);
        ErrorCode err = 0;
        parsers[i] = MP4Parser::GetInstance(err);
        parsers[i]->SetInputRules(static_cast<uint32_t>(mp4parser::RuleSet::Iso));
        out.Check(parsers[i]->FeedCompleteData(data, size) == code,
                  "threads and one thread return different codes");
        // The lists now, so that the merged order too is worked out on as many workers.
        parsers[i]->GetAllFrames();
    }
    mp4parser::SetTableThreads(before);
    workerpool::SetThreads(threadsBefore);
    MP4Parser& alone = *parsers[0];
    MP4Parser& threaded = *parsers[1];
    const frame_list_t& want = alone.GetAllFrames();
    const frame_list_t& got = threaded.GetAllFrames();
    bool same = want.size() == got.size() && threaded.GetMaxFrameSize() == alone.GetMaxFrameSize();
    for (size_t i = 0; same && i < want.size(); ++i) same = SameFrame(*want[i], *got[i]);
    out.Check(same, "threads and one thread build different indexes");
    out.Check(SameFragments(alone, threaded), "threads and one thread hold different fragments");
    out.Check(threaded.GetIncompleteTailSize() == alone.GetIncompleteTailSize(),
              "threads and one thread leave out different tails");
    for (MP4Parser* p : parsers) MP4Parser::ReleaseInstance(p);
}

// The diagnosis of a refusal walks the same untrusted bytes: it must end, and say something exactly
// when it names a problem.
inline void CheckDiagnosis(ErrorCode code, const uint8_t* data, size_t size, mp4parser::RuleSet rules,
                           Findings& out) {
    const mp4parser::InputReader read = [data](uint64_t offset, uint64_t length, uint8_t* destination) {
        std::memcpy(destination, data + offset, length);
        return true;
    };
    const mp4parser::diagnosis_t d =
        mp4parser::DiagnoseInput(code, size, read, *mp4parser::FindRules(static_cast<uint32_t>(rules)));
    out.Check((d.problem == mp4parser::InputProblem::None) == d.detail.empty(),
              "a diagnosis names a problem without a detail, or the other way round");
}

// One input through one feed mode and every query under one rule set; the findings list what broke.
inline Findings Exercise(FeedMode mode, const uint8_t* data, size_t size,
                         mp4parser::RuleSet rules = mp4parser::RuleSet::Strict) {
    Findings out;
    ErrorCode err = 0;
    MP4Parser* parser = MP4Parser::GetInstance(err);
    out.Check(parser != nullptr, "GetInstance failed");
    if (!parser) return out;
    out.Check(parser->SetInputRules(static_cast<uint32_t>(rules)) == 0, "SetInputRules failed");
    ErrorCode code = 0;
    if (mode == FeedMode::kCompleteData) {
        code = parser->FeedCompleteData(data, size);
        out.Check(parser->FeedDataChunk(data, size) != 0, "FeedDataChunk accepted after FeedCompleteData");
        if (rules == mp4parser::RuleSet::Iso) CheckTablesOnThreads(code, data, size, out);
    } else if (mode == FeedMode::kChunked) {
        ChunkedResult chunked = FeedChunked(*parser, data, size);
        code = chunked.code;
        out.Check(!chunked.chunkRefused, "the memory source refused a chunk");
        if (code == 0) out.Check(parser->FeedDataEnd() == 0, "a second FeedDataEnd after success failed");
        if (chunked.earlyEndFailed) code = kIndexUnknown;
        if (!chunked.endedEarly) {
            // The same bytes in one block must index the same way.
            IndexDigest digest = DigestIndex(*parser);
            MP4Parser* whole = MP4Parser::GetInstance(err);
            whole->SetInputRules(static_cast<uint32_t>(rules));
            ErrorCode wholeCode = whole->FeedCompleteData(data, size);
            out.Check(wholeCode == code, "chunked and complete feeds return different codes");
            out.Check(DigestIndex(*whole) == digest, "chunked and complete feeds build different indexes");
            MP4Parser::ReleaseInstance(whole);
        }
    } else {
        std::string path = WriteTempFile(data, size);
        out.Check(!path.empty(), "cannot write the temporary file");
        if (path.empty()) {
            MP4Parser::ReleaseInstance(parser);
            return out;
        }
        code = parser->FeedFile(path);
        unlink(path.c_str());
        out.Check(parser->FeedDataChunk(data, size) != 0, "FeedDataChunk accepted after FeedFile");
    }
    RunQueries(*parser, code, size, out);
    if (code != 0 && code != kIndexUnknown) CheckDiagnosis(code, data, size, rules, out);
    if (mode == FeedMode::kFile) {
        // The same parser, fed again from memory, must start clean and agree with the file.
        IndexDigest digest = DigestIndex(*parser);
        out.Check(parser->FeedCompleteData(data, size) == code,
                  "file and memory feeds return different codes");
        out.Check(DigestIndex(*parser) == digest, "file and memory feeds build different indexes");
    }
    MP4Parser::ReleaseInstance(parser);
    const char* ruleName = rules == mp4parser::RuleSet::Iso ? " (iso)" : " (strict)";
    for (std::string& p : out.problems) p = std::string(FeedModeName(mode)) + ruleName + ": " + p;
    return out;
}

}  // namespace fuzzharness
}  // namespace vexo
