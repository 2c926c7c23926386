// The top-level order scan and the root's reading of movie and fragments.
#include <gtest/gtest.h>
#include <malloc.h>

#include <sstream>
#include <string>
#include <vector>

#include "atomtestsupport.h"
#include "common/stringutils.h"
#include "logcapture.h"

using namespace vexo::mp4parser;
using namespace vexo_test;

namespace {

// The movie and the fragments are built from this same list, so each run in a fragment finds its
// track in the movie. Tests below rely on the IDs 1 and 2.
const std::vector<TrackSpec> kTracks = {VideoTrack(1), AudioTrack(2)};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators keep their own books: the heap's figures say nothing there.
constexpr bool kHeapFiguresTell = false;
#else
// Switches only the heap check in the release test; the rest of that test runs under the
// sanitizers too.
constexpr bool kHeapFiguresTell = true;
#endif

// A moof and its mdat, with one run for each track in kTracks. The sequence number is what tells
// one fragment from another.
Box Fragment(uint32_t sequenceNumber) {
    FragmentSpec fragment;
    fragment.sequenceNumber = sequenceNumber;
    for (const TrackSpec& track : kTracks) fragment.runs.push_back(SimpleRun(track.trackID, 0, 2));
    return FragmentPair(fragment);
}

// The moof of a fragment pair, without its mdat.
Box MoofOnly(uint32_t sequenceNumber) {
    // Kept in a local because the range below needs both of its iterators from the same vector.
    ByteVector pair = Fragment(sequenceNumber).Bytes();
    // The moof starts at 0 in the pair, so the offset of the mdat is also the size of the moof.
    const uint64_t moofSize = Fragment(sequenceNumber).Offset("mdat");
    return Box::File().Raw(ByteVector(pair.begin(), pair.begin() + moofSize));
}

Box Mdat(size_t bytes) {
    return Box("mdat").Zeros(bytes);
}

// `moofs` is compared only when `expected` is kOk; failing cases carry a 0 that nothing reads.
struct ScanCase {
    std::string name;
    Box file;
    ErrorCode expected;
    size_t moofs;
};

std::vector<ScanCase> ScanCases() {
    const Box moov = Moov(kTracks);
    Box cutMdat = Box::File().Add(Ftyp()).Add(moov).Add(Fragment(1)).Add(MoofOnly(2));
    // The size bytes 0, 0, 1, 0 declare 256 bytes, but only 11 are there: the 8-byte header and 3
    // of the body. The moof before it is complete and still waits for its mdat, so the answer is
    // kNeedMore although the first fragment is whole.
    cutMdat.Raw(ByteVector{0, 0, 1, 0, 'm', 'd', 'a', 't', 1, 2, 3});
    // Each moof must be followed by its own mdat before the next moof or mdat comes. A single mdat
    // ahead of the first moof isn't yet an error and gives kNeedMore, but the next moof or mdat
    // turns it into kBadStructure. A size below its own header is bad: 7 is less than 8, and 15 is
    // less than the 16 bytes of a header with a largesize. Size 0 is refused as well, and five
    // stray bytes, too few for a header, are ignored.
    return {
        {"two fragments", Box::File().Add(Ftyp()).Add(moov).Add(Fragment(1)).Add(Fragment(2)), kOk, 2},
        {"no fragment", Box::File().Add(Ftyp()).Add(moov).Add(Mdat(16)), kNeedMore, 0},
        {"stray bytes at the end", Box::File().Add(moov).Add(Fragment(1)).Zeros(5), kOk, 1},
        {"last mdat cut short", cutMdat, kNeedMore, 0},
        {"moof waits for its mdat", Box::File().Add(moov).Add(MoofOnly(1)).Add(Fragment(2)), kBadStructure,
         0},
        {"moof after an early mdat", Box::File().Add(moov).Add(Mdat(4)).Add(Fragment(1)), kBadStructure, 0},
        {"two mdat before any moof", Box::File().Add(moov).Add(Mdat(4)).Add(Mdat(4)), kBadStructure, 0},
        {"mdat after a complete pair", Box::File().Add(moov).Add(Fragment(1)).Add(Mdat(4)), kBadStructure, 0},
        {"no moov", Box::File().Add(Ftyp()).Add(Fragment(1)), kNeedMore, 0},
        {"no mdat", Box::File().Add(moov).Add(MoofOnly(1)), kNeedMore, 0},
        {"top-level size 0", Box::File().Add(moov).Add(Box("free").Zeros(8).DeclaredSize(0)), kBadSize, 0},
        {"top-level size 7", Box::File().Add(moov).Add(Box("free").Zeros(8).DeclaredSize(7)).Add(Fragment(1)),
         kBadSize, 0},
        {"top-level largesize 15", Box::File().Add(moov).Add(Box("free").LargeSize(15)).Add(Fragment(1)),
         kBadSize, 0},
        // Ends the scan as an incomplete atom would, instead of wrapping to a small end.
        {"top-level largesize that wraps",
         Box::File().Add(moov).Add(Fragment(1)).Add(Box("free").LargeSize(UINT64_MAX - 7)), kOk, 1},
    };
}

TEST(OrderScan, TopLevelOrder) {
    for (const ScanCase& c : ScanCases()) {
        RootUnderTest input(c.file);
        EXPECT_EQ(Hex(input.ReadAll()), Hex(c.expected)) << c.name;
        if (c.expected == kOk) {
            EXPECT_EQ(input.root.moofs.size(), c.moofs) << c.name;
        }
    }
}

// Under iso rules only a movie is needed: boxes stand in any order, and a moof need not be
// followed by its mdat.
TEST(OrderScan, IsoRulesAcceptAnyTopLevelOrder) {
    const Box moov = Moov(kTracks);
    const Box styp = Box("styp").U32(0x69736f36).U32(0);
    const Box sidx = Box("sidx", 1, 0).Zeros(32);
    // Several of these files also stand in ScanCases with another result: a movie with one mdat
    // gave kNeedMore there, and an early mdat before a fragment gave kBadStructure. What still
    // fails here is a file without a movie and a box with a bad size.
    const std::vector<ScanCase> cases = {
        {"movie and media data only", Box::File().Add(Ftyp()).Add(moov).Add(Mdat(16)), kOk, 0},
        {"movie alone (an init segment)", Box::File().Add(Ftyp()).Add(moov), kOk, 0},
        {"moof before the previous mdat",
         Box::File().Add(moov).Add(MoofOnly(1)).Add(MoofOnly(2)).Add(Mdat(500)).Add(Mdat(500)), kOk, 2},
        {"mdat before the first moof", Box::File().Add(moov).Add(Mdat(4)).Add(Fragment(1)), kOk, 1},
        {"two mdat before any moof", Box::File().Add(moov).Add(Mdat(4)).Add(Mdat(4)).Add(Fragment(1)), kOk,
         1},
        {"segment boxes around fragments",
         Box::File()
             .Add(Ftyp())
             .Add(moov)
             .Add(styp)
             .Add(sidx)
             .Add(Fragment(1))
             .Add(Box("emsg", 0, 0).Zeros(12))
             .Add(Box("prft", 1, 0).Zeros(16))
             .Add(styp)
             .Add(Fragment(2))
             .Add(Box("mfra").Zeros(8)),
         kOk, 2},
        {"no moov", Box::File().Add(Ftyp()).Add(Fragment(1)), kNeedMore, 0},
        {"top-level size 0", Box::File().Add(moov).Add(Box("free").Zeros(8).DeclaredSize(0)), kBadSize, 0},
    };
    for (const ScanCase& c : cases) {
        RootUnderTest input(c.file);
        // Has to be set before ReadAll, which applies the rules while it reads.
        input.root.rules = &kIsoRules;
        EXPECT_EQ(Hex(input.ReadAll()), Hex(c.expected)) << c.name;
        if (c.expected == kOk) {
            EXPECT_EQ(input.root.moofs.size(), c.moofs) << c.name;
            // The root covers the whole file, so no box at the end was dropped as incomplete.
            EXPECT_EQ(input.root.size, c.file.Size()) << c.name;
        }
    }
}

// Segment boxes are part of valid files under iso rules: neither the factory nor the root reports
// them, mfra with its children included. Strict rules report each one, as unknown and on the root.
TEST(RootRead, IsoRulesAcceptSegmentBoxesSilently) {
    const char* const types[] = {"styp", "sidx", "ssix", "emsg", "prft",
                                 "free", "skip", "uuid", "meta", "pdin"};
    Box file = Box::File().Add(Ftyp()).Add(Moov(kTracks));
    std::vector<std::pair<std::string, uint64_t>> boxes;  // type and size, in file order
    for (const char* type : types) {
        // Named after its type, so that file.Offset can find the box once the file is complete.
        const Box box = Box(type).Zeros(16).Name(type);
        file.Add(box);
        boxes.emplace_back(type, box.Size());
    }
    file.Add(Fragment(1));
    // Only mfra goes into `boxes`, not tfra or mfro. Strict rules are therefore expected to report
    // the mfra alone, with no line for its children.
    const Box mfra =
        Box("mfra").Add(Box("tfra", 1, 0).U32(1).U32(0).U32(0)).Add(Box("mfro", 0, 0).U32(40)).Name("mfra");
    file.Add(mfra);
    boxes.emplace_back("mfra", mfra.Size());

    // Two lines per box, in file order. They are built only after the last box was added, because
    // each second line also prints the size of the whole file.
    std::vector<CapturedLine> strictLines;
    for (const auto& box : boxes) {
        const char* type = box.first.c_str();
        // The type's four characters with the first in the highest byte: "free" becomes
        // 0x66726565.
        const uint32_t code = static_cast<uint32_t>(type[0]) << 24 | static_cast<uint32_t>(type[1]) << 16 |
                              static_cast<uint32_t>(type[2]) << 8 | static_cast<uint32_t>(type[3]);
        const uint64_t start = file.Offset(box.first);
        strictLines.push_back(
            {LOG_WARNING, FormatString("unknown atom detected: `%s` (0x%08x)", type, code)});
        // The printed range excludes its end: a box of 24 bytes (8 of header, 16 of zeros) that
        // starts at 100 would print as 100 to 124. The root shows as `<<>>` and starts at 0.
        strictLines.push_back(
            {LOG_WARNING, FormatString("%s[%10lu - %-10lu) (0x%08x) encountered on <<>>[%10lu - %-10lu)",
                                       type, start, start + box.second, code, 0ul, file.Size())});
    }
    // The same bytes are read under both rules, and both must succeed with one moof; only the log
    // may differ.
    for (const InputRules* rules : {&kIsoRules, &kStrictRules}) {
        SCOPED_TRACE(rules == &kIsoRules ? "iso" : "strict");
        LogCapture log;
        RootUnderTest input(file);
        input.root.rules = rules;
        ASSERT_EQ(input.ReadAll(), kOk);
        EXPECT_EQ(input.root.moofs.size(), 1u);
        EXPECT_EQ(log.Lines(), rules == &kIsoRules ? std::vector<CapturedLine>() : strictLines);
    }
}

TEST(OrderScan, TwoFragmentsKeepTheLastMdat) {
    Box file = Box::File().Add(Ftyp()).Add(Moov(kTracks).Name("moov")).Add(Fragment(1)).Add(Fragment(2));
    RootUnderTest input(file);
    ASSERT_EQ(input.ReadAll(), kOk);
    const RootAtom& root = input.root;
    EXPECT_EQ(root.start, 0u);
    EXPECT_EQ(root.size, file.Size());
    // ftyp, moov and two pairs of moof and mdat. The root keeps a list of the moofs but a single
    // mdat pointer, which ends on the last one.
    EXPECT_EQ(root.children.size(), 6u);
    ASSERT_NE(root.mdat, nullptr);
    EXPECT_EQ(root.mdat, root.children.back());
    ASSERT_EQ(root.moofs.size(), 2u);
    EXPECT_EQ(root.moofs[0]->mfhd->sequenceNumber, 1u);
    EXPECT_EQ(root.moofs[1]->mfhd->sequenceNumber, 2u);
    EXPECT_EQ(root.moofs[1]->moov, root.moov);
    EXPECT_EQ(root.moov->start, file.Offset("moov"));
    for (const BaseAtom* child : root.children) EXPECT_EQ(child->parent, &root);
}

TEST(OrderScan, IncompleteTailIsLeftOut) {
    Box complete = Box::File().Add(Moov(kTracks)).Add(Fragment(1));
    // The last box declares 64 bytes and has 9. Unlike a complete moof that lacks its mdat, it
    // doesn't count as a fragment begun, so the file is accepted up to the box before it.
    Box file = Box::File().Raw(complete.Bytes()).Raw({0, 0, 0, 64, 'm', 'o', 'o', 'f', 0});
    RootUnderTest input(file);
    ASSERT_EQ(input.ReadAll(), kOk);
    EXPECT_EQ(input.root.size, complete.Size());
    EXPECT_EQ(input.root.children.size(), 3u);
}

TEST(OrderScan, FreeAtomBetweenMoofAndMdatIsReportedOnTheRoot) {
    Box pair = Fragment(1);
    // Splits the pair where the mdat starts, so that another box can be put between the two
    // halves.
    const uint64_t moofSize = pair.Offset("mdat");
    ByteVector pairBytes = pair.Bytes();
    Box moov = Moov(kTracks);
    // The data offsets count from the moof, so the free atom moves the samples but the tree stays valid.
    Box file = Box::File()
                   .Add(moov)
                   .Raw(ByteVector(pairBytes.begin(), pairBytes.begin() + moofSize))
                   .Add(Box("free").Zeros(4).Name("free"))
                   .Raw(ByteVector(pairBytes.begin() + moofSize, pairBytes.end()));
    LogCapture log;
    RootUnderTest input(file);
    ASSERT_EQ(input.ReadAll(), kOk);
    const uint64_t free = file.Offset("free");
    // Strict reading gives two lines for one box: the type isn't known, and the root has no place
    // for it. The free box is 12 bytes long, 8 of header and 4 of body.
    const std::vector<CapturedLine> expected = {
        {LOG_WARNING, "unknown atom detected: `free` (0x66726565)"},
        {LOG_WARNING, FormatString("free[%10lu - %-10lu) (0x66726565) encountered on <<>>[%10lu - %-10lu)",
                                   free, free + 12, 0ul, file.Size())},
    };
    EXPECT_EQ(log.Lines(), expected);
}

// Once indexed, what lies below the moofs goes back in one piece: the moofs stay in the tree as
// extents (the fragments' places in the input, for a window to drop), the movie stays whole.
TEST(RootRead, ReleasedDetailLeavesTheFragmentsAsExtents) {
    Box file = Box::File().Add(Ftyp()).Add(Moov(kTracks)).Add(Fragment(1)).Add(Fragment(2)).Add(Fragment(3));
    RootUnderTest input(file);
    ASSERT_EQ(input.ReadAll(), kOk);
    RootAtom& root = input.root;
    ASSERT_EQ(root.moofs.size(), 3u);
    // Makes sure there is sample detail to release; without it the checks after the release would
    // prove little.
    ASSERT_NE(root.moofs[0]->trafs.at(1)->trun->samples, nullptr);
    // Copied before the release, so the later comparison doesn't rest on the atoms being checked.
    std::vector<bounds_t> extents;
    for (const AtomMOOF* moof : root.moofs) extents.emplace_back(moof->start, moof->size);
    // The tree as printed, without the lines below the moofs.
    std::string expected;
    // Children of the root are printed with an indent of two spaces, what lies below them with
    // four or more. A line with exactly two decides whether a moof has begun or ended, and deeper
    // lines are dropped while inside one: "  moof" stays, the "    mfhd" under it goes, and the
    // next "  mdat" ends the skipping.
    bool inMoof = false;
    std::istringstream tree(root.ToString(0));
    for (std::string line; std::getline(tree, line);) {
        if (line.rfind("  ", 0) == 0 && line[2] != ' ') inMoof = line.rfind("  moof", 0) == 0;
        if (inMoof && line.rfind("    ", 0) == 0) continue;
        // The newline goes in front of each line but the first, so the text ends without one, as
        // ToString is expected to.
        expected += (expected.empty() ? "" : "\n") + line;
    }
    const size_t childCount = root.children.size();
    // glibc counts blocks it maps directly in hblkhd and not in uordblks. A large block may be
    // held either way, so the sum is needed.
    const auto heapInUse = [] { return mallinfo2().uordblks + mallinfo2().hblkhd; };
    // Read after the expected text and the extents are built, so their memory is in both readings
    // and doesn't blur the difference.
    const size_t held = heapInUse();

    root.ReleaseFragmentDetail();
    if (kHeapFiguresTell) {
        EXPECT_GE(held - heapInUse(), 64u * 1024) << "the detail's arena block goes back";
    }
    EXPECT_EQ(root.ToString(0), expected);
    EXPECT_EQ(root.children.size(), childCount);
    EXPECT_EQ(root.moov->traks.size(), 2u);
    ASSERT_EQ(root.moofs.size(), 3u);
    for (size_t m = 0; m < root.moofs.size(); ++m) {
        const AtomMOOF& moof = *root.moofs[m];
        EXPECT_EQ(moof.start, extents[m].offset);
        EXPECT_EQ(moof.size, extents[m].size);
        EXPECT_TRUE(moof.children.empty());
        EXPECT_TRUE(moof.trafs.empty());
        EXPECT_TRUE(moof.trafsInFileOrder.empty());
        // The pointers into the released detail must be cleared with it, or later code would
        // follow them into memory that is gone.
        EXPECT_EQ(moof.mfhd, nullptr);
    }
    root.ReleaseFragmentDetail();  // nothing more to release
    // Dropping works from the extents alone, so it must still work after the release. The first
    // moof goes together with its mdat, hence two children fewer.
    root.DropFragmentsBefore(extents[1].offset);
    ASSERT_EQ(root.moofs.size(), 2u);
    EXPECT_EQ(root.moofs[0]->start, extents[1].offset);
    EXPECT_EQ(root.children.size(), childCount - 2);
}

TEST(RootRead, FragmentOnMovieWithoutMvex) {
    // Tracks but no mvex, which marks the movie as not fragmented. The fragment is well formed, so
    // the error comes from the movie it meets.
    Box moov = Box("moov").Add(Mvhd()).Add(Trak(VideoTrack(1)));
    LogCapture log;
    RootUnderTest input(Box::File().Add(moov).Add(Fragment(1)));
    EXPECT_EQ(Hex(input.ReadAll()), Hex(kStrayFragment));
    EXPECT_EQ(log.Lines(),
              (std::vector<CapturedLine>{{LOG_FATAL, "Stray fragment detected on a non-fragmented MP4"}}));
}

TEST(RootRead, FragmentBeforeTheMovie) {
    LogCapture log;
    RootUnderTest input(Box::File().Add(Fragment(1)).Add(Moov(kTracks)));
    // A movie that comes after the fragment makes the order wrong for good. With no movie in the
    // file at all the result is kNeedMore, since one might still arrive.
    EXPECT_EQ(Hex(input.ReadAll()), Hex(kBadStructure));
    EXPECT_EQ(log.Lines(), (std::vector<CapturedLine>{{LOG_FATAL, "Invalid atoms structure"}}));
}

TEST(RootRead, SecondMovieReplacesTheFirst) {
    const std::vector<TrackSpec> later = {VideoTrack(1), AudioTrack(2), AudioTrack(3)};
    RootUnderTest input(Box::File().Add(Moov(kTracks)).Add(Fragment(1)).Add(Moov(later)).Add(Fragment(2)));
    ASSERT_EQ(input.ReadAll(), kOk);
    const RootAtom& root = input.root;
    EXPECT_EQ(root.moov->traks.size(), 3u);
    ASSERT_EQ(root.moofs.size(), 2u);
    // Each fragment keeps the movie that stood before it, even after root.moov has moved on to the
    // second. There is no ftyp in this file, so child 0 is the first movie.
    EXPECT_EQ(root.moofs[0]->moov, root.children[0]);
    EXPECT_EQ(root.moofs[1]->moov, root.moov);
    // Both movies have a trex for track 2, so equal field values would prove nothing. Comparing
    // the pointers shows that the defaults come from the fragment's own movie.
    EXPECT_EQ(root.moofs[0]->trafs.at(2)->trex, static_cast<AtomMOOV*>(root.children[0])->mvex->trexs.at(2));
}

TEST(RootRead, FileTypeIsSilentOtherAtomsReported) {
    LogCapture log;
    RootUnderTest input(
        Box::File().Add(Ftyp()).Add(Moov(kTracks)).Add(Fragment(1)).Add(Box("mfra").Zeros(8)));
    ASSERT_EQ(input.ReadAll(), kOk);
    // Both lines belong to the mfra; the ftyp adds none.
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(log.Messages()[0], "unknown atom detected: `mfra` (0x6d667261)");
}

}  // namespace
