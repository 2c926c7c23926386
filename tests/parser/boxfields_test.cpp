// A box too small for its fields is refused, "Incorrect atom size", whatever the feed: its fields
// are never taken from the box after it, and no more input is awaited for them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inputrules.h"
#include "parserfeeds.h"
#include "parsertestsupport.h"

namespace parser_test {
namespace {

using vexo::mp4parser::RuleSet;

constexpr ErrorCode kBadSize = ParserError(vexo::mp4parser::MP4_ERR_INCORRECT_ATOM_SIZE);

std::string Hex(ErrorCode code) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08x", code);
    return text;
}

// ftyp, moov (mvhd, trak with tkhd, edts, mdia with mdhd, hdlr and minf, mvex with trex), one moof
// (mfhd, traf with tfhd, tfdt and a trun of two samples) and its mdat; the box of type `type`, if
// any, is `replacement`.
ByteVector FileWith(const std::string& type, const Box& replacement) {
    auto pick = [&](const std::string& which, const Box& box) { return which == type ? replacement : box; };
    const TrackSpec track = VideoTrack(1);
    const Box stbl = Box("stbl")
                         .Add(pick("stsd", Box("stsd", 0, 0).U32(1).Add(SampleEntry(track))))
                         .Add(pick("stts", Box("stts", 0, 0).U32(0)))
                         .Add(pick("stsc", Box("stsc", 0, 0).U32(0)))
                         .Add(pick("stsz", Box("stsz", 0, 0).U32(0).U32(0)))
                         .Add(pick("stco", Box("stco", 0, 0).U32(0)));
    const Box minf = Box("minf").Add(Box("vmhd", 0, 1).Zeros(8)).Add(stbl);
    const Box mdia =
        Box("mdia").Add(pick("mdhd", Mdhd(track.timescale))).Add(pick("hdlr", Hdlr(true))).Add(minf);
    const Box edts = Box("edts").Add(pick("elst", Box("elst", 0, 0).U32(1).U32(90000).U32(0).U32(0x10000)));
    const Box trak = Box("trak").Add(pick("tkhd", Tkhd(1))).Add(edts).Add(mdia);
    const Box moov =
        Box("moov").Add(pick("mvhd", Mvhd())).Add(trak).Add(Box("mvex").Add(pick("trex", Trex(track))));
    const std::vector<SampleSpec> samples = {{0, 100, 0, 0}, {0, 101, 0, 0}};
    auto moof = [&](uint32_t dataOffset) {
        return Box("moof")
            .Add(pick("mfhd", Box("mfhd", 0, 0).U32(1)))
            .Add(Box("traf")
                     .Add(pick("tfhd", Tfhd(1)))
                     .Add(pick("tfdt", Tfdt(0)))
                     .Add(pick("trun", Trun(kTrunDataOffset | kTrunSize, dataOffset, samples))));
    };
    const uint32_t dataOffset = static_cast<uint32_t>(moof(0).Size() + 8);
    return Box::File().Add(Ftyp()).Add(moov).Add(moof(dataOffset)).Add(Box("mdat").Zeros(201)).Bytes();
}

struct ShortBoxCase {
    std::string name;
    std::string type;
    Box box;
    ErrorCode strict;  // what each rule set answers: boxes that strict rules do not read pass there
    ErrorCode iso;
};

std::vector<ShortBoxCase> ShortBoxCases() {
    return {
        {"every box whole", "", Box("free"), 0, 0},
        {"trex of version and flags only", "trex", Box("trex", 0, 0), kBadSize, kBadSize},
        {"trex without default flags", "trex", Box("trex", 0, 0).U32(1).U32(1).U32(3000).U32(0), kBadSize,
         kBadSize},
        {"mvhd without duration", "mvhd", Box("mvhd", 0, 0).U32(1).U32(2).U32(1000), kBadSize, kBadSize},
        {"mvhd of version 1 in version 0 widths", "mvhd", Box("mvhd", 1, 0).U32(1).U32(2).U32(1000).U32(0),
         kBadSize, kBadSize},
        {"tkhd without track ID", "tkhd", Box("tkhd", 0, 3).U32(1).U32(2), kBadSize, kBadSize},
        {"mdhd without duration", "mdhd", Box("mdhd", 0, 0).U32(1).U32(2).U32(90000), kBadSize, kBadSize},
        {"hdlr without handler type", "hdlr", Box("hdlr", 0, 0).U32(0), kBadSize, kBadSize},
        {"stsd without entry count", "stsd", Box("stsd", 0, 0), kBadSize, kBadSize},
        {"mfhd without sequence number", "mfhd", Box("mfhd", 0, 0), kBadSize, kBadSize},
        {"mfhd without version and flags", "mfhd", Box("mfhd"), kBadSize, kBadSize},
        {"tfhd without track ID", "tfhd", Box("tfhd", 0, 0x020000), kBadSize, kBadSize},
        {"tfhd without its default duration", "tfhd", Box("tfhd", 0, 0x020008).U32(1), kBadSize, kBadSize},
        {"tfdt of version 1 with 4 bytes", "tfdt", Box("tfdt", 1, 0).U32(0), kBadSize, kBadSize},
        {"trun without sample count", "trun", Box("trun", 0, 0x000201), kBadSize, kBadSize},
        {"trun without its records", "trun", Box("trun", 0, 0x000201).U32(2).U32(0).U32(100), kBadSize,
         kBadSize},
        // Read only where the rules index sample tables and edit lists.
        {"stts without its entry", "stts", Box("stts", 0, 0).U32(1), 0, kBadSize},
        {"stsz without sample count", "stsz", Box("stsz", 0, 0).U32(0), 0, kBadSize},
        {"stco without entry count", "stco", Box("stco", 0, 0), 0, kBadSize},
        {"elst without its entry", "elst", Box("elst", 0, 0).U32(1), 0, kBadSize},
    };
}

TEST(BoxFields, ABoxTooSmallForItsFieldsIsRefusedInEveryFeed) {
    for (const ShortBoxCase& c : ShortBoxCases()) {
        const ByteVector bytes = FileWith(c.type, c.box);
        TempFile file(bytes);
        for (RuleSet rules : {RuleSet::Strict, RuleSet::Iso}) {
            const ErrorCode expected = rules == RuleSet::Iso ? c.iso : c.strict;
            const std::string name = c.name + (rules == RuleSet::Iso ? " (iso)" : " (strict)");
            for (testsupport::FeedMode mode : testsupport::kFeedModes) {
                testsupport::ParserPtr parser = testsupport::NewParser();
                ASSERT_EQ(parser->SetInputRules(static_cast<uint32_t>(rules)), 0u);
                const ErrorCode code = testsupport::FeedWhole(*parser, mode, file.Path(), bytes, 7);
                EXPECT_EQ(Hex(code), Hex(expected)) << name << ", " << testsupport::FeedModeName(mode);
                if (expected == 0) {
                    EXPECT_EQ(parser->GetFrames(1).size(), 2u) << name;
                }
            }
            // Live: the whole file, then an update; the refusal stays for the updates after it.
            testsupport::ParserPtr live = testsupport::NewParser();
            ASSERT_EQ(live->SetInputRules(static_cast<uint32_t>(rules)), 0u);
            live->FeedDataBegin();
            ASSERT_EQ(live->FeedDataChunk(bytes.data(), bytes.size()), 0u);
            EXPECT_EQ(Hex(live->FeedDataUpdate()), Hex(expected)) << name << ", live";
            EXPECT_EQ(Hex(live->FeedDataUpdate()), Hex(expected)) << name << ", live, again";
        }
    }
}

}  // namespace
}  // namespace parser_test
