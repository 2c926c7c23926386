/*
 * Feeds a parser by file, by single buffer or by chunks, and turns the state it then holds into
 * lines of text. FeedWhole picks the path and cuts the input for FeedChunks; the dump functions
 * read the parser through its getters and share Frame, so listed and copied frames come out in the
 * same form. Nothing is kept here between calls, so a dump shows what the parser holds at that
 * moment. Separately, WalkTopLevel finds atoms without using the parser, and two functions measure
 * the process through /proc.
 */
#include "parserfeeds.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/stringutils.h"

using namespace vexo::mp4parser;

namespace testsupport {

const char* FeedModeName(FeedMode mode) {
    switch (mode) {
        case FeedMode::kFile:
            return "FeedFile";
        case FeedMode::kCompleteData:
            return "FeedCompleteData";
        case FeedMode::kChunks:
            break;
    }
    return "FeedChunks";
}

// The instance goes back through ReleaseInstance, not delete. unique_ptr skips the deleter when
// the pointer is null.
ParserPtr NewParser() {
    ErrorCode err = 0;
    return ParserPtr(MP4Parser::GetInstance(err), &MP4Parser::ReleaseInstance);
}

// The lengths in sizes must not add up to more than the buffer holds, because data advances
// without a check.
ErrorCode FeedChunks(MP4Parser& parser, const uint8_t* data, const std::vector<size_t>& sizes) {
    parser.FeedDataBegin();
    for (size_t size : sizes) {
        ErrorCode err = parser.FeedDataChunk(data, size);
        // The first failing chunk ends the feed with its error, and FeedDataEnd is then not
        // called.
        if (err != 0) return err;
        data += size;
    }
    return parser.FeedDataEnd();
}

// The file mode reads only path and the other two only bytes, so both must describe the same input
// for the modes to be comparable.
ErrorCode FeedWhole(MP4Parser& parser, FeedMode mode, const std::string& path,
                    const std::vector<uint8_t>& bytes, uint64_t chunkSize) {
    switch (mode) {
        case FeedMode::kFile:
            return parser.FeedFile(path);
        case FeedMode::kCompleteData:
            return parser.FeedCompleteData(bytes.data(), bytes.size());
        case FeedMode::kChunks:
            break;
    }
    std::vector<size_t> sizes;
    // chunkSize must be above zero or pos would not advance. The last chunk takes what is left: 10
    // bytes in chunks of 4 give 4, 4 and 2. Empty input gives no chunks, so FeedDataBegin is
    // followed directly by FeedDataEnd.
    for (uint64_t pos = 0; pos < bytes.size(); pos += chunkSize) {
        sizes.push_back(std::min<uint64_t>(chunkSize, bytes.size() - pos));
    }
    return FeedChunks(parser, bytes.data(), sizes);
}

namespace {

// The first byte is the most significant: 00 00 01 02 gives 258. The caller must have checked that
// width bytes exist at this position, and width may be at most 8.
uint64_t ReadBig(const std::vector<uint8_t>& bytes, uint64_t at, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | bytes[at + i];
    return value;
}

}  // namespace

std::vector<size_t> RandomChunks(std::mt19937& random, size_t total) {
    std::vector<size_t> sizes;
    while (total > 0) {
        // Drawing the exponent first makes each limit from 1 to 8192 equally likely, so tiny
        // chunks stay common; one even draw up to 8192 would rarely give them. Exponent 3, for
        // example, gives a length from 1 to 8.
        const size_t limit = size_t(1) << std::uniform_int_distribution<int>(0, 13)(random);
        // The lower bound of 1 makes the loop end, and the cap at total keeps the subtraction
        // below from wrapping.
        const size_t size = std::min(total, std::uniform_int_distribution<size_t>(1, limit)(random));
        sizes.push_back(size);
        total -= size;
    }
    return sizes;
}

uint64_t ResidentBytes() {
    unsigned long long pages = 0, resident = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    // The resident count is the second field, so the first is read only to get past it. If either
    // is missing the result becomes 0.
    if (fscanf(statm, "%llu %llu", &pages, &resident) != 2) resident = 0;
    fclose(statm);
    // statm counts pages: 1000 resident pages of 4096 bytes give 4096000.
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

unsigned TasksNow() {
    unsigned count = 0;
    // Entries that start with a dot are the directory's own "." and "..", not threads, so they add
    // 0.
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

std::vector<TopLevelAtom> WalkTopLevel(const std::vector<uint8_t>& bytes) {
    std::vector<TopLevelAtom> atoms;
    uint64_t at = 0;
    // Each accepted atom fits in the input, so at never passes its end and this unsigned
    // subtraction cannot wrap.
    while (bytes.size() - at >= 8) {
        uint64_t size = ReadBig(bytes, at, 4);
        // A size field of 1 means that a 64-bit size follows the type. With fewer than 16 bytes
        // left it cannot be read, so size stays 1 and the next check ends the walk.
        if (size == 1 && bytes.size() - at >= 16) size = ReadBig(bytes, at + 8, 8);
        // A size below 8 could not hold its own header, and 0 would leave the walk in place
        // forever. Comparing with the bytes left, rather than adding size to at, avoids overflow
        // with a huge 64-bit size.
        if (size < 8 || size > bytes.size() - at) break;
        atoms.push_back({std::string(bytes.begin() + at + 4, bytes.begin() + at + 8), at, at + size});
        at += size;
    }
    return atoms;
}

namespace {

// Prints offset and size, not start and end. The casts make the arguments match %llu on platforms
// where uint64_t is a different type.
std::string Bounds(const bounds_t& b) {
    return FormatString("{%llu,%llu}", (unsigned long long)b.offset, (unsigned long long)b.size);
}

// The braces from Bounds separate the four fields, whose order is the same for mvhd, tkhd and
// mdhd.
std::string Cmtd(const info_cmtd_t& c) {
    return Bounds(c.creation) + Bounds(c.modification) + Bounds(c.timescale) + Bounds(c.duration);
}

// Two digits per byte, so 01 64 gives "0164". With length 0 the pointer is not read.
std::string Hex(const uint8_t* data, uint64_t length) {
    std::string text;
    for (uint64_t i = 0; i < length; ++i) text += FormatString("%02x", data[i]);
    return text;
}

// Ends with its own newline, so callers append frames without a separator.
std::string Frame(const frame_t& f) {
    return FormatString("frame %u/%u #%u.%u at %s dts %lld cts %lld rate %lld dur %lld flags %08x entry %u\n",
                        f.trackId, f.trackType, f.sequenceNumber, f.sampleIndex, Bounds(f.data).c_str(),
                        (long long)f.dts, (long long)f.cts, (long long)f.clockRate,
                        (long long)f.logicalDuration, f.flags, f.sampleDescriptionIndex);
}

std::string DumpInfo(const info_t& info) {
    std::string text = "header " + Bounds(info.header) + " payload " + Bounds(info.payload) + "\n";
    text += "mvhd " + Cmtd(info.moov.mvhd) + "\n";
    for (const auto& entry : info.moov.tracks) {
        const info_trak_t& t = entry.second;
        // The map key and the id stored in the entry are printed side by side, so a disagreement
        // between them shows in the text. The trafs below do the same.
        text += FormatString("trak %u/%u tkhd ", entry.first, t.trackID) + Cmtd(t.tkhd) + " mdhd " +
                Cmtd(t.mdhd) + "\n";
    }
    for (const info_moof_t& moof : info.moofs) {
        text += "moof mfhd " + Bounds(moof.mfhd_sequence_number) + "\n";
        for (const auto& entry : moof.trafs) {
            text += FormatString(" traf %u/%u tfdt ", entry.first, entry.second.trackID) +
                    Bounds(entry.second.tfdt_baseMediaDecodeTime) +
                    FormatString(" duration %llu\n", (unsigned long long)entry.second.duration);
        }
    }
    return text;
}

std::string DumpTrack(MP4Parser& parser, const track_t& t) {
    std::string text = FormatString("track %u type %u frames %llu max %llu codec ", t.id, t.type,
                                    (unsigned long long)t.framesCount, (unsigned long long)t.maxFrameSize);
    text += Hex(t.codecData, t.codecDataLength) + " " + t.format.codec + "\n";
    for (const sample_entry_format_t& e : t.format.sampleEntries) {
        text += FormatString(" entry %u %ux%u %u Hz %u ch ", e.index, e.width, e.height, e.sampleRate,
                             e.channelCount) +
                e.codec + " " + Hex(e.codecData.data(), e.codecData.size()) + "\n";
    }
    // Frames are looked up by the id stored in the track, while DumpIndex prints the map key in
    // front.
    for (const frame_t* f : parser.GetFrames(t.id)) text += Frame(*f);
    return text;
}

// The held fragments, each track's frames of it by their first frame. Not their ends: the last
// one's reaches over whatever complete atoms followed it in the input fed so far.
std::string DumpFragments(MP4Parser& parser) {
    std::string text = FormatString("fragments from %llu\n", (unsigned long long)parser.GetFirstFragment());
    const uint64_t first = parser.GetFirstFragment();
    // Fragment numbers start at the first held one, not at 0: with first 3 and a count of 2, this
    // visits 3 and 4.
    for (uint64_t i = first; i < first + parser.GetFragmentCount(); ++i) {
        const fragment_t* fragment = parser.GetFragment(i);
        // A gap gets its own line instead of being skipped, so it shows up in a comparison.
        if (fragment == nullptr) {
            text += FormatString("fragment %llu missing\n", (unsigned long long)i);
            continue;
        }
        text += FormatString("fragment %llu at %llu\n", (unsigned long long)fragment->index,
                             (unsigned long long)fragment->start);
        for (const auto& entry : fragment->frames) {
            text += FormatString(" track %u: %llu frames, first ", entry.first,
                                 (unsigned long long)entry.second.count);
            text += entry.second.first != nullptr ? Frame(*entry.second.first) : "none\n";
        }
    }
    return text;
}

}  // namespace

std::string DumpIndex(MP4Parser& parser) {
    std::string text = DumpInfo(parser.GetInfo());
    for (const auto& entry : parser.GetTracks()) {
        text += FormatString("key %u ", entry.first) + DumpTrack(parser, *entry.second);
    }
    text += FormatString("merged, largest frame %llu\n", (unsigned long long)parser.GetMaxFrameSize());
    for (const frame_t* f : parser.GetAllFrames()) text += Frame(*f);
    return text + DumpFragments(parser);
}

std::string DumpCopiedFrames(MP4Parser& parser) {
    // An odd batch, so that batches end inside runs and inside fragments.
    constexpr uint64_t kBatch = 7;
    frame_t batch[kBatch];
    std::string text;
    for (const auto& entry : parser.GetTracks()) {
        text += FormatString("track %u\n", entry.first);
        uint64_t from = 0;
        // from grows by what was really copied, so a short batch loses no frames, and only a batch
        // of 0 ends the loop. Sixteen frames copied as 7, 7 and 2 end with a call at 16 that
        // returns 0.
        for (uint64_t n; (n = parser.CopyFrames(entry.first, from, kBatch, batch)) != 0; from += n) {
            for (uint64_t i = 0; i < n; ++i) text += Frame(batch[i]);
        }
    }
    text += "merged\n";
    uint64_t from = 0;
    for (uint64_t n; (n = parser.CopyMergedFrames(from, kBatch, batch)) != 0; from += n) {
        for (uint64_t i = 0; i < n; ++i) text += Frame(batch[i]);
    }
    return text;
}

// The headings must stay the same as in DumpCopiedFrames, since the two texts are compared whole.
std::string DumpListedFrames(MP4Parser& parser) {
    std::string text;
    for (const auto& entry : parser.GetTracks()) {
        text += FormatString("track %u\n", entry.first);
        for (const frame_t* f : parser.GetFrames(entry.first)) text += Frame(*f);
    }
    text += "merged\n";
    for (const frame_t* f : parser.GetAllFrames()) text += Frame(*f);
    return text;
}

std::string DumpHeld(MP4Parser& parser) {
    const vexo::mp4parser::update_t& update = parser.GetLastUpdate();
    std::string text =
        FormatString("update from fragment %llu: %llu fragments, %llu frames, merged from %llu\n",
                     (unsigned long long)update.firstFragment, (unsigned long long)update.fragmentCount,
                     (unsigned long long)update.framesAdded, (unsigned long long)update.allFramesFrom);
    for (const auto& entry : update.tracks) {
        text += FormatString(" track %u from %llu: %llu\n", entry.first,
                             (unsigned long long)entry.second.from, (unsigned long long)entry.second.count);
    }
    // The track's own frame count stands next to the one CountFrames gives, so any difference
    // between them is visible.
    for (const auto& entry : parser.GetTracks()) {
        text += FormatString("track %u: %llu frames (%llu counted), largest %llu\n", entry.first,
                             (unsigned long long)entry.second->framesCount,
                             (unsigned long long)parser.CountFrames(entry.first),
                             (unsigned long long)entry.second->maxFrameSize);
    }
    text += FormatString("largest %llu, fragments from %llu\n", (unsigned long long)parser.GetMaxFrameSize(),
                         (unsigned long long)parser.GetFirstFragment());
    const uint64_t first = parser.GetFirstFragment();
    for (uint64_t i = first; i < first + parser.GetFragmentCount(); ++i) {
        vexo::mp4parser::bounds_t bounds;
        if (!parser.GetFragmentBounds(i, bounds)) {
            text += FormatString("fragment %llu missing\n", (unsigned long long)i);
            continue;
        }
        text += FormatString("fragment %llu {%llu,%llu}\n", (unsigned long long)i,
                             (unsigned long long)bounds.offset, (unsigned long long)bounds.size);
        // A new map for each fragment keeps the counts of the previous one out of this one's
        // lines.
        std::map<uint32_t, uint64_t> counts;
        if (!parser.CountFragmentFrames(i, counts)) text += "no counts\n";
        for (const auto& entry : counts) {
            text += FormatString(" track %u: %llu frames\n", entry.first, (unsigned long long)entry.second);
            // An odd batch, so that batches end inside runs.
            constexpr uint64_t kBatch = 5;
            frame_t batch[kBatch];
            uint64_t from = 0;
            for (uint64_t n; (n = parser.CopyFragmentFrames(i, entry.first, from, kBatch, batch)) != 0;
                 from += n) {
                for (uint64_t f = 0; f < n; ++f) text += Frame(batch[f]);
            }
            // from now holds the number of frames copied. It is printed only when it differs from
            // the count: batches of 5, 5 and 2 against a count of 12 add nothing.
            if (from != entry.second) text += FormatString(" copied %llu\n", (unsigned long long)from);
        }
    }
    return text;
}

}  // namespace testsupport
