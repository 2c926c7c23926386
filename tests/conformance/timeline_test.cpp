// The edit list fixtures: every frame's presentation on the movie's timeline, from the track format
// the parser exports, against ffprobe's pts with the edit list applied.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "fixtures.h"

using namespace vexo::mp4parser;

namespace conformance {
namespace {

// ffprobe's pts of every packet by stream and offset: NAME.pts.tsv.
std::map<std::pair<uint32_t, uint64_t>, int64_t> PresentationTimes(const std::string& name) {
    std::ifstream in(std::string(VEXO_TEST_DATA_DIR) + "/" + name + ".pts.tsv");
    EXPECT_TRUE(in.good()) << name;
    std::map<std::pair<uint32_t, uint64_t>, int64_t> pts;
    std::string line;
    // The first row is read and dropped, so only data rows reach the parse.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        uint32_t stream = 0;
        uint64_t offset = 0;
        int64_t time = 0;
        // A row that does not yield all three numbers adds nothing, and a repeated stream and
        // offset keeps the later time.
        if (row >> stream >> offset >> time) pts[{stream, offset}] = time;
    }
    return pts;
}

TEST(Timeline, EveryFramePresentsWhereFfprobeShowsIt) {
    for (const char* name :
         {"timeline/bframes_edit", "timeline/aac_priming", "timeline/empty_edit", "timeline/several_edits"}) {
        const Fixture& fixture = LoadFixture(name);
        const auto want = PresentationTimes(name);
        ParserPtr parser = NewParser(static_cast<uint32_t>(RuleSet::Iso));
        ASSERT_EQ(Feed(*parser, FeedMode::kFile, fixture), 0u) << name;
        size_t checked = 0;
        for (const RefStream& stream : fixture.streams) {
            const track_format_t* format = parser->GetTrackFormat(stream.trackId);
            ASSERT_NE(format, nullptr) << name;
            EXPECT_FALSE(format->edits.empty()) << name;
            // Turns media time into movie time. With editMediaTime 1024 and no delay the shift is
            // -1024, so a frame whose dts + cts is 1024 presents at 0. A negative editMediaTime
            // counts as 0, which leaves the delay alone.
            const int64_t shift =
                format->presentationDelay - (format->editMediaTime >= 0 ? format->editMediaTime : 0);
            for (const frame_t* frame : parser->GetFrames(stream.trackId)) {
                // The key takes ffprobe's stream number, while the parser is asked by track ID;
                // RefStream holds both.
                const auto found = want.find({stream.stream, frame->data.offset});
                ASSERT_NE(found, want.end()) << name << " offset " << frame->data.offset;
                EXPECT_EQ(frame->dts + frame->cts + shift, found->second)
                    << name << " track " << stream.trackId << " offset " << frame->data.offset;
                ++checked;
            }
        }
        // The lookups above go from parser to table only. Equal counts also catch a packet that
        // ffprobe lists and the parser lost.
        EXPECT_EQ(checked, want.size()) << name;
    }
}

}  // namespace
}  // namespace conformance
