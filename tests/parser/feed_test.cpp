/*
 * Feeds small fragmented MP4 inputs to the parser as files, borrowed or copied blocks, chunks and
 * writer callbacks, and checks the return codes, index, internal buffer and log that follow. A
 * shared fixture holds one two-fragment input, a parser and the captured log, and a table of
 * complete feeds lets one test body run over three ways of input. Chunked input takes a begin
 * call, then chunks, then an end call that parses what has been collected. A separate part
 * truncates a file from inside a log callback, so that a read fails in the middle of a parse.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "parserfeeds.h"
#include "parsertestsupport.h"

namespace parser_test {
namespace {

using namespace vexo::mp4parser;

constexpr ErrorCode kNoValidSource = ParserError(MP4_ERR_NO_VALID_SOURCE);
constexpr ErrorCode kNeedMoreData = ParserError(MP4_ERR_NEED_MORE_DATA);
constexpr ErrorCode kPutRefused = 0x80010005;

// ftyp, moov, then two fragments of two video frames each; remembers where the pieces lie.
struct TwoFragmentFile {
    ByteVector bytes;
    uint64_t moov = 0;
    // Length of the input up to and including the first fragment, so a cut here leaves no partial
    // box behind.
    uint64_t firstPairEnd = 0;
    uint64_t secondMdat = 0;

    // One FragmentSpec serves both fragments: only the sequence number and the decode time change
    // between the two Add calls, so both hold two frames of track 1.
    TwoFragmentFile() {
        Box file = Box::File().Add(Ftyp()).Add(Moov({VideoTrack(1)}).Name("moov"));
        FragmentSpec fragment;
        fragment.runs.push_back(SimpleRun(1, 0, 2));
        file.Add(FragmentPair(fragment));
        // Must be read between the two Add calls, because Size() counts what the file holds so
        // far.
        firstPairEnd = file.Size();
        fragment.sequenceNumber = 2;
        fragment.runs[0].baseMediaDecodeTime = 6000;
        file.Add(FragmentPair(fragment));
        moov = file.Offset("moov");
        secondMdat = file.Offset("mdat");
        bytes = file.Bytes();
    }
};

class FeedTest : public ::testing::Test {
  protected:
    // Starts a new chunked input, hands over the first `cut` bytes as one chunk and returns the
    // code of the end call. The input stays open afterwards, so a test can append the rest and end
    // again.
    ErrorCode FeedChunks(uint64_t cut) {
        parser->FeedDataBegin();
        EXPECT_EQ(parser->FeedDataChunk(file.bytes.data(), cut), 0u);
        return parser->FeedDataEnd();
    }
    // Looks through each accessor separately, since tracks, frames, info and the maximum frame
    // size could go stale independently. The checks are non-fatal, so one call reports whatever is
    // left over.
    void ExpectEmptyIndex(const std::string& name) {
        EXPECT_TRUE(parser->GetTracks().empty()) << name;
        EXPECT_TRUE(parser->GetAllFrames().empty()) << name;
        EXPECT_TRUE(parser->GetFrames(1).empty()) << name;
        EXPECT_TRUE(parser->GetInfo().moofs.empty()) << name;
        EXPECT_TRUE(parser->GetInfo().moov.tracks.empty()) << name;
        EXPECT_EQ(parser->GetMaxFrameSize(), 0u) << name;
    }

    // Declared before the parser, so it is constructed first and destroyed last, and is there for
    // the parser's whole life.
    LogCapture log;
    ParserPtr parser = NewParser();
    TwoFragmentFile file;
};

// The three ways to hand over one complete input.
struct FeedMode {
    const char* name;
    // Takes both forms of the input so that the modes share one signature. The caller must put the
    // same bytes in the file as in the vector.
    std::function<ErrorCode(MP4Parser&, const ByteVector&, const TempFile&)> feed;
};

// The borrowed block is read in place, so its vector must stay alive and unchanged while the
// parser uses it; the copied block has no such tie.
const FeedMode kCompleteFeeds[] = {
    {"file", [](MP4Parser& p, const ByteVector&, const TempFile& f) { return p.FeedFile(f.Path()); }},
    {"borrowed block", [](MP4Parser& p, const ByteVector& b,
                          const TempFile&) { return p.FeedCompleteData(b.data(), b.size()); }},
    {"copied block", [](MP4Parser& p, const ByteVector& b,
                        const TempFile&) { return p.FeedCompleteDataCopy(b.data(), b.size()); }},
};

TEST_F(FeedTest, ANewParserHasNoSourceForChunksOrEnd) {
    EXPECT_EQ(parser->FeedDataEnd(), kNoValidSource);
    EXPECT_EQ(parser->FeedDataChunk(file.bytes.data(), file.bytes.size()), kNoValidSource);
    // The refusal is silent here, unlike a chunk after a complete feed, which logs a fatal line.
    EXPECT_TRUE(log.Lines().empty());
}

// Ends each input twice, first after the cut and then with the rest appended. An end that lacks
// data keeps what was collected, so the second one can succeed without feeding the start again.
TEST_F(FeedTest, ChunkedInputParsesOnceItHoldsCompleteFragments) {
    struct CutCase {
        const char* name;
        uint64_t cut;
        ErrorCode firstEnd;
        size_t framesAfterFirstEnd;
        size_t framesAfterRest;
    };
    // Cut right after the first fragment, the input is complete: the first end returns 0 with 2
    // frames. The appended rest then grows the buffer to the full size, yet the count stays 2,
    // because a finished parse is not repeated. Cut inside the moov, the first end gives 0 frames
    // and the second gives 4.
    const CutCase cases[] = {
        {"inside the moov", file.moov + 20, kNeedMoreData, 0, 4},
        {"inside the second mdat", file.secondMdat + 10, kNeedMoreData, 0, 4},
        {"right after the first fragment", file.firstPairEnd, 0, 2, 2},
        {"nothing cut", file.bytes.size(), 0, 4, 4},
    };
    for (const CutCase& c : cases) {
        EXPECT_EQ(FeedChunks(c.cut), c.firstEnd) << c.name;
        EXPECT_EQ(parser->GetAllFrames().size(), c.framesAfterFirstEnd) << c.name;
        // Kept to compare addresses later: the same frame_t object after the second end shows that
        // the index was left alone, which equal counts would not.
        const frame_t* first = parser->GetAllFrames().empty() ? nullptr : parser->GetFrameAt(0);

        // With nothing cut this is a chunk of zero bytes, which must be accepted too.
        EXPECT_EQ(parser->FeedDataChunk(file.bytes.data() + c.cut, file.bytes.size() - c.cut), 0u) << c.name;
        EXPECT_EQ(parser->FeedDataEnd(), 0u) << c.name;
        EXPECT_EQ(parser->GetAllFrames().size(), c.framesAfterRest) << c.name;
        EXPECT_EQ(parser->GetInternalBufferSize(), file.bytes.size()) << c.name;
        if (first != nullptr) {
            EXPECT_EQ(parser->GetFrameAt(0), first) << c.name << ": a parsed index is never rebuilt";
        }
    }
}

TEST_F(FeedTest, AMissingFileLeavesTheParserIdle) {
    // A successful feed comes first, so the empty results below show that the failed one cleared
    // them and not that they were never filled.
    ASSERT_EQ(parser->FeedCompleteData(file.bytes.data(), file.bytes.size()), 0u);
    log.Clear();
    EXPECT_EQ(parser->FeedFile("/nonexistent/parser_test.mp4"), ParserError(MP4_ERR_OPEN_SOURCE_FAILED));
    // The log shows the source's own code as a signed number, -2147418110 being 0x80010002, while
    // FeedFile returns the parser's code for a failed open.
    EXPECT_TRUE(log.Contains(
        LOG_FATAL, "Unable to initialize the data source. Error was: (-2147418110) Opening file failed"));
    ExpectEmptyIndex("missing file");
    // Nothing of the earlier input survives, its header ranges included.
    const info_t& info = parser->GetInfo();
    // These ranges are plain values in the info structure, so emptying the track and frame lists
    // alone would leave them pointing into the old input.
    for (const bounds_t& range :
         {info.header, info.payload, info.moov.mvhd.timescale, info.moov.mvhd.duration}) {
        EXPECT_EQ(range.offset, 0u);
        EXPECT_EQ(range.size, 0u);
    }
    EXPECT_EQ(parser->GetInternalBuffer(), nullptr);
    EXPECT_EQ(parser->GetInternalBufferSize(), 0u);
    EXPECT_EQ(parser->FeedDataEnd(), kNoValidSource);
}

// Paths that open but are no regular file must fail at once, never block or stop the process.
TEST_F(FeedTest, PathsThatAreNoRegularFileFailCleanly) {
    // A writable array, because mkdtemp replaces the trailing X characters in place.
    char dir[] = "/tmp/vexo_parser_pathsXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string base = dir;
    ASSERT_EQ(mkfifo((base + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink((base + "/absent").c_str(), (base + "/dangling").c_str()), 0);
    // A link to itself, which path resolution gives up on with ELOOP.
    ASSERT_EQ(symlink((base + "/loop").c_str(), (base + "/loop").c_str()), 0);
    struct PathCase {
        std::string path;
        int error;
    };
    // Opening a FIFO for reading can block until a writer comes, and /dev/zero has no end, so both
    // must be turned down by their kind, here with EINVAL. The other cases give the errno that
    // fits the path.
    const std::vector<PathCase> cases = {
        {base, EISDIR},          {base + "/fifo", EINVAL},
        {"/dev/zero", EINVAL},   {base + "/dangling", ENOENT},
        {base + "/loop", ELOOP},
    };
    for (const PathCase& c : cases) {
        log.Clear();
        EXPECT_EQ(parser->FeedFile(c.path), ParserError(MP4_ERR_OPEN_SOURCE_FAILED)) << c.path;
        // Compares the complete log, so an additional line fails as well as a wrong one: first the
        // reason with its errno, then the parser's summary.
        EXPECT_EQ(
            log.Lines(),
            (std::vector<CapturedLine>{
                {LOG_FATAL, "Unable to open file " + c.path + ". Error was: (" + std::to_string(c.error) +
                                ") " + strerror(c.error)},
                {LOG_FATAL,
                 "Unable to initialize the data source. Error was: (-2147418110) Opening file failed"}}))
            << c.path;
        ExpectEmptyIndex(c.path.c_str());
    }
    // rmdir works only on an empty directory, so the entries go first; unlink removes the links
    // themselves and does not follow them.
    for (const char* name : {"/fifo", "/dangling", "/loop"}) unlink((base + name).c_str());
    rmdir(dir);
}

// The refused chunk must leave the finished parse untouched: the end call still returns 0 and the
// 4 frames remain.
TEST_F(FeedTest, ChunksAfterACompleteFeedAreRefused) {
    TempFile onDisk(file.bytes);
    for (const FeedMode& mode : kCompleteFeeds) {
        ASSERT_EQ(mode.feed(*parser, file.bytes, onDisk), 0u) << mode.name;
        log.Clear();
        EXPECT_EQ(parser->FeedDataChunk(file.bytes.data(), 8), kNoValidSource) << mode.name;
        // The logged -2147418107 is 0x80010005, the source's code for the refused put; the caller
        // gets the parser's code instead.
        EXPECT_EQ(log.Lines(),
                  (std::vector<CapturedLine>{
                      {LOG_FATAL,
                       "data source ingest failed with error (-2147418107) Data source does not support "
                       "put method"}}))
            << mode.name;
        EXPECT_EQ(parser->FeedDataEnd(), 0u) << mode.name;
        EXPECT_EQ(parser->GetAllFrames().size(), 4u) << mode.name;
    }
}

TEST_F(FeedTest, AFailedReadKeepsTheSourceForAnotherEnd) {
    // Ends 10 bytes past the start of the second mdat, which is its 8-byte header and 2 bytes of
    // payload, so the last box is incomplete.
    const ByteVector cut(file.bytes.begin(), file.bytes.begin() + file.secondMdat + 10);
    TempFile onDisk(cut);
    for (const FeedMode& mode : kCompleteFeeds) {
        EXPECT_EQ(mode.feed(*parser, cut, onDisk), kNeedMoreData) << mode.name;
        ExpectEmptyIndex(mode.name);
        // Still collecting: the end call reads the same input again instead of reporting a parse.
        EXPECT_EQ(parser->FeedDataEnd(), kNeedMoreData) << mode.name;
    }
}

TEST_F(FeedTest, GetDataWithoutASourceIsRefused) {
    uint8_t destination[4];
    ErrorCode err = 0;
    EXPECT_EQ(parser->GetData(destination, 0, 4, err), nullptr);
    // The same code that the error text table below describes as "Specified range not available".
    EXPECT_EQ(err, 0x80020013u);
    EXPECT_EQ(log.Lines(), (std::vector<CapturedLine>{{LOG_FATAL, "No source of data available"}}));
}

TEST_F(FeedTest, GetDataReadsEveryFrameAndRefusesRangesPastTheInput) {
    TempFile onDisk(file.bytes);
    for (const FeedMode& mode : kCompleteFeeds) {
        ASSERT_EQ(mode.feed(*parser, file.bytes, onDisk), 0u) << mode.name;
        for (const frame_t* frame : parser->GetAllFrames()) {
            std::vector<uint8_t> destination(frame->data.size);
            ErrorCode err = 0;
            // The result is read through the returned pointer and not through `destination`, as a
            // source that holds the input in memory may hand out its own bytes.
            const uint8_t* data =
                parser->GetData(destination.data(), frame->data.offset, frame->data.size, err);
            ASSERT_NE(data, nullptr) << mode.name;
            EXPECT_EQ(err, 0u) << mode.name;
            EXPECT_EQ(std::memcmp(data, file.bytes.data() + frame->data.offset, frame->data.size), 0)
                << mode.name;
        }
        uint8_t destination[2];
        ErrorCode err = 0;
        // Starts at the last byte and asks for 2, one more than there is. The request is refused
        // as a whole instead of returning the single byte available.
        EXPECT_EQ(parser->GetData(destination, file.bytes.size() - 1, 2, err), nullptr) << mode.name;
        EXPECT_EQ(err, 0x80010003u) << mode.name;
    }
}

// A file source exposes no memory, a borrowed block is exposed at the caller's own address, and
// chunks are collected in a buffer whose content, not address, is compared.
TEST_F(FeedTest, TheInternalBufferIsTheMemoryHoldingTheInput) {
    TempFile onDisk(file.bytes);
    ASSERT_EQ(parser->FeedFile(onDisk.Path()), 0u);
    EXPECT_EQ(parser->GetInternalBuffer(), nullptr);
    EXPECT_EQ(parser->GetInternalBufferSize(), 0u);

    ASSERT_EQ(parser->FeedCompleteData(file.bytes.data(), file.bytes.size()), 0u);
    EXPECT_EQ(parser->GetInternalBuffer(), file.bytes.data());

    ASSERT_EQ(FeedChunks(file.bytes.size()), 0u);
    ASSERT_EQ(parser->GetInternalBufferSize(), file.bytes.size());
    EXPECT_EQ(std::memcmp(parser->GetInternalBuffer(), file.bytes.data(), file.bytes.size()), 0);
}

// A chunked feed after another reuses the buffer, and nothing of the earlier input shows: a
// shorter input after a longer one, a failed one in between, the same index as a fresh parser's.
TEST_F(FeedTest, ChunkedFeedsAgainKeepTheirBufferAndOnlyTheNewInput) {
    ByteVector longer = file.bytes;
    // Read as a big-endian box size, the first four bytes give 0x55555555, about 1.4 billion, far
    // beyond the 5000 present. The box stays incomplete, and the end call still has to succeed on
    // the fragments before it.
    longer.insert(longer.end(), 5000, 0x55);  // an incomplete tail atom's bytes
    ParserPtr fresh = NewParser();
    ASSERT_EQ(FeedChunks(file.firstPairEnd), 0u);
    const std::string firstOnly = testsupport::DumpIndex(*parser);

    parser->FeedDataBegin();
    ASSERT_EQ(parser->FeedDataChunk(longer.data(), longer.size()), 0u);
    ASSERT_EQ(parser->FeedDataEnd(), 0u);
    // Taken after the longest input, so the shorter ones that follow fit and the address has no
    // reason to change.
    const uint8_t* buffer = parser->GetInternalBuffer();
    parser->FeedDataBegin();
    ASSERT_EQ(parser->FeedDataChunk(file.bytes.data(), file.moov + 20), 0u);
    EXPECT_EQ(parser->FeedDataEnd(), kNeedMoreData);
    EXPECT_EQ(parser->GetInternalBuffer(), buffer);
    ExpectEmptyIndex("cut inside the moov");

    ASSERT_EQ(FeedChunks(file.firstPairEnd), 0u);
    EXPECT_EQ(parser->GetInternalBuffer(), buffer);
    EXPECT_EQ(parser->GetInternalBufferSize(), file.firstPairEnd);
    EXPECT_EQ(testsupport::DumpIndex(*parser), firstOnly);
    // A parser without earlier input must give the same dump; otherwise both dumps of the reused
    // one could carry the same leftover.
    fresh->FeedDataBegin();
    ASSERT_EQ(fresh->FeedDataChunk(file.bytes.data(), file.firstPairEnd), 0u);
    ASSERT_EQ(fresh->FeedDataEnd(), 0u);
    EXPECT_EQ(testsupport::DumpIndex(*fresh), firstOnly);
}

TEST_F(FeedTest, ACopiedBlockOutlivesTheCallersMemory) {
    {
        ByteVector block = file.bytes;
        ASSERT_EQ(parser->FeedCompleteDataCopy(block.data(), block.size()), 0u);
        EXPECT_NE(parser->GetInternalBuffer(), block.data());
        // Overwritten before it is freed, so a parser still pointing at this block would show
        // wrong bytes even if the memory were not reused.
        std::fill(block.begin(), block.end(), 0xEE);
    }
    ASSERT_EQ(parser->GetInternalBufferSize(), file.bytes.size());
    EXPECT_EQ(std::memcmp(parser->GetInternalBuffer(), file.bytes.data(), file.bytes.size()), 0);
    const frame_t* last = parser->GetFrameAt(3);
    ASSERT_NE(last, nullptr);
    ErrorCode err = 0;
    // No destination is passed: the copied input is in memory, so the returned pointer alone is
    // enough.
    const uint8_t* data = parser->GetData(nullptr, last->data.offset, last->data.size, err);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::memcmp(data, file.bytes.data() + last->data.offset, last->data.size), 0);
}

// The filled feeds take the bytes a writer puts in place, in pieces of its choosing; a writer that
// fails feeds nothing and its code comes back as it is.
TEST_F(FeedTest, FilledFeedsTakeWhatTheWriterPutsAndNothingWhenItFails) {
    constexpr ErrorCode kWriterFailed = 0x80050002;
    // Writes in up to three pieces: a length of 10 gives 4, 4 and 2. The added 1 keeps a piece
    // from being zero for lengths under 3, which would loop forever. It copies from the start of
    // the file, so it suits only a feed that begins at byte 0.
    const ByteFiller inThirds = [this](uint8_t* destination, uint64_t length) {
        for (uint64_t done = 0; done < length;) {
            const uint64_t piece = std::min<uint64_t>(length - done, length / 3 + 1);
            std::memcpy(destination + done, file.bytes.data() + done, piece);
            done += piece;
        }
        return ErrorCode(0);
    };
    const ByteFiller failing = [](uint8_t*, uint64_t) { return kWriterFailed; };

    ASSERT_EQ(parser->FeedCompleteDataFilled(file.bytes.size(), inThirds), 0u);
    EXPECT_EQ(parser->GetAllFrames().size(), 4u);
    // The failed complete feed also drops the input parsed just before it, leaving no source at
    // all.
    EXPECT_EQ(parser->FeedCompleteDataFilled(file.bytes.size(), failing), kWriterFailed);
    ExpectEmptyIndex("failed complete feed");
    EXPECT_EQ(parser->GetInternalBuffer(), nullptr);
    EXPECT_EQ(parser->FeedDataEnd(), kNoValidSource) << "nothing was fed";

    parser->FeedDataBegin();
    EXPECT_EQ(parser->FeedDataChunkFilled(file.bytes.size(), inThirds), 0u);
    // A failed chunk differs from a failed complete feed: the chunks before it stay, and the end
    // call can still parse them.
    EXPECT_EQ(parser->FeedDataChunkFilled(100, failing), kWriterFailed);
    ASSERT_EQ(parser->GetInternalBufferSize(), file.bytes.size()) << "the failed chunk added nothing";
    EXPECT_EQ(std::memcmp(parser->GetInternalBuffer(), file.bytes.data(), file.bytes.size()), 0);
    EXPECT_EQ(parser->FeedDataEnd(), 0u);
    EXPECT_EQ(parser->GetAllFrames().size(), 4u);
}

// Fixes where the table stops: 0x80020013 still has a text, while the next code, 0x80020014, and
// one far beyond it fall back to "unknown" instead of reading past the entries.
TEST(ParserErrorTexts, LocalCodesBeyondTheTableAreUnknown) {
    const struct {
        ErrorCode code;
        const char* text;
    } cases[] = {
        {0x80020005, "Need more data"},
        {0x80020013, "Specified range not available"},
        {0x80020014, "unknown"},
        {0x80020063, "unknown"},
    };
    for (const auto& c : cases) EXPECT_STREQ(GetErrorDescription(c.code), c.text) << std::hex << c.code;
}

// Shrinks the file when a given log line passes, so a read that follows finds it shorter.
class TruncatingAppender : public Appender {
  public:
    TruncatingAppender(const std::string& path, off_t length, const std::string& trigger)
        : Appender(Variant()), _path(path), _length(length), _trigger(trigger) {}
    void Log(int32_t, const char*, uint32_t, const char*, std::string& message) override {
        // rfind from position 0 is a prefix test, so the trigger must open the message. A repeated
        // match truncates to the same length and changes nothing more.
        if (message.rfind(_trigger, 0) == 0) {
            EXPECT_EQ(truncate(_path.c_str(), _length), 0);
        }
    }
    void Signal() override {}

  private:
    std::string _path;
    off_t _length;
    std::string _trigger;
};

// A file larger than the file source's read window, with an unknown atom whose log line is the
// moment to shrink the file: inside the moov, while the tree is read after the order scan saw the
// whole file, or inside the last moof, which the window already holds up to the end of the file.
struct ShrinkingFile {
    ByteVector bytes;
    off_t moov = 0;
    off_t secondFragment = 0;

    // Puts the unknown box last in the moov or last in the second moof, which decides how far the
    // parse has come when the truncation happens. The 70000 given to the first fragment is what
    // makes the file larger than the read window.
    explicit ShrinkingFile(bool unknownInMoov) {
        Box moov = Moov({VideoTrack(1)});
        std::vector<Box> lastMoof = {Traf(1, 3000, SizedTrun(0, {{3000, 100, 0, 0}}))};
        const Box unknown = Box("abcd").Zeros(4);
        if (unknownInMoov) {
            moov.Add(unknown);
        } else {
            lastMoof.push_back(unknown);
        }
        Box file = Box::File()
                       .Add(Ftyp())
                       .Add(moov.Name("moov"))
                       .Add(Fragment(1, {Traf(1, 0, SizedTrun(0, {{3000, 100, 0, 0}}))}, 70000));
        // The size before the second fragment is added is the offset where that fragment will
        // start.
        secondFragment = static_cast<off_t>(file.Size());
        file.Add(Fragment(2, lastMoof));
        // The local box `moov` hides the field of the same name, hence `this->`.
        this->moov = static_cast<off_t>(file.Offset("moov"));
        bytes = file.Bytes();
    }
};

TEST(ParserReadFailure, AFileThatShrinksWhileReadIsAFailureNotAnIndex) {
    const ShrinkingFile inMoov(true);
    const ShrinkingFile atEnd(false);
    const struct {
        const char* name;
        // A reference, so the two inputs above must outlive the table.
        const ShrinkingFile& file;
        off_t shrinkTo;
    } cases[] = {
        // The zeros read instead of the second fragment would parse to a header error.
        {"shrinks before the second fragment is read", inMoov, inMoov.secondFragment},
        // The tree is read in full; only the codec bytes would be zeros, under a successful parse.
        {"shrinks before the codec bytes are copied", atEnd, atEnd.moov},
    };
    const ErrorCode shrunk = 0x80010004;
    for (const auto& c : cases) {
        TempFile onDisk(c.file.bytes);
        Logger::Create();
        auto* appender = new TruncatingAppender(onDisk.Path(), c.shrinkTo, "unknown atom detected");
        // The trigger is a log line, so the level has to let even the most detailed messages
        // through; if it were filtered out, the file would not shrink.
        appender->SetLevel(LOG_FINEST);
        ASSERT_TRUE(Logger::AddAppender(appender));
        ParserPtr parser = NewParser();
        EXPECT_EQ(parser->FeedFile(onDisk.Path()), shrunk) << c.name;
        EXPECT_TRUE(parser->GetTracks().empty()) << c.name;
        EXPECT_TRUE(parser->GetAllFrames().empty()) << c.name;
        EXPECT_TRUE(parser->GetInfo().moofs.empty()) << c.name;
        EXPECT_EQ(parser->GetInfo().header.size, 0u) << c.name;
        EXPECT_EQ(parser->GetInfo().payload.size, 0u) << c.name;
        EXPECT_EQ(parser->GetMaxFrameSize(), 0u) << c.name;
        // Unlike an input that merely lacks data, a failed read is not tried again: the end call
        // repeats the same code and the index stays empty.
        EXPECT_EQ(parser->FeedDataEnd(), shrunk) << c.name << ": the failure is for good";
        EXPECT_TRUE(parser->GetAllFrames().empty()) << c.name;
        Logger::Destroy(true);
    }
}

TEST_F(FeedTest, InputRulesAreStrictUntilChangedAndUnknownValuesChangeNothing) {
    EXPECT_EQ(parser->GetInputRules(), RuleSet::Strict);
    EXPECT_EQ(parser->SetInputRules(1), 0u);
    EXPECT_EQ(parser->GetInputRules(), RuleSet::Iso);
    // 2 is the first value past the known rule sets 0 and 1, and 0xFFFFFFFF the largest possible.
    // Iso is set beforehand, so a fallback to the strict default would be noticed.
    for (uint32_t bad : {2u, 0xFFFFFFFFu}) {
        EXPECT_EQ(parser->SetInputRules(bad), ParserError(MP4_ERR_INVALID_PARAMETERS)) << bad;
        EXPECT_EQ(parser->GetInputRules(), RuleSet::Iso) << bad;
    }
    // The size check comes first, so back() is not called on an empty list; the last message
    // belongs to the second bad value, printed as unsigned.
    EXPECT_TRUE(log.Messages().size() >= 2 && log.Messages().back() == "Unknown input rules 4294967295");
    EXPECT_EQ(parser->SetInputRules(0), 0u);
    EXPECT_EQ(parser->GetInputRules(), RuleSet::Strict);
}

}  // namespace
}  // namespace parser_test
