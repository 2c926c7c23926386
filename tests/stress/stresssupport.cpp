/*
 * Loads the .mp4 fixtures from the test data directory once, feeds them to a parser and turns the
 * outcome into comparable text. A caller feeds a parser first, then passes the result code to
 * DescribeIndex, so two runs can be compared as strings. QueryEverything instead checks the
 * parser's lookups against its own listings.
 */
#include "stresssupport.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "common/stringutils.h"

using vexo::mp4parser::frame_list_t;
using vexo::mp4parser::frame_t;
using vexo::mp4parser::MP4Parser;

namespace stress {
namespace {

std::vector<Fixture> LoadFixtures() {
    std::vector<Fixture> fixtures;
    DIR* dir = opendir(VEXO_TEST_DATA_DIR);
    if (dir == nullptr) return fixtures;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // The length test keeps size() - 4 from wrapping around, and also skips a file named just
        // ".mp4".
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".mp4") != 0) continue;
        std::string path = std::string(VEXO_TEST_DATA_DIR) + "/" + name;
        std::ifstream in(path, std::ios::binary);
        fixtures.push_back(
            {name, path, {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}});
    }
    closedir(dir);
    // readdir promises no order, so sorting keeps fixture positions repeatable.
    std::sort(fixtures.begin(), fixtures.end(),
              [](const Fixture& a, const Fixture& b) { return a.name < b.name; });
    return fixtures;
}

}  // namespace

const std::vector<Fixture>& Fixtures() {
    static const std::vector<Fixture> fixtures = LoadFixtures();
    return fixtures;
}

ErrorCode Feed(MP4Parser& parser, const Fixture& fixture, FeedMode mode, uint64_t chunkSize) {
    return testsupport::FeedWhole(parser, mode, fixture.path, fixture.bytes, chunkSize);
}

std::string DescribeIndex(MP4Parser& parser, ErrorCode feedResult) {
    std::string text = FormatString("result %08x\n", feedResult);
    return feedResult != 0 ? text : text + testsupport::DumpIndex(parser);
}

bool QueryEverything(MP4Parser& parser, uint64_t* pFramesRead) {
    // At least one byte, since an empty vector's data() may be null and a null from GetData counts
    // as failure below.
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
    const frame_list_t& all = parser.GetAllFrames();
    for (uint64_t i = 0; i < all.size(); ++i) {
        if (parser.GetFrameAt(i) != all[i]) return false;
    }
    // Tracks of 3 and 2 frames need exactly 5 entries in the combined list.
    return all.size() == *pFramesRead;
}

}  // namespace stress
