// Atom headers, the factory, the child loop, reports of unknown and unexpected children, dumps.
#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

#include "atomtestsupport.h"
#include "common/stringutils.h"
#include "logcapture.h"

using namespace vexo::mp4parser;
using namespace vexo_test;

namespace {

struct HeaderCase {
    std::string name;
    ByteVector bytes;
    ErrorCode expected;
    uint64_t size;       // checked on success
    uint64_t dataStart;  // checked on success
};

// The size field still declares the full length, so the result stands for an input that has not
// yet arrived whole.
ByteVector Truncated(const Box& box, size_t dropped) {
    ByteVector bytes = box.Bytes();
    bytes.resize(bytes.size() - dropped);
    return bytes;
}

std::vector<HeaderCase> HeaderCases() {
    // A size too small for its own header can't be cured by more input and gives kBadSize; a size
    // beyond the input may be, and gives kNeedMore. Size 0, which the format defines as reaching
    // to the end of the file, is refused. The valid largesize case has 8 bytes of header, 8 of
    // largesize and 8 of body: size 24, with data from 16.
    std::vector<HeaderCase> cases = {
        {"size 0", Box("free").Zeros(8).DeclaredSize(0).Bytes(), kBadSize, 0, 0},
        {"largesize 0", Box("free").LargeSize(0).Zeros(8).Bytes(), kBadSize, 0, 0},
        {"valid largesize", Box("free").LargeSize().Zeros(8).Bytes(), kOk, 24, 16},
        {"compact size", Box("free").Zeros(3).Bytes(), kOk, 11, 8},
        {"fewer than 8 bytes", ByteVector{0, 0, 0, 8, 'f', 'r', 'e'}, kNeedMore, 0, 0},
        {"largesize cut short", ByteVector{0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0}, kNeedMore, 0, 0},
        {"last byte missing", Truncated(Box("free").Zeros(4), 1), kNeedMore, 0, 0},
        {"largesize 2^64-1", Box("free").LargeSize(UINT64_MAX).Zeros(8).Bytes(), kNeedMore, 0, 0},
        {"size 2^32-1", Box("free").DeclaredSize(UINT32_MAX).Zeros(8).Bytes(), kNeedMore, 0, 0},
    };
    // The loop starts at 2 because size 1 announces a largesize and size 0 is in the table above;
    // 8 is the first size that holds a compact header.
    for (uint32_t size = 2; size < 8; ++size) {
        cases.push_back({"size " + std::to_string(size), Box("free").Zeros(8).DeclaredSize(size).Bytes(),
                         kBadSize, 0, 0});
    }
    // A header with a largesize takes 16 bytes itself, so 15 is the greatest size that can't be
    // right.
    for (uint64_t size = 1; size < 16; ++size) {
        cases.push_back({"largesize " + std::to_string(size), Box("free").LargeSize(size).Zeros(8).Bytes(),
                         kBadSize, 0, 0});
    }
    return cases;
}

TEST(AtomHeader, SizesAndLargesizes) {
    for (const HeaderCase& c : HeaderCases()) {
        AtomUnderTest atom(c.bytes);
        EXPECT_EQ(Hex(atom.Create()), Hex(c.expected)) << c.name;
        if (c.expected != kOk) {
            EXPECT_EQ(atom.Get(), nullptr) << c.name;
            continue;
        }
        ASSERT_NE(atom.Get(), nullptr) << c.name;
        EXPECT_EQ(atom.Get()->size, c.size) << c.name;
        EXPECT_EQ(atom.Get()->dataStart, c.dataStart) << c.name;
        EXPECT_EQ(atom.Get()->type, FourCC("free")) << c.name;
        // Creating an atom consumes its header only, and the cursor is left at the first byte of
        // the body for Read to continue from.
        EXPECT_EQ(atom.Source().GetCursor(), c.dataStart) << c.name;
    }
}

TEST(AtomFactory, BuildsTheClassOfEachType) {
    struct FactoryCase {
        const char* type;
        // A reference, because std::type_info can't be copied; the objects that typeid names last
        // until the program ends.
        const std::type_info& expected;
    };
    // These are the classes under the default rules. The sample tables and edts are recognised but
    // built as plain BaseAtom, so they are neither parsed further nor reported.
    const FactoryCase cases[] = {
        {"moov", typeid(AtomMOOV)},        {"mvhd", typeid(AtomMVHD)}, {"mvex", typeid(AtomMVEX)},
        {"trex", typeid(AtomTREX)},        {"trak", typeid(AtomTRAK)}, {"tkhd", typeid(AtomTKHD)},
        {"mdia", typeid(AtomMDIA)},        {"mdhd", typeid(AtomMDHD)}, {"hdlr", typeid(AtomHDLR)},
        {"minf", typeid(AtomMINF)},        {"stbl", typeid(AtomSTBL)}, {"stsd", typeid(AtomSTSD)},
        {"avc1", typeid(AtomSampleEntry)}, {"avcC", typeid(AtomAVCC)}, {"mp4a", typeid(AtomSampleEntry)},
        {"esds", typeid(AtomESDS)},        {"moof", typeid(AtomMOOF)}, {"mfhd", typeid(AtomMFHD)},
        {"traf", typeid(AtomTRAF)},        {"tfhd", typeid(AtomTFHD)}, {"tfdt", typeid(AtomTFDT)},
        {"trun", typeid(AtomTRUN)},        {"mdat", typeid(AtomMDAT)}, {"ftyp", typeid(BaseAtom)},
        {"iods", typeid(BaseAtom)},        {"udta", typeid(BaseAtom)}, {"edts", typeid(BaseAtom)},
        {"dinf", typeid(BaseAtom)},        {"vmhd", typeid(BaseAtom)}, {"smhd", typeid(BaseAtom)},
        {"stts", typeid(BaseAtom)},        {"stsc", typeid(BaseAtom)}, {"stsz", typeid(BaseAtom)},
        {"stco", typeid(BaseAtom)},
    };
    LogCapture log;
    for (const FactoryCase& c : cases) {
        // A bare header is enough even for types with mandatory fields, because those are checked
        // by Read and not by the factory.
        ByteVector bytes = {
            0, 0, 0, 8, uint8_t(c.type[0]), uint8_t(c.type[1]), uint8_t(c.type[2]), uint8_t(c.type[3])};
        AtomUnderTest atom(bytes);
        ASSERT_EQ(atom.Create(), kOk) << c.type;
        // One side is a std::string so that characters are compared and not pointers, and a
        // failure prints both class names.
        EXPECT_EQ(typeid(*atom.Get()).name(), std::string(c.expected.name())) << c.type;
    }
    EXPECT_TRUE(log.Lines().empty()) << "recognised types are not unknown";
}

TEST(AtomFactory, UnknownTypeIsLoggedAndHeaderOnly) {
    LogCapture log;
    AtomUnderTest atom(Box("abcd").Zeros(4));
    // An unknown type is not an error: a plain atom carries its size and position, which is what a
    // parent needs to step over it.
    ASSERT_EQ(atom.Create(), kOk);
    EXPECT_EQ(typeid(*atom.Get()).name(), std::string(typeid(BaseAtom).name()));
    EXPECT_EQ(log.Lines(),
              (std::vector<CapturedLine>{{LOG_WARNING, "unknown atom detected: `abcd` (0x61626364)"}}));
}

// The factory remembers each type's class per thread for the rules in use: parsers on one thread
// that switch rules, including rules built on the stack, still get each rule set's own class, and
// an unknown type is reported every time it is met.
TEST(AtomFactory, ClassesFollowTheRulesAsTheySwitch) {
    InputRules tablesOnly = kStrictRules;
    // Turns on the sample tables alone: under these rules stts gets its own class while edts stays
    // a BaseAtom. A factory that only told strict from iso would get one of the two wrong.
    tablesOnly.sampleTables = true;
    struct SwitchCase {
        const InputRules* rules;
        const char* type;
        const std::type_info& expected;
    };
    // The order of the rows matters. Each change of rules asks for a type whose class differs from
    // the one last built, so a remembered class that outlived its rules would be returned and
    // caught. The last two rows repeat one unknown type under the same rules, where remembering it
    // must not silence the second report.
    const SwitchCase cases[] = {
        {&kStrictRules, "stts", typeid(BaseAtom)}, {&kIsoRules, "stts", typeid(AtomSTTS)},
        {&kStrictRules, "stts", typeid(BaseAtom)}, {&tablesOnly, "stts", typeid(AtomSTTS)},
        {&tablesOnly, "edts", typeid(BaseAtom)},   {&kIsoRules, "edts", typeid(AtomEDTS)},
        {&kStrictRules, "edts", typeid(BaseAtom)}, {&kIsoRules, "abcd", typeid(BaseAtom)},
        {&kIsoRules, "abcd", typeid(BaseAtom)},
    };
    LogCapture log;
    for (const SwitchCase& c : cases) {
        ByteVector bytes = {
            0, 0, 0, 8, uint8_t(c.type[0]), uint8_t(c.type[1]), uint8_t(c.type[2]), uint8_t(c.type[3])};
        std::unique_ptr<DataSource> source(CreateConstMemorySource(bytes.data(), bytes.size()));
        ErrorCode err = 0;
        std::unique_ptr<BaseAtom> atom(CreateAtom(*source, err, *c.rules));
        ASSERT_EQ(err, kOk) << c.type;
        EXPECT_EQ(typeid(*atom).name(), std::string(c.expected.name())) << c.type << " under " << c.rules;
    }
    EXPECT_EQ(log.Lines().size(), 2u) << "the unknown type is reported each time";
}

struct ChildLoopCase {
    std::string name;
    ByteVector bytes;  // an mvex (no mandatory children) at offset 0
    ErrorCode expected;
    // A child that was built before the failure stays in the list, which shows how far the loop
    // got.
    size_t children;  // accepted before the end or the failure
};

std::vector<ChildLoopCase> ChildLoopCases() {
    // The free atom spans bytes 8 to 20 while the mvex claims to end at 14. The input does hold
    // the child, so it is accepted and counted, and the overrun is found afterwards.
    Box childPastEnd = Box("mvex").Add(Box("free").Zeros(4)).DeclaredSize(14);
    // Three bytes are left at offset 16, fewer than the 8 a header needs, and the input ends there
    // too.
    ByteVector gapAtEnd = Box("mvex").Add(Box("free")).Zeros(3).Bytes();
    ByteVector gapThenZeros = Box("mvex").Add(Box("free")).Zeros(4).Bytes();
    gapThenZeros.resize(gapThenZeros.size() + 8, 0);  // the next header reads across the end: size 0
    // The children must fill the body exactly, and an empty body is refused as well. In the
    // wrapping case the child starts at 8 with size 2^64 - 4, so a 64-bit sum would put its end at
    // 4, inside the container; the overrun has to be noticed all the same. In the last case the
    // mvex ends at 16 and is whole, while its child needs 20 bytes of an input of 19, so more data
    // would not help and the result is a structure error.
    return {
        {"two children tile the body", Box("mvex").Add(Box("free")).Add(Box("skip").Zeros(2)).Bytes(), kOk,
         2},
        {"container of size 8", Box("mvex").Bytes(), kBadStructure, 0},
        {"child runs past the container", childPastEnd.Bytes(), kBadStructure, 1},
        // Inside a container the input holds whole, a child the input cannot hold runs past it.
        {"gap shorter than a header at the input end", gapAtEnd, kBadStructure, 1},
        {"gap whose next header reads past the end", gapThenZeros, kBadSize, 1},
        {"child of size 4", Box("mvex").Add(Box("free").Zeros(8).DeclaredSize(4)).Bytes(), kBadSize, 0},
        {"child whose largesize wraps", Box("mvex").Add(Box("free").LargeSize(UINT64_MAX - 3)).Bytes(),
         kBadStructure, 0},
        {"child beyond the input", Truncated(Box("mvex").Add(Box("free").Zeros(4)).DeclaredSize(16), 1),
         kBadStructure, 0},
    };
}

TEST(ContainerChildren, MustTileTheBody) {
    for (const ChildLoopCase& c : ChildLoopCases()) {
        AtomUnderTest atom(c.bytes);
        ErrorCode err = atom.Read();
        EXPECT_EQ(Hex(err), Hex(c.expected)) << c.name;
        if (atom.Get() == nullptr) {
            ADD_FAILURE() << c.name << ": container not built";
            // Without an atom, As would throw and end the test, so the case is marked as failed
            // and the others still run.
            continue;
        }
        auto& mvex = atom.As<AtomMVEX>();
        EXPECT_EQ(mvex.children.size(), c.children) << c.name;
        for (BaseAtom* child : mvex.children) EXPECT_EQ(child->parent, &mvex) << c.name;
    }
}

// The end offsets are exclusive: a child ending at 20 in an input of 20 bytes is whole and must
// not be taken for one that needs more data.
TEST(ContainerChildren, AtomEndingExactlyAtInputEndIsAccepted) {
    AtomUnderTest atom(Box("mvex").Add(Box("free").Zeros(4)));
    ASSERT_EQ(atom.Read(), kOk);
    EXPECT_EQ(atom.Source().GetCursor(), atom.Source().GetSize());
}

std::string HeaderLineOf(const char* type, uint64_t start, uint64_t end) {
    // The start is right-aligned and the end left-aligned in ten columns; the range is half-open,
    // as the closing parenthesis shows.
    return FormatString("%s[%10lu - %-10lu)", type, start, end);
}

TEST(ContainerChildren, UnexpectedChildIsReportedAndSkipped) {
    Box moov = Box("moov").Add(Mvhd()).Add(Box("abcd").Zeros(4).Name("abcd")).Add(Trak(VideoTrack(1)));
    const uint64_t abcd = moov.Offset("abcd");
    LogCapture log;
    AtomUnderTest atom(moov);
    ASSERT_EQ(atom.Read(), kOk);
    // The factory speaks first, when it builds the atom, and then the moov, which finds no place
    // for it. The range of the child is 12 bytes: its header and four of body.
    const std::vector<CapturedLine> expected = {
        {LOG_WARNING, "unknown atom detected: `abcd` (0x61626364)"},
        {LOG_WARNING, HeaderLineOf("abcd", abcd, abcd + 12) + " (0x61626364) encountered on " +
                          HeaderLineOf("moov", 0, moov.Size())},
    };
    EXPECT_EQ(log.Lines(), expected);
    // The unexpected atom is still kept as a child, after the mvhd and before the trak; skipped
    // means that no member of the moov refers to it.
    EXPECT_EQ(atom.As<AtomMOOV>().children.size(), 3u);
    EXPECT_EQ(atom.As<AtomMOOV>().traks.size(), 1u);
}

TEST(ContainerChildren, EditListAndDataInformationAreSilent) {
    const TrackSpec track = VideoTrack(1);
    Box trak = Box("trak").Add(Tkhd(1)).Add(Box("edts").Add(Box("elst", 0, 0).U32(0))).Add(Mdia(track));
    LogCapture log;
    AtomUnderTest atom(trak);
    ASSERT_EQ(atom.Read(), kOk);
    EXPECT_TRUE(log.Lines().empty());
}

// GStreamer's qtmux closes the children of avc1 with a 32-bit zero, QuickTime style. Read inside
// an stsd so that a header read across the avc1's end finds bytes to read.
TEST(ContainerChildren, QuickTimeTerminatorOnlyUnderIsoRules) {
    struct Case {
        std::string name;
        const InputRules* rules;
        ByteVector tail;
        ErrorCode expected;
    };
    const std::vector<Case> cases = {
        // Read as the header of an atom of size 0.
        {"strict, zero terminator", &kStrictRules, {0, 0, 0, 0}, kBadSize},
        {"iso, zero terminator", &kIsoRules, {0, 0, 0, 0}, kOk},
        // Read as the header of a 9-byte atom that runs past the avc1's end.
        {"iso, four other bytes", &kIsoRules, {0, 0, 0, 9}, kBadStructure},
    };
    for (const Case& c : cases) {
        Box avc1 = SampleEntry(VideoTrack(1)).Raw(c.tail);
        // With a zero tail, a header read at the terminator takes four zeros as its size and the
        // first four bytes of the free atom as its type. Strict rules therefore see a size of 0.
        Box stsd = Box("stsd", 0, 0).U32(1).Add(avc1).Add(Box("free").Zeros(8));
        AtomUnderTest atom(stsd);
        // The rules are set on the stsd alone, yet they decide how the end of the avc1 is read, so
        // an atom has to pass its rules down to its children.
        ErrorCode err = atom.Read([&](BaseAtom& a) { a.rules = c.rules; });
        EXPECT_EQ(Hex(err), Hex(c.expected)) << c.name;
        if (c.expected == kOk) {
            ASSERT_NE(atom.As<AtomSTSD>().entry, nullptr) << c.name;
            // The terminator closes the list without undoing it: the codec configuration read
            // before it is still attached.
            EXPECT_NE(atom.As<AtomSTSD>().entry->config, nullptr) << c.name;
        }
    }
}

TEST(AtomDump, HeaderLineAndIndent) {
    AtomMDIA mdia;
    mdia.type = FourCC("mdia");
    mdia.start = 300;
    mdia.size = 5000;
    // Each indent level is two spaces, and the printed end is start plus size, 300 + 5000.
    EXPECT_EQ(mdia.ToString(2), "    mdia[       300 - 5300      )");
}

TEST(AtomDump, TreeForm) {
    AtomUnderTest atom(Box("mvex").Add(Trex(VideoTrack(1))).Add(Box("free")));
    ASSERT_EQ(atom.Read(), kOk);
    // The children are printed one level deeper than the atom itself, each on its own line and
    // with no newline after the last. The trex takes 32 bytes, from 8 to 40, and the free atom the
    // remaining 8.
    EXPECT_EQ(atom.Get()->ToString(1),
              "  mvex[         0 - 48        )\n"
              "    trex[         8 - 40        )\n"
              "    free[        40 - 48        )");
}

// One 32-bit word holds both values, here 0xABCDEF01: the top byte is the version and the lower
// three are the flags.
TEST(FullAtomHeader, VersionAndFlags) {
    AtomUnderTest atom(Box("trex", 0xAB, 0xCDEF01).Zeros(20));
    ASSERT_EQ(atom.Read(), kOk);
    EXPECT_EQ(atom.As<AtomTREX>().versionFlags.version, 0xAB);
    EXPECT_EQ(atom.As<AtomTREX>().versionFlags.flags, 0xCDEF01u);

    // Declared without a body: the version and flags would be read from the bytes after it.
    AtomUnderTest cut(Box("trex").Zeros(2).DeclaredSize(8));
    EXPECT_EQ(Hex(cut.Read()), Hex(kBadSize));
    // Read past its end, this trex would take the size of the free atom, 24, as version 0 with
    // flags 0x18 and go on into the zeros, so nothing but the declared size gives the fault away.
    AtomUnderTest followed(Box::File().Add(Box("trex")).Add(Box("free").Zeros(16)));
    EXPECT_EQ(Hex(followed.Read()), Hex(kBadSize));
}

}  // namespace
