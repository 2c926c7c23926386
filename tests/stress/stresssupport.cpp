#include "stresssupport.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "common/stringutils.h"

using vexo::mp4parser::bounds_t;
using vexo::mp4parser::frame_t;
using vexo::mp4parser::info_cmtd_t;
using vexo::mp4parser::info_t;
using vexo::mp4parser::MP4Parser;
using vexo::mp4parser::track_t;

namespace stress {
namespace {

std::vector<Fixture> LoadFixtures() {
    std::vector<Fixture> fixtures;
    DIR* dir = opendir(VEXO_TEST_DATA_DIR);
    if (dir == nullptr) return fixtures;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".mp4") != 0) continue;
        std::string path = std::string(VEXO_TEST_DATA_DIR) + "/" + name;
        std::ifstream in(path, std::ios::binary);
        fixtures.push_back(
            {name, path, {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}});
    }
    closedir(dir);
    std::sort(fixtures.begin(), fixtures.end(),
              [](const Fixture& a, const Fixture& b) { return a.name < b.name; });
    return fixtures;
}

std::string Bounds(const bounds_t& b) {
    return FormatString("%llu+%llu", static_cast<unsigned long long>(b.offset),
                        static_cast<unsigned long long>(b.size));
}

std::string Cmtd(const info_cmtd_t& c) {
    return Bounds(c.creation) + "," + Bounds(c.modification) + "," + Bounds(c.timescale) + "," +
           Bounds(c.duration);
}

std::string DescribeInfo(const info_t& info) {
    std::string text = "header " + Bounds(info.header) + " payload " + Bounds(info.payload) + "\nmvhd " +
                       Cmtd(info.moov.mvhd) + "\n";
    for (const auto& trak : info.moov.tracks) {
        text += FormatString("trak %u tkhd ", trak.second.trackID) + Cmtd(trak.second.tkhd) + " mdhd " +
                Cmtd(trak.second.mdhd) + "\n";
    }
    for (const auto& moof : info.moofs) {
        text += "moof " + Bounds(moof.mfhd_sequence_number);
        for (const auto& traf : moof.trafs) {
            text += FormatString(" traf %u %llu ", traf.second.trackID,
                                 static_cast<unsigned long long>(traf.second.duration)) +
                    Bounds(traf.second.tfdt_baseMediaDecodeTime);
        }
        text += "\n";
    }
    return text;
}

std::string DescribeTrack(const track_t& track) {
    std::string text = FormatString("track %u type %u frames %llu max %llu codec ", track.id, track.type,
                                    static_cast<unsigned long long>(track.framesCount),
                                    static_cast<unsigned long long>(track.maxFrameSize));
    for (uint64_t i = 0; i < track.codecDataLength; ++i) text += FormatString("%02x", track.codecData[i]);
    return text + "\n";
}

std::string DescribeFrame(const frame_t& f) {
    return FormatString("%u/%u %s dts %lld cts %lld rate %lld flags %08x dur %lld seq %u #%u\n", f.trackId,
                        f.trackType, Bounds(f.data).c_str(), static_cast<long long>(f.dts),
                        static_cast<long long>(f.cts), static_cast<long long>(f.clockRate), f.flags,
                        static_cast<long long>(f.logicalDuration), f.sequenceNumber, f.sampleIndex);
}

}  // namespace

const std::vector<Fixture>& Fixtures() {
    static const std::vector<Fixture> fixtures = LoadFixtures();
    return fixtures;
}

const char* FeedModeName(FeedMode mode) {
    switch (mode) {
        case FeedMode::kFile:
            return "file";
        case FeedMode::kCompleteData:
            return "complete data";
        default:
            return "chunks";
    }
}

ParserPtr NewParser() {
    ErrorCode err = 0;
    return ParserPtr(MP4Parser::GetInstance(err), MP4Parser::ReleaseInstance);
}

ErrorCode Feed(MP4Parser& parser, const Fixture& fixture, FeedMode mode, uint64_t chunkSize) {
    if (mode == FeedMode::kFile) return parser.FeedFile(fixture.path);
    if (mode == FeedMode::kCompleteData)
        return parser.FeedCompleteData(fixture.bytes.data(), fixture.bytes.size());
    parser.FeedDataBegin();
    for (uint64_t at = 0; at < fixture.bytes.size(); at += chunkSize) {
        ErrorCode err =
            parser.FeedDataChunk(fixture.bytes.data() + at, std::min(chunkSize, fixture.bytes.size() - at));
        if (err != 0) return err;
    }
    return parser.FeedDataEnd();
}

std::string DescribeIndex(MP4Parser& parser, ErrorCode feedResult) {
    std::string text = FormatString("result %08x\n", feedResult);
    if (feedResult != 0) return text;
    text += DescribeInfo(parser.GetInfo());
    for (const auto& track : parser.GetTracks()) {
        text += DescribeTrack(*track.second);
        for (const frame_t* frame : parser.GetFrames(track.first)) text += DescribeFrame(*frame);
    }
    text += FormatString("all frames, max size %llu\n",
                         static_cast<unsigned long long>(parser.GetMaxFrameSize()));
    for (const frame_t* frame : parser.GetAllFrames()) text += DescribeFrame(*frame);
    return text;
}

bool QueryEverything(MP4Parser& parser, uint64_t* pFramesRead) {
    std::vector<uint8_t> buffer(std::max<uint64_t>(parser.GetMaxFrameSize(), 1));
    *pFramesRead = 0;
    for (const auto& track : parser.GetTracks()) {
        if (parser.GetTrack(track.first) != track.second) return false;
        for (uint64_t i = 0; i < track.second->framesCount; ++i) {
            const frame_t* frame = parser.GetFrame(track.first, i);
            ErrorCode err = 0;
            if (frame == nullptr ||
                parser.GetData(buffer.data(), frame->data.offset, frame->data.size, err) == nullptr) {
                return false;
            }
            ++*pFramesRead;
        }
    }
    const std::vector<frame_t*>& all = parser.GetAllFrames();
    for (uint64_t i = 0; i < all.size(); ++i) {
        if (parser.GetFrameAt(i) != all[i]) return false;
    }
    return all.size() == *pFramesRead;
}

}  // namespace stress
