/*
 * Builds a synthetic MP4 in one byte vector and can save it to disk. Time is cut into equal
 * slices: for each one PlanSlice fills the sample list of every track, and that list drives both
 * the metadata and the filler payload. The fragmented builder writes a header, then a moof and
 * mdat per slice; the progressive one gathers tables while filling a single mdat and writes the
 * moov last. Sizes come from a fixed hash, so both give the same samples for the same options. All
 * writers append to that vector, so its length is the current file position.
 */
#include "mp4synth.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace vexo {
namespace synth {
namespace {

// Appends big-endian fields and boxes whose sizes are patched when they close.
class BoxWriter {
  public:
    // Holds only a reference, so the vector must outlive the writer. Callers may append to the
    // vector directly between calls, because the writer keeps no position of its own.
    explicit BoxWriter(std::vector<uint8_t>& out) : out_(out) {}

    void U8(uint8_t v) { out_.push_back(v); }
    void U16(uint16_t v) { UN(v, 2); }
    void U32(uint32_t v) { UN(v, 4); }
    void U64(uint64_t v) { UN(v, 8); }
    void Zeros(size_t n) { out_.insert(out_.end(), n, 0); }
    void Bytes(const std::vector<uint8_t>& bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

    // Writes a zero size and four characters of the type, and returns the offset that End needs.
    // An offset stays valid when the vector reallocates, where a pointer would not.
    size_t Begin(const char* type) {
        size_t start = out_.size();
        U32(0);
        out_.insert(out_.end(), type, type + 4);
        return start;
    }
    size_t BeginFull(const char* type, uint8_t version, uint32_t flags) {
        size_t start = Begin(type);
        U32(static_cast<uint32_t>(version) << 24 | (flags & 0xFFFFFF));
        return start;
    }
    // The size counts from the first header byte, so an empty plain box is 8 bytes and an empty
    // full box 12. An outer box must close after its inner ones to cover them. The field has 32
    // bits, so a box closed here must stay under 4 GiB.
    void End(size_t start) { Patch32(start, static_cast<uint32_t>(out_.size() - start)); }
    void Patch32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
    size_t Size() const { return out_.size(); }

  private:
    void UN(uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    std::vector<uint8_t>& out_;
};

// ISO/IEC 14496-12 sample flags: a sync sample, and a non-sync sample that depends on others.
constexpr uint32_t kSyncFlags = 0x02000000;
constexpr uint32_t kDeltaFlags = 0x01010000;

constexpr uint32_t kTfhdDefaultBaseIsMoof = 0x020000;
constexpr uint32_t kTfhdDefaultDuration = 0x000008;
constexpr uint32_t kTrunDataOffset = 0x000001;
constexpr uint32_t kTrunSize = 0x000200;
constexpr uint32_t kTrunFlags = 0x000400;
constexpr uint32_t kTrunCompositionOffset = 0x000800;

struct Sample {
    uint32_t size;
    uint32_t flags;
    uint32_t compositionOffset;
};

// One entry lives for the whole build: planning a slice replaces samples and baseDecodeTime, and
// WriteTraf sets dataOffsetField for WriteFragment to patch.
struct TrackPlan {
    uint32_t trackId;
    bool video;
    std::vector<Sample> samples;  // samples of the current fragment
    uint64_t baseDecodeTime;
    size_t dataOffsetField;  // where the trun's data offset is patched
};

void WriteMatrix(BoxWriter& w) {
    const uint32_t unity[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : unity) w.U32(v);
}

void WriteMvhd(BoxWriter& w, uint64_t durationMs, uint32_t nextTrackId) {
    size_t box = w.BeginFull("mvhd", 0, 0);
    w.U32(0);
    w.U32(0);
    w.U32(1000);
    w.U32(static_cast<uint32_t>(durationMs));
    w.U32(0x00010000);  // rate 1.0
    w.U16(0x0100);      // volume 1.0
    w.Zeros(10);
    WriteMatrix(w);
    w.Zeros(24);
    w.U32(nextTrackId);
    w.End(box);
}

void WriteTkhd(BoxWriter& w, uint32_t trackId, bool video) {
    size_t box = w.BeginFull("tkhd", 0, 3);  // enabled, in movie
    w.U32(0);
    w.U32(0);
    w.U32(trackId);
    w.U32(0);
    w.U32(0);  // duration lives in the fragments
    w.Zeros(8);
    w.U16(0);
    w.U16(video ? 0 : 1);
    w.U16(video ? 0 : 0x0100);
    w.U16(0);
    WriteMatrix(w);
    w.U32(video ? 1280u << 16 : 0);
    w.U32(video ? 720u << 16 : 0);
    w.End(box);
}

void WriteMdhd(BoxWriter& w, uint32_t timescale) {
    size_t box = w.BeginFull("mdhd", 0, 0);
    w.U32(0);
    w.U32(0);
    w.U32(timescale);
    w.U32(0);
    // Three letters packed as 5-bit numbers with a = 1: u 21, n 14 and d 4 give 21 * 1024 + 14 *
    // 32 + 4 = 0x55C4.
    w.U16(0x55C4);  // "und"
    w.U16(0);
    w.End(box);
}

void WriteHdlr(BoxWriter& w, bool video) {
    size_t box = w.BeginFull("hdlr", 0, 0);
    w.U32(0);
    const char* handler = video ? "vide" : "soun";
    const char* name = video ? "VideoHandler" : "SoundHandler";
    for (int i = 0; i < 4; ++i) w.U8(static_cast<uint8_t>(handler[i]));
    w.Zeros(12);
    for (const char* p = name; *p; ++p) w.U8(static_cast<uint8_t>(*p));
    w.U8(0);
    w.End(box);
}

void WriteDinf(BoxWriter& w) {
    size_t dinf = w.Begin("dinf");
    size_t dref = w.BeginFull("dref", 0, 0);
    w.U32(1);
    w.End(w.BeginFull("url ", 0, 1));  // media in this file
    w.End(dref);
    w.End(dinf);
}

void WriteAvc1(BoxWriter& w) {
    size_t box = w.Begin("avc1");
    w.Zeros(6);
    w.U16(1);  // data reference index
    w.Zeros(16);
    w.U16(1280);
    w.U16(720);
    w.U32(0x00480000);  // 72 dpi
    w.U32(0x00480000);
    w.U32(0);
    w.U16(1);  // frames per sample
    w.Zeros(32);
    w.U16(0x0018);
    w.U16(0xFFFF);
    size_t avcc = w.Begin("avcC");
    // High profile, level 3.1, 4-byte NAL lengths, one SPS and one PPS.
    w.Bytes({0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x0C, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9,
             0x40, 0x50, 0x05, 0xBB, 0x01, 0x10, 0x01, 0x00, 0x04, 0x68, 0xEB, 0xE3, 0xCB});
    w.End(avcc);
    w.End(box);
}

void WriteMp4a(BoxWriter& w) {
    size_t box = w.Begin("mp4a");
    w.Zeros(6);
    w.U16(1);
    w.Zeros(8);
    w.U16(2);   // channels
    w.U16(16);  // bits per sample
    w.U16(0);
    w.U16(0);
    // The rate is 16.16 fixed point; 48000 is below 65536, so the shift still fits 32 bits.
    w.U32(kAudioTimescale << 16);
    size_t esds = w.BeginFull("esds", 0, 0);
    // ES descriptor: AAC LC (object type 0x40), stereo at 48 kHz.
    w.Bytes({0x03, 0x19, 0x00, 0x02, 0x00, 0x04, 0x11, 0x40, 0x15, 0x00, 0x00, 0x00, 0x00, 0x01,
             0xF4, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x05, 0x02, 0x11, 0x90, 0x06, 0x01, 0x02});
    w.End(esds);
    w.End(box);
}

// stsz carries a common sample size ahead of its count, hence the extra zero: that box takes 20
// bytes, the others 16.
void WriteEmptyTable(BoxWriter& w, const char* type, bool withSampleSize) {
    size_t box = w.BeginFull(type, 0, 0);
    if (withSampleSize) w.U32(0);
    w.U32(0);
    w.End(box);
}

// One track's sample tables as a progressive file lists them.
struct SampleTables {
    std::vector<uint32_t> sizes;
    std::vector<uint32_t> compositionOffsets;  // video only
    std::vector<uint32_t> syncSamples;         // 1-based, video only
    std::vector<uint64_t> chunkOffsets;
    std::vector<uint32_t> samplesPerChunk;
};

void WriteTables(BoxWriter& w, const SampleTables& t, bool video) {
    const uint32_t count = static_cast<uint32_t>(t.sizes.size());
    size_t stts = w.BeginFull("stts", 0, 0);
    w.U32(1);
    w.U32(count);
    w.U32(video ? kVideoFrameTicks : kAudioFrameTicks);
    w.End(stts);
    if (video) {
        // Runs of equal composition offsets, then the sync samples.
        std::vector<std::pair<uint32_t, uint32_t>> runs;
        for (uint32_t offset : t.compositionOffsets) {
            // A changed offset opens a run with count 0, which the line below raises to 1. Offsets
            // 6000, 3000, 3000, 6000 give the runs (1, 6000), (2, 3000), (1, 6000).
            if (runs.empty() || runs.back().second != offset) runs.push_back({0, offset});
            ++runs.back().first;
        }
        size_t ctts = w.BeginFull("ctts", 0, 0);
        w.U32(static_cast<uint32_t>(runs.size()));
        for (const auto& run : runs) {
            w.U32(run.first);
            w.U32(run.second);
        }
        w.End(ctts);
        size_t stss = w.BeginFull("stss", 0, 0);
        w.U32(static_cast<uint32_t>(t.syncSamples.size()));
        for (uint32_t number : t.syncSamples) w.U32(number);
        w.End(stss);
    }
    // A new stsc run wherever the samples per chunk change.
    std::vector<std::pair<uint32_t, uint32_t>> chunkRuns;
    // Chunk numbers are 1-based, hence c + 1. At one slice a second the first seven audio chunks
    // hold 47 samples and the eighth 46, so the runs start (1, 47), (8, 46), (9, 47).
    for (size_t c = 0; c < t.samplesPerChunk.size(); ++c) {
        if (chunkRuns.empty() || chunkRuns.back().second != t.samplesPerChunk[c])
            chunkRuns.push_back({static_cast<uint32_t>(c + 1), t.samplesPerChunk[c]});
    }
    size_t stsc = w.BeginFull("stsc", 0, 0);
    w.U32(static_cast<uint32_t>(chunkRuns.size()));
    for (const auto& run : chunkRuns) {
        w.U32(run.first);
        w.U32(run.second);
        w.U32(1);
    }
    w.End(stsc);
    size_t stsz = w.BeginFull("stsz", 0, 0);
    w.U32(0);
    w.U32(count);
    for (uint32_t size : t.sizes) w.U32(size);
    w.End(stsz);
    // Offsets only grow, so the last one decides for the whole table, whose entries must share one
    // width.
    const bool wide = !t.chunkOffsets.empty() && t.chunkOffsets.back() > 0xFFFFFFFFu;
    size_t stco = w.BeginFull(wide ? "co64" : "stco", 0, 0);
    w.U32(static_cast<uint32_t>(t.chunkOffsets.size()));
    for (uint64_t offset : t.chunkOffsets) {
        if (wide) {
            w.U64(offset);
        } else {
            w.U32(static_cast<uint32_t>(offset));
        }
    }
    w.End(stco);
}

void WriteStbl(BoxWriter& w, bool video, const SampleTables* tables) {
    size_t stbl = w.Begin("stbl");
    size_t stsd = w.BeginFull("stsd", 0, 0);
    w.U32(1);
    if (video) {
        WriteAvc1(w);
    } else {
        WriteMp4a(w);
    }
    w.End(stsd);
    // Without tables the fragments describe the samples, but the four boxes are still written with
    // zero entries, since the format requires them.
    if (tables != nullptr) {
        WriteTables(w, *tables, video);
    } else {
        WriteEmptyTable(w, "stts", false);
        WriteEmptyTable(w, "stsc", false);
        WriteEmptyTable(w, "stsz", true);
        WriteEmptyTable(w, "stco", false);
    }
    w.End(stbl);
}

void WriteMediaHeader(BoxWriter& w, bool video) {
    if (video) {
        size_t box = w.BeginFull("vmhd", 0, 1);
        w.Zeros(8);
        w.End(box);
        return;
    }
    size_t box = w.BeginFull("smhd", 0, 0);
    w.Zeros(4);
    w.End(box);
}

void WriteTrak(BoxWriter& w, uint32_t trackId, bool video, const SampleTables* tables = nullptr) {
    size_t trak = w.Begin("trak");
    WriteTkhd(w, trackId, video);
    size_t mdia = w.Begin("mdia");
    WriteMdhd(w, video ? kVideoTimescale : kAudioTimescale);
    WriteHdlr(w, video);
    size_t minf = w.Begin("minf");
    WriteMediaHeader(w, video);
    WriteDinf(w);
    WriteStbl(w, video, tables);
    w.End(minf);
    w.End(mdia);
    w.End(trak);
}

void WriteTrex(BoxWriter& w, uint32_t trackId, uint32_t duration, uint32_t flags) {
    size_t box = w.BeginFull("trex", 0, 0);
    w.U32(trackId);
    w.U32(1);
    w.U32(duration);
    w.U32(0);
    w.U32(flags);
    w.End(box);
}

void WriteFtyp(BoxWriter& w) {
    size_t ftyp = w.Begin("ftyp");
    w.Bytes({'i', 's', 'o', '5', 0, 0, 2, 0, 'i', 's', 'o', '5', 'i', 's', 'o', '6', 'm', 'p', '4', '1'});
    w.End(ftyp);
}

void WriteHeader(BoxWriter& w, const SynthOptions& o) {
    WriteFtyp(w);
    size_t moov = w.Begin("moov");
    WriteMvhd(w, static_cast<uint64_t>(o.seconds) * 1000, 3);
    if (o.video) WriteTrak(w, kVideoTrackId, true);
    if (o.audio) WriteTrak(w, kAudioTrackId, false);
    // The mvex tells a reader to expect fragments; its defaults supply what a track's tfhd and
    // trun leave out.
    size_t mvex = w.Begin("mvex");
    if (o.video) WriteTrex(w, kVideoTrackId, kVideoFrameTicks, kDeltaFlags);
    if (o.audio) WriteTrex(w, kAudioTrackId, kAudioFrameTicks, kSyncFlags);
    w.End(mvex);
    w.End(moov);
}

// Video uses per-sample sizes, flags and composition offsets with the duration from
// tfhd; audio only sizes, everything else from trex: both default paths get used.
void WriteTraf(BoxWriter& w, TrackPlan& track, bool wideDecodeTimes) {
    size_t traf = w.Begin("traf");
    size_t tfhd = w.BeginFull("tfhd", 0, kTfhdDefaultBaseIsMoof | (track.video ? kTfhdDefaultDuration : 0));
    w.U32(track.trackId);
    if (track.video) w.U32(kVideoFrameTicks);
    w.End(tfhd);
    size_t tfdt = w.BeginFull("tfdt", wideDecodeTimes ? 1 : 0, 0);
    // Version 1 stores 64 bits, version 0 only 32, which at 90,000 ticks a second last for about
    // 47,721 seconds.
    if (wideDecodeTimes) {
        w.U64(track.baseDecodeTime);
    } else {
        w.U32(static_cast<uint32_t>(track.baseDecodeTime));
    }
    w.End(tfdt);
    uint32_t trunFlags =
        kTrunDataOffset | kTrunSize | (track.video ? kTrunFlags | kTrunCompositionOffset : 0);
    size_t trun = w.BeginFull("trun", 0, trunFlags);
    w.U32(static_cast<uint32_t>(track.samples.size()));
    // The payload's place is unknown until the moof is complete, so this remembers where the
    // placeholder sits and WriteFragment fills it in.
    track.dataOffsetField = w.Size();
    w.U32(0);
    for (const Sample& s : track.samples) {
        w.U32(s.size);
        if (!track.video) continue;
        w.U32(s.flags);
        w.U32(s.compositionOffset);
    }
    w.End(trun);
    w.End(traf);
}

// Deterministic size jitter of +-25 %, so frames are not all alike.
uint32_t Jitter(uint32_t base, uint64_t index) {
    // The + 1 keeps index 0 from hashing to 0.
    uint64_t h = (index + 1) * 0x9E3779B97F4A7C15ull;
    uint32_t spread = base / 2;
    // For base 1300 the spread is 650, so sizes run from 975 to 1624. A base of 0 or 1 has no
    // spread; the check avoids a modulo by zero and the base comes back unchanged.
    return base - base / 4 + (spread ? static_cast<uint32_t>((h >> 33) % spread) : 0);
}

// Slice `slice` of `perSecond` equal slices a second: one fragment, or one chunk a track.
void PlanVideo(TrackPlan& track, const SynthOptions& o, uint64_t slice, SynthSummary& summary) {
    track.samples.clear();
    // Needs a nonzero divisor of 30, as ValidFragmentsPerSecond checks, or the division would drop
    // frames. With 10 slices a second each holds 3 frames, and slice 4 covers frames 12 to 14 from
    // tick 36000.
    const uint64_t framesPerSlice = kVideoTimescale / kVideoFrameTicks / o.fragmentsPerSecond;
    uint64_t first = slice * framesPerSlice;
    track.baseDecodeTime = first * kVideoFrameTicks;
    for (uint64_t i = first; i < first + framesPerSlice; ++i) {
        // An interval of 0 means no keyframes at all; testing it first avoids the modulo by zero.
        bool key = o.keyframeInterval && i % o.keyframeInterval == 0;
        // I P B B pattern: reordered frames carry a composition offset of one or two frames.
        uint32_t cts = key ? 2 * kVideoFrameTicks : (i % 3 == 0 ? 2 * kVideoFrameTicks : kVideoFrameTicks);
        track.samples.push_back({key ? Jitter(o.keyframeBytes, i) : Jitter(o.deltaFrameBytes, i),
                                 key ? kSyncFlags : kDeltaFlags, cts});
    }
    summary.videoFrames += track.samples.size();
}

void PlanAudio(TrackPlan& track, const SynthOptions& o, uint64_t slice, SynthSummary& summary) {
    track.samples.clear();
    // Frames whose start lies in the slice: 46 or 47 a second, at least one a slice.
    const uint64_t sliceTicks = kAudioTimescale / o.fragmentsPerSecond;
    // Both bounds round up to the first frame starting at or after the slice edge, and one slice's
    // end is the next one's first, so no frame is lost or doubled. At one slice a second, slice 0
    // takes frames 0 to 46 and slice 1 starts at 47.
    uint64_t first = (slice * sliceTicks + kAudioFrameTicks - 1) / kAudioFrameTicks;
    uint64_t end = ((slice + 1) * sliceTicks + kAudioFrameTicks - 1) / kAudioFrameTicks;
    // The time of the first frame, not of the slice edge: slice 1 starts at 47 * 1024 = 48128
    // rather than 48000.
    track.baseDecodeTime = first * kAudioFrameTicks;
    for (uint64_t i = first; i < end; ++i)
        track.samples.push_back({Jitter(o.audioFrameBytes, i), kSyncFlags, 0});
    summary.audioFrames += track.samples.size();
}

void FillPayload(std::vector<uint8_t>& out, uint32_t size, uint8_t seed) {
    size_t at = out.size();
    out.resize(at + size);
    memset(out.data() + at, seed, size);
}

// Writes one moof and mdat pair from the planned tracks. w must write into out, since the payload
// goes straight to out while w measures its size.
void WriteFragment(BoxWriter& w, std::vector<uint8_t>& out, std::vector<TrackPlan>& tracks, uint32_t sequence,
                   bool wideDecodeTimes) {
    size_t moof = w.Begin("moof");
    size_t mfhd = w.BeginFull("mfhd", 0, 0);
    w.U32(sequence);
    w.End(mfhd);
    for (TrackPlan& t : tracks) WriteTraf(w, t, wideDecodeTimes);
    w.End(moof);
    size_t mdat = w.Begin("mdat");
    for (TrackPlan& t : tracks) {
        // The offset counts from the start of the moof. For the first track it is the moof size
        // plus the 8-byte mdat header; a later track adds the payload before it.
        w.Patch32(t.dataOffsetField, static_cast<uint32_t>(w.Size() - moof));
        for (const Sample& s : t.samples) FillPayload(out, s.size, static_cast<uint8_t>(t.trackId + s.size));
    }
    w.End(mdat);
}

void PlanSlice(std::vector<TrackPlan>& tracks, const SynthOptions& o, uint64_t slice, SynthSummary& counts) {
    for (TrackPlan& t : tracks) {
        if (t.video) {
            PlanVideo(t, o, slice, counts);
        } else {
            PlanAudio(t, o, slice, counts);
        }
    }
}

uint64_t Slices(const SynthOptions& o) {
    return static_cast<uint64_t>(o.seconds) * o.fragmentsPerSecond;
}

std::vector<TrackPlan> PlanTracks(const SynthOptions& o) {
    std::vector<TrackPlan> tracks;
    if (o.video) tracks.push_back({kVideoTrackId, true, {}, 0, 0});
    if (o.audio) tracks.push_back({kAudioTrackId, false, {}, 0, 0});
    return tracks;
}

// Room for the whole file, so the buffer is not copied as it grows.
uint64_t EstimatedBytes(const SynthOptions& o) {
    uint64_t keyExtra = o.keyframeInterval ? 30ull * o.keyframeBytes / o.keyframeInterval : 0;
    // Delta and audio frames count at the top of their jitter range, and a keyframe's bytes come
    // on top of a delta frame's. The defaults give 66,017 bytes a second, about 238 MB an hour. A
    // low estimate would only cost a reallocation.
    uint64_t perSecond = (o.video ? 30ull * (o.deltaFrameBytes * 5 / 4 + 16) + keyExtra : 0) +
                         (o.audio ? 47ull * (o.audioFrameBytes * 5 / 4 + 4) : 0) +
                         1024ull * o.fragmentsPerSecond;
    return perSecond * o.seconds + 4096;
}

}  // namespace

bool ValidFragmentsPerSecond(uint32_t n) {
    // Zero is tested first because the modulo needs a nonzero divisor. 1, 2, 3, 5, 6, 10, 15 and
    // 30 pass.
    return n != 0 && (kVideoTimescale / kVideoFrameTicks) % n == 0;
}

std::vector<uint8_t> BuildFragmentedFile(const SynthOptions& options, SynthSummary* summary) {
    SynthSummary counts;
    std::vector<uint8_t> out;
    out.reserve(EstimatedBytes(options));
    BoxWriter w(out);
    WriteHeader(w, options);
    std::vector<TrackPlan> tracks = PlanTracks(options);
    for (uint64_t slice = 0; slice < Slices(options); ++slice) {
        PlanSlice(tracks, options, slice, counts);
        WriteFragment(w, out, tracks, static_cast<uint32_t>(slice + 1), options.wideDecodeTimes);
        ++counts.fragments;
    }
    if (summary) *summary = counts;
    return out;
}

std::vector<uint8_t> BuildProgressiveFile(const SynthOptions& options, SynthSummary* summary) {
    SynthSummary counts;
    std::vector<uint8_t> out;
    out.reserve(EstimatedBytes(options));
    BoxWriter w(out);
    WriteFtyp(w);
    std::vector<TrackPlan> tracks = PlanTracks(options);
    std::vector<SampleTables> tables(tracks.size());
    // A 32-bit size for a small mdat, a largesize otherwise; patched once its length is known.
    const size_t mdat = w.Size();
    // A size of 1 sends the reader to the 64-bit length after the type, which is used here
    // whatever the length is.
    w.U32(1);
    w.Bytes({'m', 'd', 'a', 't'});
    w.U64(0);
    for (uint64_t slice = 0; slice < Slices(options); ++slice) {
        PlanSlice(tracks, options, slice, counts);
        for (size_t i = 0; i < tracks.size(); ++i) {
            SampleTables& t = tables[i];
            // Taken before the payload is appended, and absolute because the vector starts at the
            // file's first byte. The 28-byte ftyp and 16-byte mdat header put the first chunk at
            // 44.
            t.chunkOffsets.push_back(w.Size());
            t.samplesPerChunk.push_back(static_cast<uint32_t>(tracks[i].samples.size()));
            for (const Sample& s : tracks[i].samples) {
                t.sizes.push_back(s.size);
                if (tracks[i].video) {
                    t.compositionOffsets.push_back(s.compositionOffset);
                    // The size was pushed just above, so the count is already the 1-based sample
                    // number: frame 60 is recorded as 61.
                    if (s.flags == kSyncFlags) t.syncSamples.push_back(static_cast<uint32_t>(t.sizes.size()));
                }
                FillPayload(out, s.size, static_cast<uint8_t>(tracks[i].trackId + s.size));
            }
        }
    }
    // Includes the 16-byte header, and has to be taken before the moov is appended.
    const uint64_t mdatSize = w.Size() - mdat;
    for (int i = 0; i < 8; ++i) out[mdat + 8 + i] = static_cast<uint8_t>(mdatSize >> (56 - 8 * i));
    size_t moov = w.Begin("moov");
    WriteMvhd(w, static_cast<uint64_t>(options.seconds) * 1000, 3);
    // The table pointer makes WriteStbl write filled tables. The moov follows the data, so its own
    // size cannot move a chunk offset.
    for (size_t i = 0; i < tracks.size(); ++i) WriteTrak(w, tracks[i].trackId, tracks[i].video, &tables[i]);
    w.End(moov);
    if (summary) *summary = counts;
    return out;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // too, since buffered bytes may fail only when flushed. A failed write can leave a partial
    // file behind.
    return fclose(f) == 0 && ok;
}

SynthInput::~SynthInput() {
    // path_ is set only after a complete write, so nothing is removed when File was not called or
    // failed.
    if (!path_.empty()) unlink(path_.c_str());
}

const std::string& SynthInput::File(const std::string& tag) {
    if (path_.empty()) {
        // The name depends on tag and process alone, so inputs alive together need different tags.
        std::string path = "/tmp/vexo_bench_" + tag + std::to_string(getpid()) + ".mp4";
        // A failed write leaves path_ empty, so the next call tries again; after a success, later
        // tags are ignored.
        if (WriteBytes(path, bytes)) path_ = path;
    }
    return path_;
}

}  // namespace synth
}  // namespace vexo
