#include "fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "common/stringutils.h"

using namespace vexo::mp4parser;

namespace conformance {

const char* const kAcceptedFixtures[] = {
    "video_nobframes", "video_bframes", "audio_only", "av_90000_48000", "av_15360_44100", "av_many_fragments",
};
const size_t kAcceptedFixtureCount = sizeof(kAcceptedFixtures) / sizeof(kAcceptedFixtures[0]);

const FeedMode kAllFeedModes[3] = {FeedMode::kFile, FeedMode::kCompleteData, FeedMode::kChunks};

const char* FeedModeName(FeedMode mode) {
    switch (mode) {
        case FeedMode::kFile:
            return "FeedFile";
        case FeedMode::kCompleteData:
            return "FeedCompleteData";
        case FeedMode::kChunks:
            return "FeedChunks";
    }
    return "?";
}

namespace {

std::string DataPath(const std::string& file) {
    return std::string(VEXO_TEST_DATA_DIR) + "/" + file;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot open " << path;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The data lines of a TSV file with a header line, split at tabs.
std::vector<std::istringstream> ReadTsvRows(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "cannot open " << path;
    std::vector<std::istringstream> rows;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        if (!line.empty()) rows.emplace_back(line);
    }
    return rows;
}

std::vector<RefFrame> ReadFrames(const std::string& path) {
    std::vector<RefFrame> frames;
    for (std::istringstream& row : ReadTsvRows(path)) {
        RefFrame f;
        int key = 0;
        row >> f.stream >> f.trackId >> f.offset >> f.size >> f.dts >> f.cts >> f.duration >> key;
        EXPECT_FALSE(row.fail()) << "bad line in " << path;
        f.key = key != 0;
        frames.push_back(f);
    }
    return frames;
}

std::vector<RefStream> ReadStreams(const std::string& path) {
    std::vector<RefStream> streams;
    for (std::istringstream& row : ReadTsvRows(path)) {
        RefStream s;
        int64_t num = 0;
        row >> s.stream >> s.trackId >> s.type >> s.codec >> num >> s.timescale;
        EXPECT_FALSE(row.fail()) << "bad line in " << path;
        EXPECT_EQ(num, 1) << path;
        streams.push_back(s);
    }
    return streams;
}

uint64_t BigEndian(const std::vector<uint8_t>& bytes, uint64_t pos, unsigned width) {
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value = (value << 8) | bytes[pos + i];
    return value;
}

// Only 32-bit sizes occur in the fixtures; a walk that meets anything else stops.
std::vector<TopAtom> WalkTopLevel(const std::vector<uint8_t>& bytes) {
    std::vector<TopAtom> atoms;
    uint64_t pos = 0;
    while (bytes.size() - pos >= 8) {
        uint64_t size = BigEndian(bytes, pos, 4);
        if (size < 8 || size > bytes.size() - pos) break;
        atoms.push_back({std::string(bytes.begin() + pos + 4, bytes.begin() + pos + 8), pos, size});
        pos += size;
    }
    return atoms;
}

std::vector<Fragment> PairFragments(const std::vector<TopAtom>& atoms) {
    std::vector<Fragment> fragments;
    const TopAtom* moof = nullptr;
    for (const TopAtom& atom : atoms) {
        if (atom.type == "moof") moof = &atom;
        if (atom.type == "mdat" && moof != nullptr) {
            fragments.push_back({*moof, atom});
            moof = nullptr;
        }
    }
    return fragments;
}

}  // namespace

size_t Fixture::CompleteFragments(uint64_t length) const {
    return std::count_if(fragments.begin(), fragments.end(),
                         [length](const Fragment& f) { return f.mdat.End() <= length; });
}

uint64_t Fixture::CompleteExtent(uint64_t length) const {
    uint64_t extent = 0;
    for (const TopAtom& atom : topLevel) {
        if (atom.End() <= length) extent = atom.End();
    }
    return extent;
}

int Fixture::FragmentOf(uint64_t offset) const {
    for (size_t i = 0; i < fragments.size(); ++i) {
        if (offset >= fragments[i].mdat.start && offset < fragments[i].mdat.End()) return static_cast<int>(i);
    }
    return -1;
}

std::vector<RefFrame> Fixture::TrackFrames(uint32_t trackId) const {
    std::vector<RefFrame> result;
    std::copy_if(frames.begin(), frames.end(), std::back_inserter(result),
                 [trackId](const RefFrame& f) { return f.trackId == trackId; });
    std::stable_sort(result.begin(), result.end(),
                     [](const RefFrame& a, const RefFrame& b) { return a.dts < b.dts; });
    return result;
}

const RefStream* Fixture::Stream(uint32_t trackId) const {
    for (const RefStream& s : streams) {
        if (s.trackId == trackId) return &s;
    }
    return nullptr;
}

const Fixture& LoadFixture(const std::string& name) {
    static std::map<std::string, Fixture> cache;
    auto found = cache.find(name);
    if (found != cache.end()) return found->second;
    Fixture& f = cache[name];
    f.name = name;
    f.path = DataPath(name + ".mp4");
    f.bytes = ReadBytes(f.path);
    f.frames = ReadFrames(DataPath(name + ".frames.tsv"));
    f.streams = ReadStreams(DataPath(name + ".streams.tsv"));
    f.topLevel = WalkTopLevel(f.bytes);
    f.fragments = PairFragments(f.topLevel);
    for (const TopAtom& atom : f.topLevel) {
        if (atom.type == "moov") f.moov = &atom;
    }
    return f;
}

ParserPtr NewParser() {
    ErrorCode err = 0;
    return ParserPtr(MP4Parser::GetInstance(err), &MP4Parser::ReleaseInstance);
}

ErrorCode FeedChunks(MP4Parser& parser, const uint8_t* data, const std::vector<size_t>& sizes) {
    parser.FeedDataBegin();
    for (size_t size : sizes) {
        ErrorCode err = parser.FeedDataChunk(data, size);
        if (err != 0) return err;
        data += size;
    }
    return parser.FeedDataEnd();
}

ErrorCode Feed(MP4Parser& parser, FeedMode mode, const Fixture& fixture, size_t chunkSize) {
    switch (mode) {
        case FeedMode::kFile:
            return parser.FeedFile(fixture.path);
        case FeedMode::kCompleteData:
            return parser.FeedCompleteData(fixture.bytes.data(), fixture.bytes.size());
        case FeedMode::kChunks:
            break;
    }
    std::vector<size_t> sizes;
    for (size_t pos = 0; pos < fixture.bytes.size(); pos += chunkSize) {
        sizes.push_back(std::min(chunkSize, fixture.bytes.size() - pos));
    }
    return FeedChunks(parser, fixture.bytes.data(), sizes);
}

namespace {

std::string Bounds(const vexo::mp4parser::bounds_t& b) {
    return FormatString("{%llu,%llu}", (unsigned long long)b.offset, (unsigned long long)b.size);
}

std::string Cmtd(const info_cmtd_t& c) {
    return Bounds(c.creation) + Bounds(c.modification) + Bounds(c.timescale) + Bounds(c.duration);
}

std::string Hex(const uint8_t* data, uint64_t length) {
    std::string text;
    for (uint64_t i = 0; i < length; ++i) text += FormatString("%02x", data[i]);
    return text;
}

std::string Frame(const frame_t& f) {
    return FormatString("frame %u/%u #%u.%u at %s dts %lld cts %lld rate %lld dur %lld flags %08x\n",
                        f.trackId, f.trackType, f.sequenceNumber, f.sampleIndex, Bounds(f.data).c_str(),
                        (long long)f.dts, (long long)f.cts, (long long)f.clockRate,
                        (long long)f.logicalDuration, f.flags);
}

std::string DumpInfo(const vexo::mp4parser::info_t& info) {
    std::string text = "header " + Bounds(info.header) + " payload " + Bounds(info.payload) + "\n";
    text += "mvhd " + Cmtd(info.moov.mvhd) + "\n";
    for (const auto& entry : info.moov.tracks) {
        const vexo::mp4parser::info_trak_t& t = entry.second;
        text += FormatString("trak %u/%u tkhd ", entry.first, t.trackID) + Cmtd(t.tkhd) + " mdhd " +
                Cmtd(t.mdhd) + "\n";
    }
    for (const vexo::mp4parser::info_moof_t& moof : info.moofs) {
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
    text += Hex(t.codecData, t.codecDataLength) + "\n";
    for (const frame_t* f : parser.GetFrames(t.id)) text += Frame(*f);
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
    return text;
}

}  // namespace conformance
