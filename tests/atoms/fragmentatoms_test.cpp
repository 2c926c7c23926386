// Fragment atoms: mfhd, tfdt, tfhd defaults and overrides, trun flag combinations and limits, traf and moof.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "atomtestsupport.h"
#include "logcapture.h"

using namespace vexo::mp4parser;
using namespace vexo_test;

namespace {

// Track 1 defaults: description index 1, duration 3000, size 500, flags 0x01010000.
TrackSpec TrackWithDefaults() {
    // The description index and duration stay as VideoTrack gives them. None of the four defaults
    // is zero, so a field taken from the trex can be told from one that was never set.
    TrackSpec track = VideoTrack(1);
    track.defaultSampleSize = 500;
    track.defaultSampleFlags = 0x01010000;
    return track;
}

// The atom header takes 8 bytes and the version and flags 4, so the sequence number lies at offset
// 12 and the atom ends at 16. The bounds record where the value sits in the input, counted from
// the start of the source.
TEST(FragmentHeader, SequenceNumberAndBounds) {
    AtomUnderTest atom(Box("mfhd", 0, 0).U32(42));
    ASSERT_EQ(atom.Read(), kOk);
    EXPECT_EQ(atom.As<AtomMFHD>().sequenceNumber, 42u);
    EXPECT_EQ(atom.As<AtomMFHD>().sequenceNumberBounds.offset, 12u);
    EXPECT_EQ(atom.As<AtomMFHD>().sequenceNumberBounds.size, 4u);

    // Too small for its fields, which the next bytes would fill: refused, however the input goes on.
    AtomUnderTest cut(Box("mfhd", 0, 0).DeclaredSize(8).U16(0));
    EXPECT_EQ(Hex(cut.Read()), Hex(kBadSize));
    // This mfhd ends after its version and flags, at byte 12. Read past that end, the sequence
    // number would be 8, the size field of the free atom behind it, so the check has to use the
    // declared size and not what the input can supply.
    AtomUnderTest followed(Box::File().Add(Box("mfhd", 0, 0)).Add(Box("free")));
    EXPECT_EQ(Hex(followed.Read()), Hex(kBadSize));
}

// Only version 1 carries an 8-byte time; version 2 is read with 4 bytes, just as version 0 is. The
// recorded width must follow the version, as the bounds cover exactly the bytes of the value.
TEST(DecodeTime, WidthPerVersion) {
    struct TfdtCase {
        uint8_t version;
        ByteVector value;
        uint64_t expected;
        uint64_t width;
    };
    // 0xF0000001 has its top bit set, so a 32-bit time widened through a signed type would come
    // out as 0xFFFFFFFFF0000001 and fail the case.
    const TfdtCase cases[] = {
        {1, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, 0x1122334455667788, 8},
        {0, {0xF0, 0x00, 0x00, 0x01}, 0xF0000001, 4},
        {2, {0x00, 0x00, 0x00, 0x09}, 9, 4},
    };
    for (const TfdtCase& c : cases) {
        const std::string name = "tfdt version " + std::to_string(c.version);
        AtomUnderTest atom(Box("tfdt", c.version, 0).Raw(c.value));
        ASSERT_EQ(Hex(atom.Read()), Hex(kOk)) << name;
        const AtomTFDT& tfdt = atom.As<AtomTFDT>();
        EXPECT_EQ(tfdt.baseMediaDecodeTime, c.expected) << name;
        EXPECT_EQ(tfdt.baseMediaDecodeTimeBounds.offset, 12u) << name;
        EXPECT_EQ(tfdt.baseMediaDecodeTimeBounds.size, c.width) << name;

        ByteVector cut = Box("tfdt", c.version, 0).Raw(c.value).Bytes();
        cut.pop_back();
        // The size field is lowered along with the bytes, for example from 20 to 19 for version 1.
        // Left as it was, the atom would merely look incomplete and give kNeedMore before its
        // fields were examined. Writing the last byte of the size alone is enough because these
        // atoms are shorter than 256 bytes.
        cut[3] = static_cast<uint8_t>(cut.size());
        AtomUnderTest shortAtom(cut);
        EXPECT_EQ(Hex(shortAtom.Read()), Hex(kBadSize)) << name << " cut short";
    }
}

struct TfhdCase {
    std::string name;
    uint32_t flags;
    std::vector<uint32_t> words;  // the optional fields as written, in file order
    // It takes the first two words when flag 0x000001 is set, high half first: the words 1 and 2
    // give 0x100000002.
    uint64_t baseDataOffset;
    std::vector<uint32_t> expected;  // description index, duration, size, flags
};

// A tfhd starts from the trex of its track and replaces just the fields whose flags are set. The
// flags 0x02003B, for instance, hold 0x01 (base data offset), 0x02 (description index), 0x08
// (duration), 0x10 (size) and 0x20 (flags), and the fields follow in that order. The bit 0x020000
// is in every case because a tfhd without it is refused.
TEST(TrackFragmentHeader, OptionalFieldsOverrideTheTrackDefaults) {
    const std::vector<uint32_t> defaults = {1, 3000, 500, 0x01010000};
    const TfhdCase cases[] = {
        {"no optional field", 0x020000, {}, 0, defaults},
        {"duration only", 0x020008, {1234}, 0, {1, 1234, 500, 0x01010000}},
        {"size and flags", 0x020030, {77, 0x02000000}, 0, {1, 3000, 77, 0x02000000}},
        {"description index", 0x020002, {5}, 0, {5, 3000, 500, 0x01010000}},
        {"every field", 0x02003B, {0x00000001, 0x00000002, 9, 8, 7, 6}, 0x100000002, {9, 8, 7, 6}},
    };
    // The movie is shared by all cases and has to outlive them: each tfhd keeps a pointer to the
    // moov and one to a trex inside it.
    MovieContext movie({TrackWithDefaults()});
    for (const TfhdCase& c : cases) {
        Box box = Box("tfhd", 0, c.flags).U32(1);
        for (uint32_t word : c.words) box.U32(word);
        AtomUnderTest atom(box);
        ASSERT_EQ(Hex(atom.Read<AtomTFHD>([&](AtomTFHD& tfhd) { tfhd.moov = movie.moov(); })), Hex(kOk))
            << c.name;
        const AtomTFHD& tfhd = atom.As<AtomTFHD>();
        EXPECT_EQ(tfhd.trackID, 1u) << c.name;
        // The pointers are compared, not the contents: the tfhd must refer to the movie's own
        // trex, which is found by the track ID.
        EXPECT_EQ(tfhd.trex, movie.moov()->mvex->trexs.at(1)) << c.name;
        EXPECT_EQ(tfhd.baseDataOffset, c.baseDataOffset) << c.name;
        EXPECT_EQ((std::vector<uint32_t>{tfhd.sampleDescriptionIndex, tfhd.defaultSampleDuration,
                                         tfhd.defaultSampleSize, tfhd.defaultSampleFlags}),
                  c.expected)
            << c.name;
    }
}

// Structural refusals log one fatal line, while a field that runs past the atom's end gives
// kBadSize and logs nothing. In the last case the flagged base data offset needs 8 bytes and finds
// 4.
TEST(TrackFragmentHeader, Refusals) {
    struct RefusalCase {
        std::string name;
        Box tfhd;
        bool withMovie;
        ErrorCode expected;
        std::string message;
    };
    const RefusalCase cases[] = {
        {"default-base-is-moof clear", Box("tfhd", 0, 0x000001).U32(1).U64(0), true, kBadStructure,
         "Fragmented MP4 must have default-base-is-moof set on TFHD"},
        {"track without trex", Box("tfhd", 0, 0x020000).U32(2), true, kBadStructure,
         "Invalid atoms structure"},
        {"no movie to look in", Box("tfhd", 0, 0x020000).U32(1), false, kBadStructure,
         "Invalid atoms structure"},
        {"track ID cut short", Box("tfhd", 0, 0x020000).DeclaredSize(8), true, kBadSize, ""},
        {"duration cut short", Box("tfhd", 0, 0x020008).U32(1).U16(0), true, kBadSize, ""},
        {"base data offset cut short", Box("tfhd", 0, 0x020001).U32(1).U32(0), true, kBadSize, ""},
    };
    MovieContext movie({TrackWithDefaults()});
    for (const RefusalCase& c : cases) {
        // A new capture for each case keeps the lines of one case out of the comparison for the
        // next.
        LogCapture log;
        AtomUnderTest atom(c.tfhd);
        // The tfhd needs its moov before it is read, since the defaults are looked up during the
        // read. A null moov is refused like an unknown track and must not be followed.
        ErrorCode err =
            atom.Read<AtomTFHD>([&](AtomTFHD& tfhd) { tfhd.moov = c.withMovie ? movie.moov() : nullptr; });
        EXPECT_EQ(Hex(err), Hex(c.expected)) << c.name;
        const std::vector<CapturedLine> expected = c.message.empty()
                                                       ? std::vector<CapturedLine>{}
                                                       : std::vector<CapturedLine>{{LOG_FATAL, c.message}};
        // The whole list is compared, so an extra line fails a case just as a missing one does.
        EXPECT_EQ(log.Lines(), expected) << c.name;
    }
}

// A movie without mvex reads well on its own, as a plain file would. The refusal comes only when a
// tfhd asks it for a trex.
TEST(TrackFragmentHeader, MovieWithoutMvexHasNoDefaults) {
    AtomUnderTest moov(Box("moov").Add(Mvhd()).Add(Trak(VideoTrack(1))));
    ASSERT_EQ(moov.Read(), kOk);
    AtomUnderTest atom(Tfhd(1));
    LogCapture log;
    ErrorCode err = atom.Read<AtomTFHD>([&](AtomTFHD& tfhd) { tfhd.moov = &moov.As<AtomMOOV>(); });
    EXPECT_EQ(Hex(err), Hex(kBadStructure));
    EXPECT_TRUE(log.Contains(LOG_FATAL, "Invalid atoms structure"));
}

// A tfhd carrying the track defaults for the trun cases.
struct TfhdContext {
    TfhdContext() : movie({TrackWithDefaults()}), tfhd(Tfhd(1)) {
        if (tfhd.Read<AtomTFHD>([&](AtomTFHD& atom) { atom.moov = movie.moov(); }) != 0) {
            // GoogleTest's ASSERT macros return from the enclosing function and can't be used in a
            // constructor, so a failed setup is reported by throwing.
            throw std::logic_error("tfhd context did not parse");
        }
    }
    AtomTFHD* get() { return &tfhd.As<AtomTFHD>(); }
    // The movie is declared ahead of the tfhd so that it is destroyed after it: the tfhd points
    // into the movie.
    MovieContext movie;
    AtomUnderTest tfhd;
};

// The fields of `written` that have no flag are not expected back; `expected` holds each sample
// after the tfhd defaults and the first-sample flags have been applied.
struct TrunCase {
    std::string name;
    uint32_t flags;
    std::vector<SampleSpec> written;
    uint32_t firstSampleFlags;
    std::vector<SampleSpec> expected;
};

bool SameSample(const trun_sample_t& actual, const SampleSpec& expected) {
    return actual.duration == expected.duration && actual.size == expected.size &&
           actual.flags == expected.flags && actual.compositionTimeOffset == expected.compositionTimeOffset;
}

TEST(TrackRun, FlagCombinations) {
    // The flag bits are 0x001 data offset, 0x004 first-sample flags, 0x100 duration, 0x200 size,
    // 0x400 flags and 0x800 composition offset. In the first case, 0x205, the durations come from
    // the tfhd, sample 0 takes 0x02000000 and sample 1 falls back to 0x01010000. The value 0x99 of
    // the second case must not show up anywhere, as its flag is clear. The offset 0xFFFFFC18 is
    // -1000 in 32 bits and has to come back with its bits unchanged.
    const TrunCase cases[] = {
        {"sizes and first-sample flags",
         0x000205,
         {{0, 10, 0, 0}, {0, 20, 0, 0}},
         0x02000000,
         {{3000, 10, 0x02000000, 0}, {3000, 20, 0x01010000, 0}}},
        {"per-sample flags, first-sample flags clear",
         0x000701,
         {{40, 10, 0x11, 0}, {50, 20, 0x22, 0}},
         0x99,
         {{40, 10, 0x11, 0}, {50, 20, 0x22, 0}}},
        {"first-sample flags win over per-sample flags",
         0x000F05,
         {{40, 10, 0x11, 6000}, {50, 20, 0x22, 0xFFFFFC18}},
         0x44,
         {{40, 10, 0x44, 6000}, {50, 20, 0x22, 0xFFFFFC18}}},
        {"sizes only", 0x000201, {{0, 7, 0, 0}}, 0, {{3000, 7, 0x01010000, 0}}},
    };
    for (const TrunCase& c : cases) {
        TfhdContext context;
        AtomUnderTest atom(Trun(c.flags, 120, c.written, c.firstSampleFlags));
        ASSERT_EQ(Hex(atom.Read<AtomTRUN>([&](AtomTRUN& trun) { trun.tfhd = context.get(); })), Hex(kOk))
            << c.name;
        const AtomTRUN& trun = atom.As<AtomTRUN>();
        EXPECT_EQ(trun.dataOffset, 120u) << c.name;
        ASSERT_EQ(trun.sampleCount, c.expected.size()) << c.name;
        // The sum is built from the expected samples, so inherited durations count too: 3000 +
        // 3000 in the first case, 40 + 50 in the second.
        uint64_t duration = 0;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_TRUE(SameSample(trun.samples[i], c.expected[i])) << c.name << ", sample " << i;
            duration += c.expected[i].duration;
        }
        EXPECT_EQ(trun.totalDuration, duration) << c.name;
    }
}

// The data-offset flag is set but the atom ends right after its count, at byte 16. Asking for the
// flagged offset would refuse a run that has nothing to locate, so the read has to stop at the end
// of the input with no sample array.
TEST(TrackRun, NoSamplesReadsNoDataOffset) {
    TfhdContext context;
    AtomUnderTest atom(Box("trun", 0, 0x000201).U32(0));
    ASSERT_EQ(atom.Read<AtomTRUN>([&](AtomTRUN& trun) { trun.tfhd = context.get(); }), kOk);
    EXPECT_EQ(atom.As<AtomTRUN>().samples, nullptr);
    EXPECT_EQ(atom.Source().GetCursor(), atom.Source().GetSize());
}

// Where a run may leave out its data offset (iso), the next one follows the data of the run before
// it, also of one without samples: that run's data offset is read. Strict runs each carry their own.
TEST(TrackRun, NoSamplesReadsTheDataOffsetWhereRunsMayOmitIt) {
    struct Case {
        std::string name;
        const InputRules* rules;
        Box trun;
        ErrorCode expected;
        uint32_t dataOffset;
    };
    // Under strict rules the 1820 is present but left unread, so the offset stays 0. Under iso
    // rules the flag decides: set, the offset is read even for an empty run, and its absence is a
    // size error; clear, nothing is expected.
    const Case cases[] = {
        {"strict", &kStrictRules, Box("trun", 0, 0x000201).U32(0).U32(1820), kOk, 0},
        {"iso", &kIsoRules, Box("trun", 0, 0x000201).U32(0).U32(1820), kOk, 1820},
        {"iso, first-sample flags too", &kIsoRules, Box("trun", 0, 0x000205).U32(0).U32(1820).U32(7), kOk,
         1820},
        {"iso, no data-offset flag", &kIsoRules, Box("trun", 0, 0x000200).U32(0), kOk, 0},
        {"iso, the flagged offset left out", &kIsoRules, Box("trun", 0, 0x000201).U32(0), kBadSize, 0},
    };
    for (const Case& c : cases) {
        TfhdContext context;
        AtomUnderTest atom(c.trun);
        const ErrorCode err = atom.Read<AtomTRUN>([&](AtomTRUN& trun) {
            trun.tfhd = context.get();
            // The rules have to be in place before Read, which is where the choice between reading
            // and leaving the offset is made.
            trun.rules = c.rules;
        });
        EXPECT_EQ(Hex(err), Hex(c.expected)) << c.name;
        // This holds for the refused case as well: a failed read leaves the offset at 0.
        EXPECT_EQ(atom.As<AtomTRUN>().dataOffset, c.dataOffset) << c.name;
        EXPECT_EQ(atom.As<AtomTRUN>().samples, nullptr) << c.name;
    }
}

struct TrunRefusalCase {
    std::string name;
    Box trun;
    ErrorCode expected;
    std::string message;
    // It stands last with a default so that the cases which do have a tfhd can leave it out of
    // their braces.
    bool withTfhd = true;
};

std::vector<TrunRefusalCase> TrunRefusalCases() {
    const std::vector<SampleSpec> two = {{0, 10, 0, 0}, {0, 20, 0, 0}};
    ByteVector cutRecord = Trun(0x000301, 0, two).Bytes();
    cutRecord.resize(cutRecord.size() - 1);
    // With the size lowered to match, the atom is complete as far as its header tells and the
    // fault lies in its last record alone. The expected result is then kBadSize and not a request
    // for more data.
    cutRecord[3] = static_cast<uint8_t>(cutRecord.size());
    // The sample limit is 8388608, or 2^23. One more is refused by the count alone, with a log
    // line. Exactly the limit passes that check but would need 8388608 * 4 bytes of sizes where 4
    // are present, so the size check refuses it. In the last case 24 declared bytes hold 20 bytes
    // of header and leading fields and one of the two 4-byte records.
    return {
        {"no data-offset flag", Box("trun", 0, 0x000200).U32(1).U32(5), kBadStructure,
         "Fragmented MP4 must have data-offset-present set on TRUN"},
        {"no sample-size flag", Box("trun", 0, 0x000001).U32(1).U32(0), kBadStructure,
         "Fragmented MP4 must have sample-size-present set on TRUN"},
        {"version 1", Trun(0x000201, 0, two, 0, 1), kTrunVersion, ""},
        {"before its tfhd", Trun(0x000201, 0, two), kMissing, "", false},
        {"sample count cut short", Box("trun", 0, 0x000201).DeclaredSize(8).U16(0), kBadSize, ""},
        {"8388609 samples", Box("trun", 0, 0x000201).U32(8388609), kTooMany, "Too many samples in one TRUN"},
        {"8388608 samples in a tiny input", Box("trun", 0, 0x000201).U32(8388608).U32(0).U32(1), kBadSize,
         ""},
        {"4 billion samples", Box("trun", 0, 0x000201).U32(0xFFFFFFFF), kTooMany,
         "Too many samples in one TRUN"},
        {"last record cut short", Box::File().Raw(cutRecord), kBadSize, ""},
        {"first-sample flags missing", Box("trun", 0, 0x000205).U32(1).U32(0), kBadSize, ""},
        // The records exist in the input but lie after the trun's declared end.
        {"records past the trun's end", Trun(0x000201, 0, two).DeclaredSize(24), kBadSize, ""},
    };
}

// The count comes from the input, so it must be checked against both the limit and the bytes the
// atom declares before memory is taken for the samples. That is why `samples` has to be null after
// each refusal, including the one for a record that lacks just its last byte.
TEST(TrackRun, Refusals) {
    for (const TrunRefusalCase& c : TrunRefusalCases()) {
        TfhdContext context;
        LogCapture log;
        AtomUnderTest atom(c.trun);
        ErrorCode err =
            atom.Read<AtomTRUN>([&](AtomTRUN& trun) { trun.tfhd = c.withTfhd ? context.get() : nullptr; });
        EXPECT_EQ(Hex(err), Hex(c.expected)) << c.name;
        EXPECT_EQ(atom.As<AtomTRUN>().samples, nullptr) << c.name << ": nothing allocated";
        const std::vector<CapturedLine> expected = c.message.empty()
                                                       ? std::vector<CapturedLine>{}
                                                       : std::vector<CapturedLine>{{LOG_FATAL, c.message}};
        EXPECT_EQ(log.Lines(), expected) << c.name;
    }
}

// The largest accepted run reads 33554432 bytes of sizes. Its total duration is 3000 * 8388608 =
// 25165824000, which doesn't fit in 32 bits, so the sum must be kept in 64.
TEST(TrackRun, ExactlyTheLimitIsRead) {
    TfhdContext context;
    Box trun = Box("trun", 0, 0x000201).U32(kMaxTrunSamples).U32(8).Zeros(size_t{kMaxTrunSamples} * 4);
    AtomUnderTest atom(trun);
    ASSERT_EQ(atom.Read<AtomTRUN>([&](AtomTRUN& t) { t.tfhd = context.get(); }), kOk);
    EXPECT_EQ(atom.As<AtomTRUN>().sampleCount, kMaxTrunSamples);
    EXPECT_EQ(atom.As<AtomTRUN>().totalDuration, uint64_t{3000} * kMaxTrunSamples);
}

// Also used for whole fragments, where `traf` holds a moof.
struct TrafCase {
    std::string name;
    Box traf;
    ErrorCode expected;
};

TEST(TrackFragment, MandatoryChildrenAndLastRun) {
    const std::vector<SampleSpec> one = {{0, 10, 0, 0}};
    const std::vector<SampleSpec> two = {{0, 10, 0, 0}, {0, 20, 0, 0}};
    // A traf needs a tfhd, a tfdt and at least one trun. The tfhd has to come before the trun,
    // whose samples take their defaults from it; in the opposite order the result is the same as
    // for a missing tfhd.
    const TrafCase cases[] = {
        {"complete", Box("traf").Add(Tfhd(1)).Add(Tfdt(0)).Add(Trun(0x201, 0, one)), kOk},
        {"trun before tfhd", Box("traf").Add(Trun(0x201, 0, one)).Add(Tfhd(1)).Add(Tfdt(0)), kMissing},
        {"no tfdt", Box("traf").Add(Tfhd(1)).Add(Trun(0x201, 0, one)), kMissing},
        {"no trun", Box("traf").Add(Tfhd(1)).Add(Tfdt(0)), kMissing},
        {"no tfhd", Box("traf").Add(Tfdt(0)), kMissing},
        {"two truns",
         Box("traf").Add(Tfhd(1)).Add(Tfdt(0)).Add(Trun(0x201, 0, one)).Add(Trun(0x201, 64, two)), kOk},
    };
    MovieContext movie({TrackWithDefaults()});
    for (const TrafCase& c : cases) {
        AtomUnderTest atom(c.traf);
        ErrorCode err = atom.Read<AtomTRAF>([&](AtomTRAF& traf) { traf.moov = movie.moov(); });
        EXPECT_EQ(Hex(err), Hex(c.expected)) << c.name;
        if (err != kOk) continue;
        const AtomTRAF& traf = atom.As<AtomTRAF>();
        EXPECT_EQ(traf.trex, movie.moov()->mvex->trexs.at(1)) << c.name;
        // The traf hands its own tfhd to each run before reading it; the cases above that read a
        // trun alone do this by hand.
        EXPECT_EQ(traf.trun->tfhd, traf.tfhd) << c.name;
        EXPECT_EQ(traf.trun, traf.children.back()) << c.name << ": the last trun is kept";
        // In both accepted cases the tfhd and the tfdt are the first two children, so the runs
        // start at index 2: four children mean two runs.
        ASSERT_EQ(traf.truns.size(), traf.children.size() - 2) << c.name << ": every trun is kept";
        for (size_t i = 0; i < traf.truns.size(); ++i)
            EXPECT_EQ(traf.truns[i], traf.children[i + 2]) << c.name;
    }
}

TEST(Fragment, MandatoryChildrenAndTrackKeys) {
    auto traf = [](uint32_t trackID) {
        return Box("traf").Add(Tfhd(trackID)).Add(Tfdt(0)).Add(Trun(0x201, 0, {{0, 10, 0, 0}}));
    };
    const Box mfhd = Box("mfhd", 0, 0).U32(3);
    const TrafCase cases[] = {
        {"two tracks", Box("moof").Add(mfhd).Add(traf(2)).Add(traf(1)), kOk},
        {"no mfhd", Box("moof").Add(traf(1)), kMissing},
        {"no traf", Box("moof").Add(mfhd), kMissing},
        {"one track twice", Box("moof").Add(mfhd).Add(traf(1)).Add(traf(1)), kBadTrackID},
    };
    // Both tracks need a trex here, or the tfhd of track 2 would be refused before the track keys
    // come into play.
    MovieContext movie({TrackWithDefaults(), AudioTrack(2)});
    for (const TrafCase& c : cases) {
        LogCapture log;
        AtomUnderTest atom(c.traf);
        ErrorCode err = atom.Read<AtomMOOF>([&](AtomMOOF& moof) { moof.moov = movie.moov(); });
        EXPECT_EQ(Hex(err), Hex(c.expected)) << c.name;
        // Comparing the two conditions checks both directions: the line appears for the repeated
        // track and for no other case.
        EXPECT_EQ(log.Contains(LOG_FATAL, "Duplicated track id"), c.expected == kBadTrackID) << c.name;
        if (err != kOk) continue;
        const AtomMOOF& moof = atom.As<AtomMOOF>();
        EXPECT_EQ(moof.mfhd->sequenceNumber, 3u);
        ASSERT_EQ(moof.trafs.size(), 2u);
        // The file gives track 2 first, yet the walk begins with track 1.
        EXPECT_EQ(moof.trafs.begin()->second->tfhd->trackID, 1u);
    }
}

// The trafs of a moof stay keyed by track ID in ascending order whatever order the file gives,
// as the index and the info walk them; a repeated ID is refused and leaves the map as it was.
TEST(Fragment, TrafsAscendByTrackWhateverTheFileOrder) {
    // Together the orders insert at the end, at the front and in the middle of what is already
    // there: 1, 3, 2 puts the last key between two others, and 3, 2, 1 puts each new key first.
    const std::vector<std::vector<uint32_t>> orders = {{1, 2, 3}, {3, 2, 1}, {2, 3, 1}, {1, 3, 2}, {5}};
    for (const std::vector<uint32_t>& order : orders) {
        std::string name;
        for (uint32_t id : order) name += std::to_string(id);
        // Declared ahead of the map that points at them, so that they outlive it.
        AtomTRAF trafs[3];
        TrackMap<AtomTRAF> byTrack;
        for (size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(InsertByTrackID(byTrack, order[i], &trafs[i]), kOk) << name;
        }
        LogCapture log;
        // For orders of more than one track, the repeated ID comes with a different atom from the
        // one stored under it. After 1, 2, 3 the key 3 holds &trafs[2] and is offered &trafs[0],
        // so an overwrite would show in the lookups below.
        EXPECT_EQ(Hex(InsertByTrackID(byTrack, order.back(), &trafs[0])), Hex(kBadTrackID)) << name;
        EXPECT_TRUE(log.Contains(LOG_FATAL, "Duplicated track id")) << name;
        ASSERT_EQ(byTrack.size(), order.size()) << name;
        std::vector<uint32_t> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        size_t at = 0;
        for (const auto& entry : byTrack) {
            EXPECT_EQ(entry.first, sorted[at++]) << name;
        }
        for (size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(byTrack.at(order[i]), &trafs[i]) << name;
            EXPECT_EQ(byTrack.find(order[i])->second, &trafs[i]) << name;
            EXPECT_EQ(byTrack.count(order[i]), 1u) << name;
        }
        // No order contains 4 or 0. The absent 4 lies past the last key of 1, 2, 3 but before the
        // only key of the order with 5, so a search has to compare the key it lands on and not
        // just its position.
        EXPECT_EQ(byTrack.count(4), 0u) << name;
        EXPECT_TRUE(byTrack.find(0) == byTrack.end()) << name;
        EXPECT_THROW(byTrack.at(4), std::out_of_range) << name;
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A fragment read while a root's arena is in use asks the heap for nothing: its atoms, their
// children, its track keys and the runs' sample records all lie in the arena.
TEST(Fragment, ReadInAnArenaAsksTheHeapForNothing) {
    // Two samples per run, so that the record arrays take part in the measurement too.
    auto traf = [](uint32_t trackID) {
        return Box("traf")
            .Add(Tfhd(trackID))
            .Add(Tfdt(0))
            .Add(Trun(0x201, 0, {{0, 10, 0, 0}, {0, 20, 0, 0}}));
    };
    MovieContext movie({TrackWithDefaults(), AudioTrack(2), AudioTrack(3)});
    AtomArena arena;  // outlives the atoms carved from it
    // Made before the scope opens: the input bytes and the source over them are not part of what
    // is measured.
    AtomUnderTest atom(Box("moof").Add(Box("mfhd", 0, 0).U32(3)).Add(traf(2)).Add(traf(1)).Add(traf(3)));
    AtomArenaScope scope(&arena);
    // An arena takes its blocks from the heap. Without this call the first block would be
    // allocated during the read and counted against it. The piece is not freed by itself; its
    // memory goes with the arena.
    AllocateAtomMemory(1);  // the arena's first block
    const size_t before = mallinfo2().uordblks;
    ASSERT_EQ(atom.Read<AtomMOOF>([&](AtomMOOF& moof) { moof.moov = movie.moov(); }), kOk);
    EXPECT_EQ(mallinfo2().uordblks, before);
    const AtomMOOF& moof = atom.As<AtomMOOF>();
    ASSERT_EQ(moof.trafs.size(), 3u);
    // The file order is kept beside the sorted map: track 2 comes first here, while walking
    // `trafs` would begin with track 1.
    EXPECT_EQ(moof.trafsInFileOrder.front()->tfhd->trackID, 2u);
    EXPECT_EQ(moof.children.size(), 4u);
    EXPECT_EQ(moof.trafs.at(3)->trun->samples[1].size, 20u);
}
#endif

}  // namespace
