// The index-building steps called directly, for the refusals that a well-formed tree never
// reaches through a feed.
#include "atoms/indexbuilder.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "parsertestsupport.h"

namespace parser_test {
namespace {

using namespace vexo::mp4parser;

constexpr ErrorCode kInvalidParameters = ParserError(MP4_ERR_INVALID_PARAMETERS);

// A video track 1 and an audio track 2, read into a tree over a borrowed block.
class IndexBuilderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bytes = MinimalFragmentedFile({VideoTrack(1), AudioTrack(2)}).Bytes();
        source.reset(CreateConstMemorySource(bytes.data(), bytes.size()));
        ASSERT_EQ(root.ReadAll(*source), 0u);
        log.Clear();
    }
    void TearDown() override {
        for (auto& entry : tracks) {
            delete[] entry.second->codecData;
            delete entry.second;
        }
    }
    // The frames of `track` from every moof, into `list`.
    ErrorCode BuildFrames(track_t* track, frame_list_t& list) {
        bool inDecodeOrder = false;
        const std::vector<fragment_run_t> runs = IndexFragmentRuns(&root, {{1, nullptr}}).at(1);
        return BuildTrackFrames(&root, runs, track, list, arena, inDecodeOrder);
    }

    LogCapture log;
    ByteVector bytes;
    // Declared after `bytes`, so it is destroyed before the block it reads from.
    std::unique_ptr<DataSource> source;
    RootAtom root;
    std::map<uint32_t, track_t*> tracks;
    FrameArena arena;
};

TEST_F(IndexBuilderTest, TheBuildersRefuseWhatTheirCallerGotWrong) {
    struct RefusalCase {
        const char* name;
        std::function<ErrorCode()> build;
        ErrorCode code;
        std::vector<CapturedLine> log;
    };
    const RefusalCase cases[] = {
        {"info of a tree without any top-level atom",
         [this] {
             RootAtom empty;
             info_t info;
             return BuildInfo(&empty, *source, info);
         },
         ParserError(MP4_ERR_NEED_MORE_DATA),
         {}},
        {"tracks into a map that already holds one",
         [this] {
             tracks[7] = new track_t();
             return BuildTracks(&root, *source, tracks);
         },
         kInvalidParameters,
         {{LOG_FATAL, "Invalid tracks parameter"}}},
        {"frames of no track",
         [this] {
             frame_list_t list;
             return BuildFrames(nullptr, list);
         },
         kInvalidParameters,
         {{LOG_FATAL, "Invalid track provided"}}},
        {"frames of a track the movie does not have",
         [this] {
             track_t track;
             track.id = 9;
             frame_list_t list;
             return BuildFrames(&track, list);
         },
         kInvalidParameters,
         {{LOG_FATAL, "Invalid track provided"}}},
        {"frames of a movie without mvex",
         [this] {
             track_t track;
             track.id = 1;
             frame_list_t list;
             AtomMVEX* mvex = root.moov->mvex;
             root.moov->mvex = nullptr;
             ErrorCode err = BuildFrames(&track, list);
             root.moov->mvex = mvex;
             return err;
         },
         ParserError(MP4_ERR_NOT_IMPLEMENTED),
         {{LOG_WARNING, " not yet implemented"}}},
    };
    for (const RefusalCase& c : cases) {
        log.Clear();
        EXPECT_EQ(c.build(), c.code) << c.name;
        EXPECT_EQ(log.Lines(), c.log) << c.name;
    }
}

// Codec bytes past the end of the source: the tracks stored before the failing one stay.
TEST_F(IndexBuilderTest, CodecBytesPastTheEndOfTheSourceStopTheTracks) {
    // The tree was read from the full source and still gives the full range of the audio
    // configuration. A source one byte shorter cuts just its last byte, while the configuration of
    // track 1 lies earlier and can be read.
    const uint64_t audioCodecEnd = root.moov->traks.at(2)->mdia->minf->stbl->stsd->entry->config->End();
    std::unique_ptr<DataSource> shorter(CreateConstMemorySource(bytes.data(), audioCodecEnd - 1));
    EXPECT_EQ(BuildTracks(&root, *shorter, tracks), ParserError(MP4_ERR_NEED_MORE_DATA));
    EXPECT_TRUE(log.Lines().empty());
    // The map is not rolled back on failure: it holds track 1, which the caller must still free.
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks.begin()->first, 1u);
}

// The runs of each track are reserved ahead, one a moof, but never beyond what the moofs' bytes can
// hold: naming many more tracks than the file has must not reserve tracks times moofs.
TEST(IndexFragmentRunsTest, ReservesOneRunAMoofWithinTheMoofsBytes) {
    constexpr uint32_t kFragments = 8;
    Box file = Box::File().Add(Ftyp()).Add(Moov({VideoTrack(1), AudioTrack(2)}).Name("moov"));
    for (uint32_t f = 0; f < kFragments; ++f) {
        FragmentSpec fragment;
        fragment.sequenceNumber = f + 1;
        fragment.runs = {SimpleRun(1, 2 * f, 2), SimpleRun(2, 2 * f, 2)};
        file.Add(FragmentPair(fragment));
    }
    const ByteVector bytes = file.Bytes();
    std::unique_ptr<DataSource> source(CreateConstMemorySource(bytes.data(), bytes.size()));
    RootAtom root;
    ASSERT_EQ(root.ReadAll(*source), 0u);
    ASSERT_EQ(root.moofs.size(), kFragments);

    const fragment_runs_t two = IndexFragmentRuns(&root, {{1, nullptr}, {2, nullptr}});
    for (const auto& entry : two) {
        ASSERT_EQ(entry.second.size(), kFragments) << entry.first;
        EXPECT_EQ(entry.second.capacity(), kFragments) << entry.first;
        for (uint32_t f = 0; f < kFragments; ++f) {
            EXPECT_TRUE(entry.second[f].present);
            EXPECT_EQ(entry.second[f].moof, f);
            EXPECT_EQ(entry.second[f].sequenceNumber, f + 1);
            EXPECT_EQ(entry.second[f].sampleCount, 2u);
        }
    }

    std::map<uint32_t, track_t*> many;
    for (uint32_t id = 1; id <= 4000; ++id) many[id] = nullptr;
    const fragment_runs_t runs = IndexFragmentRuns(&root, many);
    uint64_t held = 0;
    for (const auto& entry : runs) held += entry.second.capacity();
    // Each track absent from the moofs holds the one absent run that ends it, under strict rules.
    EXPECT_LE(held, root.ScannedMoofBytes() / 16 + many.size());
    EXPECT_EQ(runs.at(1).size(), kFragments);
    EXPECT_EQ(runs.at(3).size(), 1u);
    EXPECT_FALSE(runs.at(3)[0].present);
}

}  // namespace
}  // namespace parser_test
