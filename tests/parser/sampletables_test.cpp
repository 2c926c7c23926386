// Progressive files: frames from the moov's sample tables, and the tables a hostile input writes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <utility>

#include "atoms/sampletableatoms.h"
#include "atoms/sampletableindex.h"
#include "framerecords.h"
#include "parserfeeds.h"
#include "parsertestsupport.h"

namespace parser_test {
namespace {

using vexo::mp4parser::MP4_ERR_INCORRECT_ATOM_SIZE;
using vexo::mp4parser::MP4_ERR_INCORRECT_ATOM_STRUCTURE;
using vexo::mp4parser::MP4_ERR_MISSING_MANDATORY_ATOM;
using vexo::mp4parser::MP4_ERR_NEED_MORE_DATA;
using vexo::mp4parser::MP4_ERR_TOO_MANY_SAMPLES;
using vexo::mp4parser::RuleSet;

// The sample tables hold no flags word, so these are the values the parser has to make up from
// stss: this one for a sample that stss lists and for every sample of a track without stss, the
// next one for the rest.
constexpr uint32_t kSyncFlags = 0x02000000;
constexpr uint32_t kOtherFlags = 0x01010000;

// One track's sample tables as they are written, entry by entry.
struct Tables {
    // The counts of the runs have to add up to the number of sizes. The builders below write
    // whatever stands here and check nothing, which is what lets a test write tables that
    // contradict each other.
    std::vector<std::pair<uint32_t, uint32_t>> stts;  // sample count, delta
    bool hasCtts = false;
    uint8_t cttsVersion = 0;
    std::vector<std::pair<uint32_t, uint32_t>> ctts;  // sample count, offset as stored
    std::vector<std::array<uint32_t, 3>> stsc;        // first chunk, samples per chunk, description
    // A value other than 0 is the size of every sample. `sizes` then stays empty and `sizeCount`
    // has to be set, or the stsz would declare no samples.
    uint32_t constantSize = 0;
    std::vector<uint32_t> sizes;
    // 0xFFFFFFFF stands for "not set" here, so that one value cannot itself be written as a count.
    uint32_t sizeCount = 0xFFFFFFFF;  // the stsz count as written; by default the number of sizes
    // They count from the start of the file, so they have to move whenever a box in front of the
    // mdat appears or grows.
    std::vector<uint64_t> chunks;     // absolute offsets
    bool co64 = false;
    bool hasStss = false;
    std::vector<uint32_t> stss;
    bool hasStco = true;
};

// The count comes from the entries, so it matches the box. A test that needs a wrong count has to
// patch the finished bytes.
Box PairTable(const char* type, uint8_t version, const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
    Box box(type, version, 0);
    box.U32(static_cast<uint32_t>(entries.size()));
    for (const auto& entry : entries) box.U32(entry.first).U32(entry.second);
    return box;
}

// Turns one `Tables` into an stbl. The optional boxes are left out altogether when their flag is
// off, because a missing box and an empty one mean different things: no stss makes every sample a
// sync sample, an stss without entries makes none.
Box TableStbl(const TrackSpec& track, const Tables& t) {
    Box stbl =
        Box("stbl").Add(Box("stsd", 0, 0).U32(1).Add(SampleEntry(track))).Add(PairTable("stts", 0, t.stts));
    if (t.hasCtts) stbl.Add(PairTable("ctts", t.cttsVersion, t.ctts));
    Box stsc("stsc", 0, 0);
    stsc.U32(static_cast<uint32_t>(t.stsc.size()));
    for (const auto& entry : t.stsc) stsc.U32(entry[0]).U32(entry[1]).U32(entry[2]);
    stbl.Add(stsc);
    Box stsz("stsz", 0, 0);
    // The constant size and the count are written apart from the list, so the box can claim more
    // samples than it holds sizes for.
    stsz.U32(t.constantSize)
        .U32(t.sizeCount != 0xFFFFFFFF ? t.sizeCount : static_cast<uint32_t>(t.sizes.size()));
    for (uint32_t size : t.sizes) stsz.U32(size);
    stbl.Add(stsz);
    if (t.hasStco) {
        Box stco(t.co64 ? "co64" : "stco", 0, 0);
        stco.U32(static_cast<uint32_t>(t.chunks.size()));
        // Without `co64` the upper half of an offset is dropped, so an offset of 2^32 or more
        // needs `co64` set to reach the file unchanged.
        for (uint64_t offset : t.chunks) t.co64 ? stco.U64(offset) : stco.U32(static_cast<uint32_t>(offset));
        stbl.Add(stco);
    }
    if (t.hasStss) {
        Box stss("stss", 0, 0);
        stss.U32(static_cast<uint32_t>(t.stss.size()));
        for (uint32_t number : t.stss) stss.U32(number);
        stbl.Add(stss);
    }
    return stbl;
}

Box TableTrak(const TrackSpec& track, const Tables& tables) {
    Box mediaHeader = track.video ? Box("vmhd", 0, 1).Zeros(8) : Box("smhd", 0, 0).Zeros(4);
    Box minf = Box("minf").Add(mediaHeader).Add(TableStbl(track, tables));
    Box mdia = Box("mdia").Add(Mdhd(track.timescale)).Add(Hdlr(track.video)).Add(minf);
    return Box("trak").Add(Tkhd(track.trackID)).Add(mdia);
}

// AAC with a complete ES descriptor (decoder configuration, AudioSpecificConfig, SL configuration).
TrackSpec AacTrack(uint32_t trackID) {
    TrackSpec track = AudioTrack(trackID);
    track.codecConfig = {0x03, 0x19, 0x00, 0x02, 0x00, 0x04, 0x11, 0x40, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x02, 0x11, 0x90, 0x06, 0x01, 0x02};
    return track;
}

// Tracks are written in the order given. Tests that search the bytes from the end rely on this to
// land in the last track. No mvex is added here, so the moov declares no fragments unless the
// caller adds one.
Box TableMoov(const std::vector<std::pair<TrackSpec, Tables>>& tracks) {
    Box moov = Box("moov").Add(Mvhd());
    for (const auto& track : tracks) moov.Add(TableTrak(track.first, track.second));
    return moov;
}

// Where the mdat's payload starts in the files below: after the ftyp and the mdat header.
const uint64_t kPayload = Ftyp().Size() + 8;
// The last audio sample ends exactly here: the video's third chunk runs from 80 to 80 + 40 + 50 =
// 170, where the audio begins, and 170 + 3 x 8 = 194.
constexpr uint64_t kPayloadBytes = 194;

// Video: five samples in three chunks laid with gaps, two stsc runs, two durations, signed
// composition offsets and two sync samples. Audio: three samples of one size in one chunk, no stss.
Tables VideoTables() {
    Tables t;
    // Decode times are the sums of the deltas before a sample: 0, 100, 200, 300, 500, with the
    // table ending at 700.
    t.stts = {{3, 100}, {2, 200}};
    t.hasCtts = true;
    t.cttsVersion = 1;
    // -100 is stored as 0xFFFFFF9C, which reads as a negative offset only because the box has
    // version 1.
    t.ctts = {{1, 200}, {1, static_cast<uint32_t>(-100)}, {3, 0}};
    // Chunk 1 holds samples 1 and 2, chunk 2 holds sample 3, chunk 3 holds samples 4 and 5. That
    // makes five, as many as stts, ctts and the sizes list.
    t.stsc = {{1, 2, 1}, {2, 1, 1}, {3, 2, 1}};
    t.sizes = {10, 20, 30, 40, 50};
    // Chunk 1 ends at 30 and chunk 2 at 70, so each is followed by 10 unused bytes. A parser that
    // ran the sizes on without looking at the chunk offsets would place sample 3 at 30 instead of
    // 40.
    t.chunks = {kPayload, kPayload + 40, kPayload + 80};
    t.hasStss = true;
    // Sample numbers start at 1, so these are frames 0 and 3 in the parser's lists.
    t.stss = {1, 4};
    return t;
}

// The sizes list is empty because of the constant size, so the count of 3 is given by hand. With
// no stss, all three samples are expected to be sync samples.
Tables AudioTables() {
    Tables t;
    t.stts = {{3, 1024}};
    t.stsc = {{1, 3, 1}};
    t.constantSize = 8;
    t.sizeCount = 3;
    t.chunks = {kPayload + 170};
    return t;
}

// ftyp, mdat, moov (moov at the end) or ftyp, moov, mdat with the chunk offsets moved to match.
ByteVector ProgressiveFile(Tables video, Tables audio, bool moovFirst = false) {
    Box mdat("mdat");
    // The bytes count upwards and so do not look like a box; tests search the whole file for box
    // types and box contents.
    for (uint64_t i = 0; i < kPayloadBytes; ++i) mdat.U8(static_cast<uint8_t>(i));
    // The tables come in by value, so moving their offsets leaves the caller's copies alone. One
    // trial build is enough to learn the moov's size: offsets have a fixed width, so the moved
    // values do not change it.
    if (moovFirst) {
        const uint64_t moovSize = TableMoov({{VideoTrack(1), video}, {AacTrack(2), audio}}).Size();
        for (uint64_t& offset : video.chunks) offset += moovSize;
        for (uint64_t& offset : audio.chunks) offset += moovSize;
    }
    Box moov = TableMoov({{VideoTrack(1), video}, {AacTrack(2), audio}});
    Box file = Box::File().Add(Ftyp());
    if (moovFirst) file.Add(moov);
    file.Add(mdat);
    if (!moovFirst) file.Add(moov);
    return file.Bytes();
}

ErrorCode ParseIso(MP4Parser& parser, const ByteVector& bytes) {
    // The rules go in before the feed, since a new parser does not accept a progressive file
    // without them. They stay set for later feeds of the same parser.
    EXPECT_EQ(parser.SetInputRules(static_cast<uint32_t>(RuleSet::Iso)), 0u);
    return parser.FeedCompleteData(bytes.data(), bytes.size());
}

struct WantFrame {
    // Counted from the `base` given to ExpectFrames, so one list serves both file layouts.
    uint64_t offset;
    uint64_t size;
    int64_t dts;
    // The composition offset by itself, not added to the decode time: the second video frame has
    // dts 100 and cts -100.
    int64_t cts;
    int64_t duration;
    uint32_t flags;
};

void ExpectFrames(MP4Parser& parser, uint32_t trackId, uint64_t base, const std::vector<WantFrame>& want,
                  int64_t clockRate) {
    const frame_list_t& got = parser.GetFrames(trackId);
    ASSERT_EQ(got.size(), want.size()) << "track " << trackId;
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "track " << trackId << " frame " << i);
        EXPECT_EQ(got[i]->data.offset, base + want[i].offset);
        EXPECT_EQ(got[i]->data.size, want[i].size);
        EXPECT_EQ(got[i]->dts, want[i].dts);
        EXPECT_EQ(got[i]->cts, want[i].cts);
        EXPECT_EQ(got[i]->logicalDuration, want[i].duration);
        EXPECT_EQ(got[i]->flags, want[i].flags);
        EXPECT_EQ(got[i]->clockRate, clockRate);
        EXPECT_EQ(got[i]->sampleIndex, i);
        EXPECT_EQ(got[i]->sequenceNumber, 0u);
    }
}

TEST(SampleTables, FramesComeFromChunksSizesTimesAndSyncSamples) {
    for (bool moovFirst : {false, true}) {
        SCOPED_TRACE(moovFirst ? "moov first" : "moov last");
        const ByteVector bytes = ProgressiveFile(VideoTables(), AudioTables(), moovFirst);
        ParserPtr parser = NewParser();
        ASSERT_EQ(ParseIso(*parser, bytes), 0u);
        // With the moov in front, the file is ftyp, moov, 8 header bytes and 194 payload bytes.
        // Taking off the payload and `kPayload` leaves the moov's size, which is how far the
        // samples moved.
        const uint64_t base = kPayload + (moovFirst ? bytes.size() - kPayloadBytes - kPayload : 0);
        ExpectFrames(*parser, 1, base,
                     {{0, 10, 0, 200, 100, kSyncFlags},
                      {10, 20, 100, -100, 100, kOtherFlags},
                      {40, 30, 200, 0, 100, kOtherFlags},
                      {80, 40, 300, 0, 200, kSyncFlags},
                      {120, 50, 500, 0, 200, kOtherFlags}},
                     90000);
        // The times stay in the track's own clock: 1024 ticks at 48000, not converted to the
        // video's 90000.
        ExpectFrames(*parser, 2, base,
                     {{170, 8, 0, 0, 1024, kSyncFlags},
                      {178, 8, 1024, 0, 1024, kSyncFlags},
                      {186, 8, 2048, 0, 1024, kSyncFlags}},
                     48000);
        EXPECT_EQ(parser->GetAllFrames().size(), 8u);
        EXPECT_EQ(parser->GetMaxFrameSize(), 50u);
        EXPECT_EQ(parser->GetTrack(1)->framesCount, 5u);
        EXPECT_TRUE(parser->GetInfo().moofs.empty());
    }
}

// ftyp, a moov listing the table samples and declaring fragments, their mdat, then one fragment
// whose video traf has no tfdt and whose audio traf has one.
ByteVector TablesThenFragment() {
    // Builds the moov with its mvex in one place, so that the trial build which measures it and
    // the final one have the same size. The mvex lies in front of the samples too and has to count
    // in the shift.
    auto moovFor = [](Tables video, Tables audio, uint64_t shift) {
        for (uint64_t& offset : video.chunks) offset += shift;
        for (uint64_t& offset : audio.chunks) offset += shift;
        Box moov = TableMoov({{VideoTrack(1), video}, {AacTrack(2), audio}});
        return moov.Add(Box("mvex").Add(Trex(VideoTrack(1))).Add(Trex(AacTrack(2))));
    };
    const uint64_t moovSize = moovFor(VideoTables(), AudioTables(), 0).Size();
    Box mdat("mdat");
    mdat.Zeros(kPayloadBytes);
    // Called twice: once with offsets of 0 to learn the moof's size, then with the real ones. The
    // trun's data offset is a fixed-width field, so the size holds.
    auto moof = [](uint32_t videoData, uint32_t audioData) {
        const uint32_t flags = kTrunDataOffset | kTrunDuration | kTrunSize;
        return Box("moof")
            .Add(Box("mfhd", 0, 0).U32(1))
            .Add(Box("traf").Add(Tfhd(1)).Add(Trun(flags, videoData, {{300, 11, 0, 0}, {300, 12, 0, 0}})))
            .Add(Box("traf").Add(Tfhd(2)).Add(Tfdt(5000)).Add(Trun(flags, audioData, {{1024, 7, 0, 0}})));
    };
    const uint32_t moofSize = static_cast<uint32_t>(moof(0, 0).Size());
    // Data offsets count from the start of the moof: its own size and the 8-byte mdat header lead
    // to the video's samples of 11 and 12 bytes, and 23 bytes further on lies the audio's sample
    // of 7. Together they fill the 30-byte mdat.
    return Box::File()
        .Add(Ftyp())
        .Add(moovFor(VideoTables(), AudioTables(), moovSize))
        .Add(mdat)
        .Add(moof(moofSize + 8, moofSize + 8 + 23))
        .Add(Box("mdat").Zeros(30))
        .Bytes();
}

// The same movie, then a fragment whose trafs list no samples (a tfdt and no trun): the tables'
// frames may be built at once, on threads, and the fragment is held all the same.
ByteVector TablesThenEmptyFragment() {
    Box moov = TableMoov({{VideoTrack(1), VideoTables()}, {AacTrack(2), AudioTables()}});
    moov.Add(Box("mvex").Add(Trex(VideoTrack(1))).Add(Trex(AacTrack(2))));
    Box mdat("mdat");
    mdat.Zeros(kPayloadBytes);
    Box moof = Box("moof")
                   .Add(Box("mfhd", 0, 0).U32(1))
                   .Add(Box("traf").Add(Tfhd(1)).Add(Tfdt(900)))
                   .Add(Box("traf").Add(Tfhd(2)).Add(Tfdt(5000)));
    return Box::File().Add(Ftyp()).Add(mdat).Add(moov).Add(moof).Add(Box("mdat")).Bytes();
}

// The moov's samples come first; a fragment without tfdt goes on where the tables end, one with
// tfdt starts at its own time.
TEST(SampleTables, FragmentsGoOnAfterTheTableSamples) {
    const ByteVector bytes = TablesThenFragment();
    ParserPtr parser = NewParser();
    ASSERT_EQ(ParseIso(*parser, bytes), 0u);
    const frame_list_t& video = parser->GetFrames(1);
    ASSERT_EQ(video.size(), 7u);
    EXPECT_EQ(video[4]->dts, 500);
    EXPECT_EQ(video[4]->sequenceNumber, 0u);
    EXPECT_EQ(video[5]->dts, 700);  // 3 x 100 + 2 x 200: right after the last table sample
    EXPECT_EQ(video[6]->dts, 1000);
    EXPECT_EQ(video[5]->sequenceNumber, 1u);
    EXPECT_EQ(video[5]->data.size, 11u);
    EXPECT_EQ(video[6]->data.offset, video[5]->data.offset + 11);
    const frame_list_t& audio = parser->GetFrames(2);
    ASSERT_EQ(audio.size(), 4u);
    EXPECT_EQ(audio[2]->dts, 2048);
    EXPECT_EQ(audio[3]->dts, 5000);
    EXPECT_EQ(audio[3]->data.offset, video[6]->data.offset + 12);
    EXPECT_EQ(parser->GetInfo().moofs.size(), 1u);
    EXPECT_EQ(parser->GetAllFrames().size(), 11u);
}

// Writers store -1 as 0xFFFFFFFF in a version-0 ctts; players read such offsets as negative, and
// so do the iso rules (strict rules never read sample tables).
TEST(SampleTables, AVersion0CompositionOffsetFrom2To31IsNegative) {
    const struct {
        uint32_t stored;
        int64_t want;
    } cases[] = {{0xFFFFFF00u, -256},
                 {0xFFFFFFFFu, -1},
                 {0x80000000u, -2147483648ll},
                 {0x7FFFFFFFu, 2147483647},
                 {1024, 1024}};
    for (const auto& c : cases) {
        Tables video = VideoTables();
        video.cttsVersion = 0;
        video.ctts = {{5, c.stored}};
        ParserPtr parser = NewParser();
        ASSERT_EQ(ParseIso(*parser, ProgressiveFile(video, AudioTables())), 0u) << c.stored;
        EXPECT_EQ(parser->GetFrames(1)[0]->cts, c.want) << c.stored;
        EXPECT_EQ(parser->GetFrames(1)[4]->cts, c.want) << c.stored;
    }
}

TEST(SampleTables, StrictRulesStillRefuseAProgressiveFile) {
    const ByteVector bytes = ProgressiveFile(VideoTables(), AudioTables(), true);
    ParserPtr parser = NewParser();
    // Fed without ParseIso, so the parser keeps the rules it starts with. The file is complete,
    // yet under those rules it counts as still waiting for data.
    EXPECT_EQ(parser->FeedCompleteData(bytes.data(), bytes.size()), ParserError(MP4_ERR_NEED_MORE_DATA));
}

// A progressive file cut inside its mdat (a download in progress) needs more data in every feed;
// fed the rest, the chunked feed ends with the whole index.
TEST(SampleTables, AFileCutInItsMdatNeedsMoreData) {
    const ByteVector bytes = ProgressiveFile(VideoTables(), AudioTables(), true);
    // 194 - 20 = 174 lies in the first audio sample, which spans 170 to 178. All video samples are
    // present, and still no frame may be handed out.
    const size_t cut = bytes.size() - 20;  // inside the last chunk's samples
    const ByteVector head(bytes.begin(), bytes.begin() + cut);
    ParserPtr parser = NewParser();
    EXPECT_EQ(ParseIso(*parser, head), ParserError(MP4_ERR_NEED_MORE_DATA));
    EXPECT_TRUE(parser->GetAllFrames().empty());
    // The same parser takes every feed from here on, so this also checks that a failed feed leaves
    // nothing behind that disturbs the next one.
    TempFile file(head);
    EXPECT_EQ(parser->FeedFile(file.Path()), ParserError(MP4_ERR_NEED_MORE_DATA));
    parser->FeedDataBegin();
    ASSERT_EQ(parser->FeedDataChunk(head.data(), head.size()), 0u);
    EXPECT_EQ(parser->FeedDataEnd(), ParserError(MP4_ERR_NEED_MORE_DATA));
    // No new begin: the end call that asked for more data has to keep the bytes it already had,
    // since only the missing 20 follow.
    ASSERT_EQ(parser->FeedDataChunk(bytes.data() + cut, bytes.size() - cut), 0u);
    EXPECT_EQ(parser->FeedDataEnd(), 0u);
    EXPECT_EQ(parser->GetAllFrames().size(), 8u);
    // Only the ftyp and the moov, no mdat yet: the same.
    const size_t moovEnd = bytes.size() - kPayloadBytes - 8;
    // Here the input ends cleanly between two boxes, so the need for more data can only be seen
    // from the chunk offsets, which point past the end.
    EXPECT_EQ(ParseIso(*parser, ByteVector(bytes.begin(), bytes.begin() + moovEnd)),
              ParserError(MP4_ERR_NEED_MORE_DATA));
}

// Each inconsistency a hostile table can carry, with the code it is refused with.
struct HostileCase {
    const char* what;
    // Changes a fresh copy of VideoTables(), so cases do not build on each other.
    std::function<void(Tables&)> spoil;
    uint16_t code;
};

// Two tests share this list. Its first case changes nothing and has to parse, which shows that the
// refusals come from the changes. The count cases miss by one: three chunks holding 2 + 1 + 3 make
// 6 samples against 5 sizes, and stts runs of 3 + 3 also make 6.
std::vector<HostileCase> HostileCases() {
    return {
        {"nothing: the tables as they are", [](Tables&) {}, 0},
        {"stsz lists fewer samples than stts", [](Tables& t) { t.sizes.pop_back(); },
         MP4_ERR_INCORRECT_ATOM_STRUCTURE},
        {"stts lists more samples than stsz", [](Tables& t) { t.stts.back().first = 3; },
         MP4_ERR_INCORRECT_ATOM_STRUCTURE},
        {"ctts lists fewer samples", [](Tables& t) { t.ctts.back().first = 2; },
         MP4_ERR_INCORRECT_ATOM_STRUCTURE},
        {"stsc chunk numbers not increasing", [](Tables& t) { t.stsc[2][0] = 2; },
         MP4_ERR_INCORRECT_ATOM_STRUCTURE},
        {"stsc chunk number past the chunk offsets", [](Tables& t) { t.stsc[2][0] = 4; },
         MP4_ERR_INCORRECT_ATOM_STRUCTURE},
        {"stsc not starting at chunk 1", [](Tables& t) { t.stsc[0][0] = 0; },
         MP4_ERR_INCORRECT_ATOM_STRUCTURE},
        {"stsc lists more samples than stsz", [](Tables& t) { t.stsc[2][1] = 3; },
         MP4_ERR_INCORRECT_ATOM_STRUCTURE},
        {"stsc lists fewer samples than stsz", [](Tables& t) { t.stsc[2][1] = 1; },
         MP4_ERR_INCORRECT_ATOM_STRUCTURE},
        {"no stsc run at all", [](Tables& t) { t.stsc.clear(); }, MP4_ERR_INCORRECT_ATOM_STRUCTURE},
        {"co64 offset past the input",
         [](Tables& t) {
             // Without this the offset would be written as 32 bits and become 0, which lies inside
             // the file, and the case would no longer test a far offset.
             t.co64 = true;
             t.chunks[1] = 0x100000000ull;
         },
         MP4_ERR_INCORRECT_ATOM_STRUCTURE},
        {"a sample reaching past the input", [](Tables& t) { t.sizes[4] = 100000; },
         MP4_ERR_INCORRECT_ATOM_STRUCTURE},
        {"stss sample number 0",
         [](Tables& t) {
             t.stss = {0, 4};
         },
         MP4_ERR_INCORRECT_ATOM_STRUCTURE},
        {"stss sample number past the samples",
         [](Tables& t) {
             // The first number past the end: there are five samples, and 5 would still be valid.
             t.stss = {1, 6};
         },
         MP4_ERR_INCORRECT_ATOM_STRUCTURE},
        {"stss numbers not increasing",
         [](Tables& t) {
             // Both numbers exist in the track; only their order is wrong.
             t.stss = {4, 1};
         },
         MP4_ERR_INCORRECT_ATOM_STRUCTURE},
        {"samples without chunk offsets", [](Tables& t) { t.hasStco = false; },
         MP4_ERR_MISSING_MANDATORY_ATOM},
        {"stsz count beyond its box", [](Tables& t) { t.sizeCount = 6; }, MP4_ERR_INCORRECT_ATOM_SIZE},
        {"stsz count of 2^32 - 1 in a short box", [](Tables& t) { t.sizeCount = 0xFFFFFFFE; },
         MP4_ERR_INCORRECT_ATOM_SIZE},
        {"2^32 - 1 samples of one size",
         [](Tables& t) {
             // A constant size needs no list, so a tiny box can claim billions of samples without
             // breaking its own bounds. The number itself has to be refused.
             t.sizes.clear();
             t.constantSize = 1;
             t.sizeCount = 0xFFFFFFFE;
             t.stts = {{0xFFFFFFFE, 1}};
             t.stsc = {{1, 0xFFFFFFFE, 1}};
             // Both boxes describe the original five samples and would bring in a second
             // inconsistency.
             t.hasCtts = false;
             t.hasStss = false;
         },
         MP4_ERR_TOO_MANY_SAMPLES},
        {"kMaxTableSamples of one size, more than the input holds",
         [](Tables& t) {
             t.sizes.clear();
             t.constantSize = 1;
             // Exactly the limit, so the count passes and the refusal has to come from the samples
             // running past the end of the input.
             t.sizeCount = vexo::mp4parser::kMaxTableSamples;
             t.stts = {{vexo::mp4parser::kMaxTableSamples, 1}};
             t.stsc = {{1, vexo::mp4parser::kMaxTableSamples, 1}};
             // A stsc run holds until the last chunk, so the three chunks of VideoTables() would
             // hold three times the samples. That mismatch has the same error code and would hide
             // what this case is about.
             t.chunks = {kPayload};
             t.hasCtts = false;
             t.hasStss = false;
         },
         MP4_ERR_INCORRECT_ATOM_STRUCTURE},
    };
}

TEST(SampleTables, HostileTablesAreRefusedWithTheirCode) {
    for (const HostileCase& c : HostileCases()) {
        SCOPED_TRACE(c.what);
        Tables video = VideoTables();
        c.spoil(video);
        ParserPtr parser = NewParser();
        // The audio tables are intact, so one bad track is enough to have the whole file refused.
        EXPECT_EQ(ParseIso(*parser, ProgressiveFile(video, AudioTables())),
                  c.code == 0 ? 0 : ParserError(c.code));
    }
}

// Each table box whose entry count claims more entries than the box holds.
TEST(SampleTables, AnEntryCountBeyondItsBoxIsAnIncorrectSize) {
    for (const char* type : {"stts", "ctts", "stsc", "stco", "co64", "stss"}) {
        SCOPED_TRACE(type);
        // The audio track gets an stss and a ctts as well, so that the last table of each type in
        // the file is the audio's.
        ByteVector bytes = ProgressiveFile(VideoTables(), [] {
            Tables t = AudioTables();
            t.hasStss = true;
            t.stss = {1};
            t.hasCtts = true;
            t.ctts = {{3, 0}};
            return t;
        }());
        // A track has either stco or co64, so this type needs a file of its own.
        if (std::string(type) == "co64") {
            Tables audio = AudioTables();
            audio.co64 = true;
            bytes = ProgressiveFile(VideoTables(), audio);
        }
        // The audio track's table of that type: raise its count by one.
        const std::string name(type);
        // Searching backwards finds the last match, which is in the audio track because its trak
        // comes last in a moov at the end of the file. The distance from the match to rend() is
        // the index just after the type's four letters.
        auto found = std::search(bytes.rbegin(), bytes.rend(), name.rbegin(), name.rend());
        ASSERT_NE(found, bytes.rend());
        const size_t countAt = (bytes.rend() - found) + 4;  // past the type, then version and flags
        // Counts are big-endian, so this is the lowest byte. One entry too many is the smallest
        // overrun there is.
        bytes[countAt + 3] += 1;
        ParserPtr parser = NewParser();
        EXPECT_EQ(ParseIso(*parser, bytes), ParserError(MP4_ERR_INCORRECT_ATOM_SIZE));
    }
}

TEST(SampleTables, CompactSizesOfFourEightAndSixteenBits) {
    const struct {
        uint8_t fieldSize;
        ByteVector packed;
    } cases[] = {
        {4, {0x12, 0x30}},  // 1, 2, 3 and a pad nibble
        {8, {1, 2, 3}},
        {16, {0, 1, 0, 2, 0, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fieldSize));
        Tables audio = AudioTables();
        ByteVector bytes = ProgressiveFile(VideoTables(), audio);
        // Replace the audio stsz (constant size 8) with an stz2 of sizes 1, 2, 3.
        const Box stsz = Box("stsz", 0, 0).U32(8).U32(3);
        // Written as 32 bits, the field size fills the last byte and leaves the three reserved
        // bytes before it at 0.
        const Box stz2 = Box("stz2", 0, 0).U32(c.fieldSize).U32(3).Raw(c.packed);
        const ByteVector from = stsz.Bytes(), to = stz2.Bytes();
        // The pattern is the whole box with its size of 8 and count of 3, so the video's stsz,
        // which has a constant size of 0, cannot match.
        auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
        ASSERT_NE(at, bytes.end());
        // erase() makes the old iterator invalid, so the insert uses the one it returns. The moov
        // comes after the mdat, so its growth moves no sample and the chunk offsets stay right.
        at = bytes.erase(at, at + from.size());
        bytes.insert(at, to.begin(), to.end());
        // The boxes around it grew: fix the sizes of stbl, minf, mdia, trak and moov.
        const int64_t grow = static_cast<int64_t>(to.size()) - static_cast<int64_t>(from.size());
        // The last box of each type is the audio track's, and these four enclose the replaced one.
        // The old box has 20 bytes and the new ones 22, 23 and 26, so each has to grow by 2, 3 or
        // 6.
        for (const char* container : {"stbl", "minf", "mdia", "trak"}) {
            const std::string type(container);
            auto box = std::search(bytes.rbegin(), bytes.rend(), type.rbegin(), type.rend());
            const size_t typeAt = bytes.rend() - box - 4;
            uint32_t size = (bytes[typeAt - 4] << 24) | (bytes[typeAt - 3] << 16) | (bytes[typeAt - 2] << 8) |
                            bytes[typeAt - 1];
            size += grow;
            for (int i = 0; i < 4; ++i) bytes[typeAt - 4 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
        }
        // The moov starts right after the mdat, so its size field is found without a search.
        const size_t moovAt = kPayload + kPayloadBytes;
        uint32_t moovSize =
            (bytes[moovAt] << 24) | (bytes[moovAt + 1] << 16) | (bytes[moovAt + 2] << 8) | bytes[moovAt + 3];
        moovSize += grow;
        for (int i = 0; i < 4; ++i) bytes[moovAt + i] = static_cast<uint8_t>(moovSize >> (24 - 8 * i));
        ParserPtr parser = NewParser();
        ASSERT_EQ(ParseIso(*parser, bytes), 0u);
        // Sizes 1, 2 and 3 put the samples at 170, 171 and 173; had the old size of 8 stayed in
        // use, the second would be at 178.
        ExpectFrames(*parser, 2, kPayload,
                     {{170, 1, 0, 0, 1024, kSyncFlags},
                      {171, 2, 1024, 0, 1024, kSyncFlags},
                      {173, 3, 2048, 0, 1024, kSyncFlags}},
                     48000);
    }
}

// A sparse file past 4 GiB: an mdat with a largesize, then a moov whose co64 offsets lie beyond
// 4 GiB. The file source and a complete-data feed over a read-only map of the file index it.
TEST(SampleTables, Co64OffsetsPastFourGibibytesInALargeMdat) {
    const uint64_t payload = (uint64_t(1) << 32) + 4096;
    // 16 rather than 8: a size field of 1 announces a 64-bit size after the type.
    const uint64_t payloadStart = Ftyp().Size() + 16;
    Tables video = VideoTables();
    // The video sits in the last 256 bytes of the mdat, beyond 4 GiB, and needs 170 of them. The
    // audio sits at the very start, so both ends of the large box are used.
    const uint64_t videoBase = payloadStart + payload - 256;
    video.chunks = {videoBase, videoBase + 40, videoBase + 80};
    video.co64 = true;
    Tables audio = AudioTables();
    audio.chunks = {payloadStart};
    audio.co64 = true;
    const ByteVector head = Box::File().Add(Ftyp()).Bytes();
    const ByteVector mdatHeader = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
    const ByteVector moov = TableMoov({{VideoTrack(1), video}, {AacTrack(2), audio}}).Bytes();
    TempFile file(head);
    const int fd = open(file.Path().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ByteVector largeHeader = mdatHeader;
    // The 64-bit size is big-endian and includes the 16 header bytes.
    for (int i = 7; i >= 0; --i) largeHeader.push_back(static_cast<uint8_t>((16 + payload) >> (8 * i)));
    ASSERT_EQ(write(fd, largeHeader.data(), largeHeader.size()), 16);
    // Has to come before the moov is written: it puts the end of the file exactly where the moov
    // belongs, so appending and writing at that offset mean the same place. The hole reads as
    // zeros.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(payloadStart + payload)), 0);  // sparse: no blocks written
    ASSERT_EQ(pwrite(fd, moov.data(), moov.size(), static_cast<off_t>(payloadStart + payload)),
              static_cast<ssize_t>(moov.size()));
    close(fd);
    for (bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "FeedCompleteData over a map" : "FeedFile");
        ParserPtr parser = NewParser();
        ASSERT_EQ(parser->SetInputRules(static_cast<uint32_t>(RuleSet::Iso)), 0u);
        void* map = nullptr;
        const uint64_t size = payloadStart + payload + moov.size();
        if (mapped) {
            const int in = open(file.Path().c_str(), O_RDONLY);
            map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in, 0);
            // The mapping outlives the descriptor it was made from.
            close(in);
            ASSERT_NE(map, MAP_FAILED);
            ASSERT_EQ(parser->FeedCompleteData(static_cast<const uint8_t*>(map), size), 0u);
        } else {
            ASSERT_EQ(parser->FeedFile(file.Path()), 0u);
        }
        ASSERT_EQ(parser->GetFrames(1).size(), 5u);
        EXPECT_GT(videoBase, uint64_t(1) << 32);
        EXPECT_EQ(parser->GetFrames(1)[0]->data.offset, videoBase);
        EXPECT_EQ(parser->GetFrames(1)[4]->data.offset, videoBase + 120);
        EXPECT_EQ(parser->GetFrames(2)[0]->data.offset, payloadStart);
        const auto& info = parser->GetInfo();
        EXPECT_EQ(info.header.offset, payloadStart + payload);
        EXPECT_EQ(info.header.size, moov.size());
        // The payload range covers the whole mdat box with its header, so it starts right after
        // the ftyp and is 16 bytes longer than the data.
        EXPECT_EQ(info.payload.offset, head.size());
        EXPECT_EQ(info.payload.size, payload + 16);
        // The parser goes before the map does, so nothing it may still hold from the feed points
        // at unmapped pages.
        parser.reset();
        if (map != nullptr) munmap(map, size);
    }
}

// Three tracks of three clocks whose first samples all start at 0, and a track without a clock
// (mdhd timescale 0): ties between tracks go by track ID, timeless frames last.
ByteVector ThreeClocksAndATimelessTrack() {
    Tables audio = AudioTables();
    Tables other = AudioTables();
    other.stts = {{3, 441}};
    // These samples overlap the video's and the next track's, which is harmless here: the mdat is
    // all zeros and only positions and times matter.
    other.chunks = {kPayload + 120};
    Tables timeless = AudioTables();
    timeless.chunks = {kPayload + 100};
    TrackSpec otherTrack = AacTrack(3);
    otherTrack.timescale = 44100;
    TrackSpec timelessTrack = AacTrack(4);
    timelessTrack.timescale = 0;
    Box mdat("mdat");
    mdat.Zeros(kPayloadBytes);
    return Box::File()
        .Add(Ftyp())
        .Add(mdat)
        .Add(TableMoov({{VideoTrack(1), VideoTables()},
                        {AacTrack(2), audio},
                        {otherTrack, other},
                        {timelessTrack, timeless}}))
        .Bytes();
}

struct Indexed {
    ErrorCode code;
    std::string index;
    std::vector<CapturedLine> log;
};

// One complete run under a given thread setting. The setting and the log capture are in place
// before the parser exists, and the parser is released before either of them ends.
Indexed IndexWith(const ByteVector& bytes, unsigned threads, uint64_t taskSamples) {
    TableThreadsFor scope(threads, taskSamples);
    LogCapture log;
    ParserPtr parser = NewParser();
    Indexed indexed;
    indexed.code = ParseIso(*parser, bytes);
    indexed.index = testsupport::DumpIndex(*parser);
    indexed.log = log.Lines();
    return indexed;
}

// Several threads build what the calling thread builds alone, and that what the frame-by-frame
// build of frame_t objects gives: the same frames, lists, merged order, counts, codes and log
// lines, for every table written here, each hostile one and every committed progressive file. The
// consistent ones are built from one plan, alone and on threads.
TEST(SampleTables, ThreadsBuildTheIndexOneThreadBuilds) {
    struct Input {
        std::string what;
        ByteVector bytes;
        bool onThreads;  // whole tables within the input, fragments after them or not
    };
    std::vector<Input> inputs = {
        {"moov last", ProgressiveFile(VideoTables(), AudioTables()), true},
        {"moov first", ProgressiveFile(VideoTables(), AudioTables(), true), true},
        {"three clocks and a timeless track", ThreeClocksAndATimelessTrack(), true},
        {"tables then a fragment", TablesThenFragment(), true},
        {"tables then a fragment without samples", TablesThenEmptyFragment(), true},
    };
    // Sync samples right before and after the cuts between chunks.
    for (std::vector<uint32_t> stss :
         {std::vector<uint32_t>{1, 2, 3, 4, 5}, std::vector<uint32_t>{2, 3, 5}}) {
        Tables video = VideoTables();
        video.stss = stss;
        inputs.push_back(
            {"stss " + std::to_string(stss.size()), ProgressiveFile(video, AudioTables()), true});
    }
    for (const HostileCase& c : HostileCases()) {
        Tables video = VideoTables();
        c.spoil(video);
        inputs.push_back({c.what, ProgressiveFile(video, AudioTables()), c.code == 0});
    }
    const std::filesystem::path fixtures = std::filesystem::path(VEXO_TEST_DATA_DIR) / "progressive";
    for (const auto& entry : std::filesystem::directory_iterator(fixtures)) {
        if (entry.path().extension() != ".mp4") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        ByteVector bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        inputs.push_back({entry.path().filename().string(), bytes, true});
    }
    ASSERT_GT(inputs.size(), 30u) << "fixtures missing in " << fixtures;
    for (const Input& input : inputs) {
        SCOPED_TRACE(input.what);
        // One thread runs the same plan as several.
        const uint64_t aloneBefore = vexo::mp4parser::TableBuildsAtOnce();
        const Indexed alone = IndexWith(input.bytes, 1, 0);
        EXPECT_EQ(vexo::mp4parser::TableBuildsAtOnce() - aloneBefore, input.onThreads ? 1u : 0u);
        // Held as records, it equals the frames built one by one as frame_t objects at once.
        vexo::mp4parser::SetFrameRecords(false);
        const Indexed eager = IndexWith(input.bytes, 1, 0);
        vexo::mp4parser::SetFrameRecords(true);
        EXPECT_EQ(eager.code, alone.code);
        EXPECT_EQ(eager.index, alone.index);
        EXPECT_EQ(eager.log, alone.log);
        // Tasks of a chunk each, and tasks that span stsc runs; as many threads as tasks, and fewer.
        for (uint64_t taskSamples : {1u, 3u}) {
            for (unsigned threads : {2u, 5u}) {
                SCOPED_TRACE(testing::Message() << threads << " threads, tasks of " << taskSamples);
                const uint64_t before = vexo::mp4parser::TableBuildsAtOnce();
                const Indexed shared = IndexWith(input.bytes, threads, taskSamples);
                EXPECT_EQ(shared.code, alone.code);
                EXPECT_EQ(shared.index, alone.index);
                EXPECT_EQ(shared.log, alone.log);
                EXPECT_EQ(vexo::mp4parser::TableBuildsAtOnce() - before, input.onThreads ? 1u : 0u);
            }
        }
    }
}

}  // namespace
}  // namespace parser_test
