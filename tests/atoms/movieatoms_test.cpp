// Movie and track headers: layouts, field positions, mandatory children, track keys.
#include <gtest/gtest.h>

#include "atomtestsupport.h"
#include "logcapture.h"

using namespace vexo::mp4parser;
using namespace vexo_test;

namespace {

// Offset and size are checked apart, so a failure shows which of them is off, and `what` names the
// field. Both are EXPECT checks: a wrong field doesn't keep the caller from checking the next one.
void ExpectBounds(const bounds_t& actual, uint64_t offset, uint64_t size, const std::string& what) {
    EXPECT_EQ(actual.offset, offset) << what;
    EXPECT_EQ(actual.size, size) << what;
}

// mvhd and mdhd share the timing layout; version 1 is wide, every other version narrow.
TEST(TimingHeaders, LayoutPerVersion) {
    struct TimingCase {
        const char* type;
        uint8_t version;
    };
    // The mdhd with version 2 is there for the "every other version" half of the rule: it must
    // come out with the narrow fields of version 0.
    for (const TimingCase c : {TimingCase{"mvhd", 0}, {"mvhd", 1}, {"mdhd", 0}, {"mdhd", 1}, {"mdhd", 2}}) {
        const std::string name = std::string(c.type) + " version " + std::to_string(c.version);
        const bool wide = c.version == 1;
        const uint64_t w = wide ? 8 : 4;
        Box box(c.type, c.version, 0);
        // Each field gets its own digits, and in the wide form each half does too, so a swapped
        // field, a value cut to 32 bits or swapped halves can't pass as correct.
        wide ? box.U64(0x1111111122222222) : box.U32(0x11111111);
        wide ? box.U64(0x3333333344444444) : box.U32(0x33333333);
        box.U32(90000);
        wide ? box.U64(0x5555555566666666) : box.U32(0x55555555);
        // The four zero bytes lie behind the last field that is read. They show that a body longer
        // than the timing fields is accepted.
        AtomUnderTest atom(box.Zeros(4));
        ASSERT_EQ(Hex(atom.Read()), Hex(kOk)) << name;
        // The second letter of the type tells the two apart: 'v' in mvhd, 'd' in mdhd.
        const cmtd_t& cmtd = c.type[1] == 'v' ? atom.As<AtomMVHD>().cmtd : atom.As<AtomMDHD>().cmtd;
        EXPECT_EQ(cmtd.creation, wide ? 0x1111111122222222u : 0x11111111u) << name;
        EXPECT_EQ(cmtd.modification, wide ? 0x3333333344444444u : 0x33333333u) << name;
        EXPECT_EQ(cmtd.timescale, 90000u) << name;
        EXPECT_EQ(cmtd.duration, wide ? 0x5555555566666666u : 0x55555555u) << name;
        // Offsets count from the start of the atom: 8 bytes of box header, then 4 of version and
        // flags. Narrow fields therefore stand at 12, 16, 20 and 24, wide ones at 12, 20, 28 and
        // 32; the timescale takes 4 bytes in both.
        ExpectBounds(cmtd.bounds.creation, 8 + 4, w, name + " creation");
        ExpectBounds(cmtd.bounds.modification, 8 + 4 + w, w, name + " modification");
        ExpectBounds(cmtd.bounds.timescale, 8 + 4 + 2 * w, 4, name + " timescale");
        ExpectBounds(cmtd.bounds.duration, 8 + 8 + 2 * w, w, name + " duration");
    }
}

TEST(TrackHeader, LayoutPerVersion) {
    // Version 0 body of exactly 16 bytes: up to the track ID, nothing after.
    AtomUnderTest narrow(Box("tkhd", 0, 3).U32(1).U32(2).U32(7));
    ASSERT_EQ(Hex(narrow.Read()), Hex(kOk));
    const AtomTKHD& v0 = narrow.As<AtomTKHD>();
    EXPECT_EQ(v0.trackID, 7u);
    ExpectBounds(v0.cmtdBounds.creation, 12, 4, "v0 creation");
    ExpectBounds(v0.cmtdBounds.modification, 16, 4, "v0 modification");
    // A track header has no timescale of its own, so these bounds stay at zero while the others
    // are filled.
    ExpectBounds(v0.cmtdBounds.timescale, 0, 0, "v0 timescale");
    // The position follows from the layout and not from bytes read: 12 + 4 + 4 for the two times,
    // 4 for the track ID and 4 reserved give 28, although this atom ends at 24.
    ExpectBounds(v0.cmtdBounds.duration, 28, 4, "v0 duration (past the atom's end)");

    // With 8-byte times the track ID moves to 28 and the reserved word to 32, which puts the
    // duration at 36. Here the atom does hold it.
    AtomUnderTest wide(Box("tkhd", 1, 3).U64(1).U64(2).U32(9).U32(0).U64(3));
    ASSERT_EQ(Hex(wide.Read()), Hex(kOk));
    const AtomTKHD& v1 = wide.As<AtomTKHD>();
    EXPECT_EQ(v1.trackID, 9u);
    ExpectBounds(v1.cmtdBounds.creation, 12, 8, "v1 creation");
    ExpectBounds(v1.cmtdBounds.modification, 20, 8, "v1 modification");
    ExpectBounds(v1.cmtdBounds.duration, 36, 8, "v1 duration");
}

TEST(MovieHeaders, TrexAndHdlrFields) {
    AtomUnderTest trex(Box("trex", 0, 0).U32(3).U32(4).U32(5).U32(6).U32(7));
    ASSERT_EQ(trex.Read(), kOk);
    const AtomTREX& t = trex.As<AtomTREX>();
    // Five different values compared as one list, so two fields read in the wrong order fail the
    // test.
    EXPECT_EQ((std::vector<uint32_t>{t.trackID, t.defaultSampleDescriptionIndex, t.defaultSampleDuration,
                                     t.defaultSampleSize, t.defaultSampleFlags}),
              (std::vector<uint32_t>{3, 4, 5, 6, 7}));

    AtomUnderTest hdlr(Hdlr(false));
    ASSERT_EQ(hdlr.Read(), kOk);
    EXPECT_EQ(hdlr.As<AtomHDLR>().preDefined, 0u);
    EXPECT_EQ(hdlr.As<AtomHDLR>().handlerType, FourCC("soun"));
}

// Each header needs a fixed number of bytes after its version and flags, inside the atom: one fewer,
// or a body left outside by a declared size of 8, is an atom too small for its fields, although the
// box that follows would fill them.
TEST(MovieHeaders, ShortBodies) {
    struct ShortCase {
        const char* type;
        uint8_t version;
        size_t needed;
    };
    // `needed` is the sum of the fields that must be there: 8 + 8 + 4 + 8 = 28 for wide timing and
    // 4 * 4 = 16 for narrow. For tkhd it ends with the track ID (8 + 8 + 4 = 20, or 12), so a
    // missing duration is no error. Version 3 of mdhd again counts as narrow.
    const ShortCase cases[] = {{"mvhd", 1, 28}, {"mvhd", 0, 16}, {"mdhd", 1, 28}, {"mdhd", 3, 16},
                               {"tkhd", 1, 20}, {"tkhd", 0, 12}, {"trex", 0, 20}, {"hdlr", 0, 8}};
    for (const ShortCase& c : cases) {
        // Both sides of the limit: one byte short must fail, the exact count must pass.
        for (size_t available : {c.needed - 1, c.needed}) {
            const std::string name = std::string(c.type) + " v" + std::to_string(c.version) + " with " +
                                     std::to_string(available) + " bytes";
            AtomUnderTest atom(
                Box::File().Add(Box(c.type, c.version, 0).Zeros(available)).Add(Box("free").Zeros(32)));
            EXPECT_EQ(Hex(atom.Read()), Hex(available < c.needed ? kBadSize : kOk)) << name;
            // The declared size covers the box header alone, so even the run with all the needed
            // bytes present has to fail.
            AtomUnderTest outside(Box(c.type, c.version, 0).DeclaredSize(8).Zeros(available));
            EXPECT_EQ(Hex(outside.Read()), Hex(kBadSize)) << name << ", declared without a body";
        }
    }
}

struct MovieCase {
    std::string name;
    Box moov;
    ErrorCode expected;
};

// Takes both children ready-made, so that a case can pass an mdia that lacks one of its own
// children.
Box TrakWith(const Box& tkhd, const Box& mdia) {
    return Box("trak").Add(tkhd).Add(mdia);
}

std::vector<MovieCase> MovieCases() {
    const TrackSpec track = VideoTrack(1);
    const Box minf = Minf(track);
    const Box mdhd = Mdhd(90000);
    // Two of the cases, the one without minf and the one without stbl, leave out hdlr as well. The
    // "mdia without hdlr" case returns kOk, which shows that hdlr isn't what they fail on. Track
    // IDs must be unique among the traks and, separately, among the trex atoms: one trak and one
    // trex with the same ID belong together.
    return {
        {"complete", Moov({track}), kOk},
        {"no mvhd", Box("moov").Add(Trak(track)), kMissing},
        {"no trak", Box("moov").Add(Mvhd()), kMissing},
        {"trak without mdia", Box("moov").Add(Mvhd()).Add(Box("trak").Add(Tkhd(1))), kMissing},
        {"trak without tkhd", Box("moov").Add(Mvhd()).Add(Box("trak").Add(Mdia(track))), kMissing},
        {"mdia without mdhd",
         Box("moov").Add(Mvhd()).Add(TrakWith(Tkhd(1), Box("mdia").Add(Hdlr(true)).Add(minf))), kMissing},
        {"mdia without minf", Box("moov").Add(Mvhd()).Add(TrakWith(Tkhd(1), Box("mdia").Add(mdhd))),
         kMissing},
        {"minf without stbl",
         Box("moov").Add(Mvhd()).Add(
             TrakWith(Tkhd(1), Box("mdia").Add(mdhd).Add(Box("minf").Add(Box("dinf"))))),
         kMissing},
        {"mdia without hdlr", Box("moov").Add(Mvhd()).Add(TrakWith(Tkhd(1), Box("mdia").Add(mdhd).Add(minf))),
         kOk},
        {"two traks with one ID", Box("moov").Add(Mvhd()).Add(Trak(track)).Add(Trak(track)), kBadTrackID},
        {"two trex with one ID",
         Box("moov").Add(Mvhd()).Add(Trak(track)).Add(Box("mvex").Add(Trex(track)).Add(Trex(track))),
         kBadTrackID},
        {"mvex with only an unknown atom",
         Box("moov").Add(Mvhd()).Add(Trak(track)).Add(Box("mvex").Add(Box("zzzz"))), kOk},
    };
}

TEST(Movie, MandatoryChildrenAndTrackIDs) {
    for (const MovieCase& c : MovieCases()) {
        LogCapture log;
        AtomUnderTest atom(c.moov);
        EXPECT_EQ(Hex(atom.Read()), Hex(c.expected)) << c.name;
        // Compares two truth values, so the message must appear for a duplicate ID and must be
        // absent in every other case.
        EXPECT_EQ(log.Contains(LOG_FATAL, "Duplicated track id"), c.expected == kBadTrackID) << c.name;
    }
}

// The file holds track 2 before track 1, so an order taken from the file would fail here.
TEST(Movie, TracksAreKeyedInAscendingID) {
    Box moov = Box("moov").Add(Mvhd()).Add(Trak(VideoTrack(2))).Add(Trak(AudioTrack(1)));
    AtomUnderTest atom(moov);
    ASSERT_EQ(atom.Read(), kOk);
    const AtomMOOV& m = atom.As<AtomMOOV>();
    ASSERT_EQ(m.traks.size(), 2u);
    EXPECT_EQ(m.traks.begin()->first, 1u);
    EXPECT_EQ(m.traks.begin()->second->tkhd->trackID, 1u);
    EXPECT_EQ(m.traks.rbegin()->second->tkhd->trackID, 2u);
    // The values reached through each key belong to that track's own spec, so a key paired with
    // the wrong trak shows up.
    EXPECT_EQ(m.traks.at(1)->mdia->mdhd->cmtd.timescale, 48000u);
    EXPECT_EQ(m.traks.at(2)->mdia->minf->stbl->stsd->entry->configLength, VideoTrack(2).codecConfig.size());
}

TEST(Movie, UserDataIsReportedOnce) {
    Box moov =
        Box("moov").Add(Mvhd()).Add(Box("udta").Zeros(6)).Add(Trak(VideoTrack(1))).Add(Box("iods").Zeros(4));
    LogCapture log;
    AtomUnderTest atom(moov);
    ASSERT_EQ(atom.Read(), kOk);
    // One line each for udta and iods. The count is asserted first because the checks below index
    // into the messages.
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_NE(log.Messages()[0].find("udta["), std::string::npos);
    EXPECT_NE(log.Messages()[0].find(" (0x75647461) encountered on moov["), std::string::npos);
    EXPECT_NE(log.Messages()[1].find(" (0x696f6473) encountered on moov["), std::string::npos);
}

TEST(Movie, LaterSingleChildReplacesTheEarlier) {
    Box moov = Box("moov").Add(Mvhd(0, 1000)).Add(Trak(VideoTrack(1))).Add(Mvhd(1, 600));
    AtomUnderTest atom(moov);
    ASSERT_EQ(atom.Read(), kOk);
    const AtomMOOV& m = atom.As<AtomMOOV>();
    EXPECT_EQ(m.mvhd->cmtd.timescale, 600u);
    // Both mvhd atoms stay among the children, with the trak between them; only the `mvhd` pointer
    // moves on to the later one.
    EXPECT_EQ(m.children.size(), 3u);
}

}  // namespace
