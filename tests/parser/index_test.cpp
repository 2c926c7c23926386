/*
 * Feeds small fragmented MP4 files, built box by box in memory, to a parser and checks the index
 * it answers from afterwards: the frames of a track, the merged list over the tracks, the track
 * list and the recorded byte locations of header fields. A test composes a Box, Feed serialises it
 * and hands it over in one call, and the accessors are read once that call has returned, with code
 * 0 meaning success. Expected positions are either literal numbers, made predictable by padding,
 * or looked up with Offset on the same Box. No input rules are chosen here, so the parser's
 * defaults apply.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "parsertestsupport.h"

namespace parser_test {
namespace {

// Frames as the index should describe them, in list order.
struct ExpectedFrame {
    // Counted from the start of the input, not from the moof or mdat. The expectations fill this
    // struct by position, so reordering its fields would silently change what they mean.
    uint64_t offset;
    uint64_t size;
    int64_t dts;
    // The offset from decode to composition time, not a point in time.
    int64_t cts;
    uint32_t flags;
    int64_t duration;
    uint32_t sequenceNumber;
    // Goes on across the runs of one traf and starts again at 0 in the next fragment.
    uint32_t sampleIndex;
};

// Compares field by field, naming the frame's position on a mismatch. The size check is fatal
// because the loop indexes `frames` by the length of `expected`; it ends this helper, though, not
// the calling test.
void ExpectFrames(const frame_list_t& frames, const std::vector<ExpectedFrame>& expected) {
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const frame_t& f = *frames[i];
        const ExpectedFrame& e = expected[i];
        EXPECT_EQ(f.data.offset, e.offset) << "frame " << i;
        EXPECT_EQ(f.data.size, e.size) << "frame " << i;
        EXPECT_EQ(f.dts, e.dts) << "frame " << i;
        EXPECT_EQ(f.cts, e.cts) << "frame " << i;
        EXPECT_EQ(f.flags, e.flags) << "frame " << i;
        EXPECT_EQ(f.logicalDuration, e.duration) << "frame " << i;
        EXPECT_EQ(f.sequenceNumber, e.sequenceNumber) << "frame " << i;
        EXPECT_EQ(f.sampleIndex, e.sampleIndex) << "frame " << i;
    }
}

class IndexTest : public ::testing::Test {
  protected:
    ErrorCode Feed(const Box& file) {
        // Kept in the fixture rather than in a local, so the fed block is still there while the
        // test questions the parser.
        bytes = file.Bytes();
        return parser->FeedCompleteData(bytes.data(), bytes.size());
    }
    // Keeps the order in which the container is iterated and does not sort, so a test can check
    // that order.
    std::vector<uint32_t> TrackIds() const {
        std::vector<uint32_t> ids;
        for (const auto& entry : parser->GetTracks()) ids.push_back(entry.first);
        return ids;
    }

    // Declared before the parser, hence constructed first and destroyed last: it is in place for
    // the parser's whole life.
    LogCapture log;
    ParserPtr parser = NewParser();
    ByteVector bytes;
};

// Pads the ftyp so that whatever follows `moov` starts at `offset`.
Box FileWithMoofAt(uint64_t offset, const Box& moov) {
    const uint64_t used = Ftyp().Size() + moov.Size();
    // `used` must not exceed `offset`, as the padding is an unsigned difference. The check is a
    // non-fatal one because gtest's ASSERT macros need a function returning void.
    EXPECT_LE(used, offset);
    return Box::File().Add(Ftyp().Zeros(offset - used)).Add(moov);
}

TEST_F(IndexTest, FramesOfOneRunCountFromTheMoofAndItsDecodeTime) {
    const std::vector<SampleSpec> samples = {
        {3000, 10, 0x02000000, 0}, {3000, 20, 0x01010000, 6000}, {3000, 30, 0x01010000, 0}};
    Box file = FileWithMoofAt(1000, Moov({VideoTrack(1)}))
                   .Add(Fragment(7, {Traf(1, 9000, SizedTrun(120, samples))}));
    // The literal offsets below depend on this: 1000 plus the run's data offset 120 gives 1120,
    // and the sizes 10 and 20 then lead to 1130 and 1150.
    ASSERT_EQ(file.Offset("moof"), 1000u);
    ASSERT_EQ(Feed(file), 0u);

    // The composition offset stays as stored: 6000, not added to the decode time.
    ExpectFrames(parser->GetFrames(1), {{1120, 10, 9000, 0, 0x02000000, 3000, 7, 0},
                                        {1130, 20, 12000, 6000, 0x01010000, 3000, 7, 1},
                                        {1150, 30, 15000, 0, 0x01010000, 3000, 7, 2}});
    for (const frame_t* frame : parser->GetAllFrames()) {
        EXPECT_EQ(frame->trackId, 1u);
        EXPECT_EQ(frame->trackType, 1u);
        EXPECT_EQ(frame->clockRate, 90000);
    }
    const track_t* track = parser->GetTrack(1);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->framesCount, 3u);
    EXPECT_EQ(track->maxFrameSize, 30u);
    EXPECT_EQ(parser->GetMaxFrameSize(), 30u);

    const auto& moofs = parser->GetInfo().moofs;
    ASSERT_EQ(moofs.size(), 1u);
    // The info holds where a field lies in the file, not its value: here the 4 bytes of the
    // sequence number, and further down the 8 bytes of a 64-bit decode time.
    EXPECT_EQ(moofs[0].mfhd_sequence_number.offset, file.Offset("sequence"));
    EXPECT_EQ(moofs[0].mfhd_sequence_number.size, 4u);
    const auto& traf = moofs[0].trafs.at(1);
    EXPECT_EQ(traf.trackID, 1u);
    // The sum of the sample durations, 3 * 3000. That it equals the decode time 9000 is a
    // coincidence of the numbers.
    EXPECT_EQ(traf.duration, 9000u);
    EXPECT_EQ(traf.tfdt_baseMediaDecodeTime.offset, file.Offset("tfdt"));
    EXPECT_EQ(traf.tfdt_baseMediaDecodeTime.size, 8u);
}

TEST_F(IndexTest, HeaderEndsWithTheMoovAndPayloadWithTheLastCompleteAtom) {
    Box moov = Moov({VideoTrack(1)});
    // The 8 is the header of the udta box itself, so the moov comes to exactly 1000 bytes. With
    // the 24 bytes of the ftyp the header then ends at 1024.
    moov.Add(Box("udta").Zeros(1000 - moov.Size() - 8));
    ASSERT_EQ(moov.Size(), 1000u);
    FragmentSpec fragment;
    fragment.runs.push_back(SimpleRun(1, 0, 2));
    Box file = Box::File().Add(Ftyp()).Add(moov).Add(FragmentPair(fragment));
    // Taken before the tail is added, as the payload must stop at the last whole atom. The five
    // tail bytes do not even fill an 8-byte atom header, and the feed still succeeds.
    const uint64_t complete = file.Size();
    file.Raw({0, 0, 0, 9, 'f'});  // an incomplete tail
    ASSERT_EQ(Feed(file), 0u);

    const auto& info = parser->GetInfo();
    EXPECT_EQ(info.header.offset, 0u);
    EXPECT_EQ(info.header.size, 1024u);
    EXPECT_EQ(info.payload.offset, 1024u);
    EXPECT_EQ(info.payload.size, complete - 1024);
}

TEST_F(IndexTest, EachTrackListsItsFramesInDecodeOrderWhateverTheFragmentOrder) {
    const std::vector<SampleSpec> samples = {{3000, 10, 0, 0}, {3000, 11, 0, 0}};
    Box file = Box::File()
                   .Add(Moov({VideoTrack(1)}))
                   .Add(Fragment(1, {Traf(1, 6000, SizedTrun(0, samples))}))
                   .Add(Fragment(2, {Traf(1, 0, SizedTrun(0, samples))}));
    ASSERT_EQ(Feed(file), 0u);

    // One row a frame: decode time, sequence number, sample index. Fragment 2 starts at 0 and
    // fragment 1 at 6000, so the rows of sequence number 2 come first although they are stored
    // last.
    std::vector<std::vector<int64_t>> seen;
    for (const frame_t* frame : parser->GetFrames(1)) {
        seen.push_back({frame->dts, frame->sequenceNumber, frame->sampleIndex});
    }
    const std::vector<std::vector<int64_t>> expected = {{0, 2, 0}, {3000, 2, 1}, {6000, 1, 0}, {9000, 1, 1}};
    EXPECT_EQ(seen, expected);
}

TEST_F(IndexTest, EmptyRunsAddNoFrameButKeepTheTrackList) {
    // Track 2 gets this run in both fragments instead of no traf, because a missing traf would
    // stop the index, as the next test shows.
    const Box empty = Trun(kTrunDataOffset | kTrunSize, 0, {});
    Box file = Box::File()
                   .Add(Moov({VideoTrack(1), AudioTrack(2)}))
                   .Add(Fragment(1, {Traf(1, 0, SizedTrun(0, {{3000, 50, 0, 0}})), Traf(2, 0, empty)}))
                   .Add(Fragment(2, {Traf(1, 3000, SizedTrun(0, {{3000, 60, 0, 0}})), Traf(2, 0, empty)}));
    ASSERT_EQ(Feed(file), 0u);

    const track_t* audio = parser->GetTrack(2);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->framesCount, 0u);
    EXPECT_EQ(audio->maxFrameSize, 0u);
    EXPECT_TRUE(parser->GetFrames(2).empty());
    // Drops what the feed may have logged, so that the exact comparison below sees the lookup's
    // message alone.
    log.Clear();
    EXPECT_EQ(parser->GetFrame(2, 0), nullptr);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Frame index out of bounds"});
    EXPECT_EQ(parser->GetAllFrames().size(), 2u);
    EXPECT_EQ(parser->GetMaxFrameSize(), 60u);
}

TEST_F(IndexTest, AFragmentWithoutATrafOfEveryTrackStopsTheIndexWhereItWas) {
    const std::vector<SampleSpec> samples = {{3000, 10, 0, 0}, {3000, 20, 0, 0}};
    Box file = Box::File()
                   .Add(Moov({VideoTrack(1), AudioTrack(2)}))
                   .Add(Fragment(1, {Traf(1, 0, SizedTrun(0, samples)), Traf(2, 0, SizedTrun(0, samples))}))
                   .Add(Fragment(2, {Traf(1, 6000, SizedTrun(0, samples))}));
    EXPECT_EQ(Feed(file), ParserError(vexo::mp4parser::MP4_ERR_INVALID_PARAMETERS));
    EXPECT_TRUE(log.Contains(LOG_FATAL, "Invalid track ID provided"));

    // Track 1 has a traf in both fragments and is complete: two frames from each, in its own list
    // and in the merged one.
    EXPECT_EQ(parser->GetTrack(1)->framesCount, 4u);
    EXPECT_EQ(parser->GetFrames(1).size(), 4u);
    ASSERT_EQ(parser->GetAllFrames().size(), 4u);
    for (const frame_t* frame : parser->GetAllFrames()) EXPECT_EQ(frame->trackId, 1u);
    // Track 2 got only its first fragment, never sorted into the merged list.
    ASSERT_EQ(parser->GetFrames(2).size(), 2u);
    for (const frame_t* frame : parser->GetFrames(2)) EXPECT_EQ(frame->sequenceNumber, 1u);
    // Stays 0 although two frames are listed above, so after a failure the count and the list of a
    // track can disagree.
    EXPECT_EQ(parser->GetTrack(2)->framesCount, 0u);
    // Track 1 has frames of 20 bytes, yet the overall maximum is still unset when the index stops
    // early. The info, in contrast, already describes both moofs.
    EXPECT_EQ(parser->GetMaxFrameSize(), 0u);
    EXPECT_EQ(parser->GetInfo().moofs.size(), 2u);
    // Asking again reads nothing and still reports the failure, not a success.
    const frame_t* first = parser->GetFrameAt(0);
    EXPECT_EQ(parser->FeedDataEnd(), ParserError(vexo::mp4parser::MP4_ERR_INVALID_PARAMETERS));
    // The same pointer as before shows that the second call left the merged list in place.
    EXPECT_EQ(parser->GetFrameAt(0), first);
}

TEST_F(IndexTest, MergedListInterleavesTracksByTimeInSeconds) {
    std::vector<SampleSpec> video(3, {3000, 100, 0, 0});  // 1/30 s each at 90 kHz
    std::vector<SampleSpec> audio(4, {1024, 20, 0, 0});   // 21.3 ms each at 48 kHz
    // Puts the largest frame in the middle track, so a maximum taken from just the first or the
    // last track would be noticed.
    audio[3].size = 500;
    std::vector<SampleSpec> third(3, {25, 30, 0, 0});  // 25 ms each at 1 kHz
    TrackSpec slow = AudioTrack(3);
    slow.timescale = 1000;
    Box file = Box::File()
                   .Add(Moov({VideoTrack(1), AudioTrack(2), slow}))
                   .Add(Fragment(1, {Traf(1, 0, SizedTrun(0, video)), Traf(2, 0, SizedTrun(0, audio)),
                                     Traf(3, 0, SizedTrun(0, third))}));
    ASSERT_EQ(Feed(file), 0u);

    std::vector<std::vector<int64_t>> seen;
    for (const frame_t* frame : parser->GetAllFrames()) seen.push_back({frame->trackId, frame->dts});
    // In milliseconds the rows are 0, 0, 0, 21.3, 25, 33.3, 42.7, 50, 64 and 66.7. Comparing raw
    // decode times would put 25 and 50 of track 3 ahead of 1024 of track 2. The three frames at
    // time 0 come in ascending track ID.
    const std::vector<std::vector<int64_t>> expected = {{1, 0},    {2, 0},    {3, 0},  {2, 1024}, {3, 25},
                                                        {1, 3000}, {2, 2048}, {3, 50}, {2, 3072}, {1, 6000}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(parser->GetMaxFrameSize(), 500u);
}

// Every trun of a traf, in file order: the decode time and the sample index go on from one to the
// next, each starts at its own data offset, and the traf's duration covers them all.
TEST_F(IndexTest, EveryRunOfATrafReachesTheIndex) {
    Box traf = Box("traf")
                   .Add(Tfhd(1))
                   .Add(Tfdt(500))
                   .Add(SizedTrun(120, {{3000, 10, 0, 0}, {3000, 11, 0, 0}, {3000, 12, 0, 0}}))
                   .Add(SizedTrun(300, {{1000, 7, 0, 0}, {1000, 9, 0, 0}}));
    Box file = Box::File().Add(Moov({VideoTrack(1)})).Add(Fragment(1, {traf}));
    ASSERT_EQ(Feed(file), 0u);

    const uint64_t moof = file.Offset("moof");
    // The first run ends at 120 + 33 = 153, but the second starts at its own 300, leaving a gap.
    // Its decode time does continue: 500 + 3 * 3000 = 9500.
    ExpectFrames(parser->GetFrames(1), {{moof + 120, 10, 500, 0, 0, 3000, 1, 0},
                                        {moof + 130, 11, 3500, 0, 0, 3000, 1, 1},
                                        {moof + 141, 12, 6500, 0, 0, 3000, 1, 2},
                                        {moof + 300, 7, 9500, 0, 0, 1000, 1, 3},
                                        {moof + 307, 9, 10500, 0, 0, 1000, 1, 4}});
    // Both runs together: 3 * 3000 + 2 * 1000.
    EXPECT_EQ(parser->GetInfo().moofs[0].trafs.at(1).duration, 11000u);
    EXPECT_EQ(parser->GetTrack(1)->framesCount, 5u);
}

TEST_F(IndexTest, CodecDataIsTheConfigurationAsStored) {
    const TrackSpec video = VideoTrack(1);
    const TrackSpec audio = AudioTrack(2);
    ASSERT_EQ(Feed(MinimalFragmentedFile({video, audio})), 0u);

    for (const TrackSpec& expected : {video, audio}) {
        const track_t* track = parser->GetTrack(expected.trackID);
        ASSERT_NE(track, nullptr);
        // A track type of 1 is video and 0 is audio.
        EXPECT_EQ(track->type, expected.video ? 1u : 0u) << expected.trackID;
        // Built from pointer and length, so the comparison covers the stored length as well as the
        // bytes.
        ByteVector codec(track->codecData, track->codecData + track->codecDataLength);
        EXPECT_EQ(codec, expected.codecConfig) << expected.trackID;
    }
}

TEST_F(IndexTest, TracksAreListedInAscendingIdWhateverTheFileOrder) {
    ASSERT_EQ(Feed(MinimalFragmentedFile({VideoTrack(2), AudioTrack(1)})), 0u);

    EXPECT_EQ(TrackIds(), (std::vector<uint32_t>{1, 2}));
    std::vector<uint32_t> infoIds;
    for (const auto& entry : parser->GetInfo().moov.tracks) {
        infoIds.push_back(entry.second.trackID);
        // In ISO base media files the timescale is a field of mdhd, not of tkhd; this location
        // stays zero.
        EXPECT_EQ(entry.second.tkhd.timescale.offset, 0u);
        EXPECT_EQ(entry.second.tkhd.timescale.size, 0u);
    }
    EXPECT_EQ(infoIds, (std::vector<uint32_t>{1, 2}));
    // The types must have moved along with the IDs: track 1 is the audio track, stored second.
    EXPECT_EQ(parser->GetTrack(1)->type, 0u);
    EXPECT_EQ(parser->GetTrack(2)->type, 1u);
}

TEST_F(IndexTest, FrameLookupsOutsideTheIndexLogAndGiveNull) {
    ASSERT_EQ(Feed(MinimalFragmentedFile({VideoTrack(1)}, 2)), 0u);
    struct LookupCase {
        const char* name;
        // A plain function pointer, which a lambda converts to only without captures; that is why
        // the parser comes in as an argument.
        frame_t* (*lookup)(MP4Parser&);
        bool found;
        std::vector<std::string> log;
    };
    // The movie has two frames, so index 1 is the last valid one and 2 the first refused, in the
    // track and in the merged list alike. The largest uint64_t catches a bounds check that adds 1
    // to the index, which would wrap to 0 and pass.
    const LookupCase cases[] = {
        {"last frame of the track", [](MP4Parser& p) { return p.GetFrame(1, 1); }, true, {}},
        {"index equal to the track's count",
         [](MP4Parser& p) { return p.GetFrame(1, 2); },
         false,
         {"Frame index out of bounds"}},
        {"track not in the movie", [](MP4Parser& p) { return p.GetFrame(9, 0); }, false, {"Track not found"}},
        {"last merged frame", [](MP4Parser& p) { return p.GetFrameAt(1); }, true, {}},
        {"index equal to the merged count",
         [](MP4Parser& p) { return p.GetFrameAt(2); },
         false,
         {"Frame index out of bounds"}},
        {"a negative index seen unsigned",
         [](MP4Parser& p) { return p.GetFrameAt(std::numeric_limits<uint64_t>::max()); },
         false,
         {"Frame index out of bounds"}},
    };
    for (const LookupCase& c : cases) {
        log.Clear();
        EXPECT_EQ(c.lookup(*parser) != nullptr, c.found) << c.name;
        // Compares the whole list, so a lookup that succeeds must log nothing at all.
        EXPECT_EQ(log.Messages(), c.log) << c.name;
        for (const CapturedLine& line : log.Lines()) EXPECT_EQ(line.level, LOG_FATAL) << c.name;
    }
    log.Clear();
    // Unlike GetFrame, asking for the list or the track of an unknown ID is silent: an empty list
    // and null are ordinary answers.
    EXPECT_TRUE(parser->GetFrames(9).empty());
    EXPECT_EQ(parser->GetTrack(9), nullptr);
    EXPECT_TRUE(log.Lines().empty());
}

// Nothing is fed here: the accessors must be usable before any input, returning empty containers
// and a maximum of 0.
TEST_F(IndexTest, ANewParserAnswersFromEmptyContainers) {
    EXPECT_TRUE(parser->GetTracks().empty());
    EXPECT_TRUE(parser->GetAllFrames().empty());
    EXPECT_TRUE(parser->GetInfo().moofs.empty());
    EXPECT_TRUE(parser->GetInfo().moov.tracks.empty());
    EXPECT_EQ(parser->GetMaxFrameSize(), 0u);
}

}  // namespace
}  // namespace parser_test
