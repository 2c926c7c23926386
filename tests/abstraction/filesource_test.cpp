#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/keptmemory.h"
#include "common/stringutils.h"
#include "datasource.h"
#include "datasourcefile.h"
#include "logcapture.h"

namespace {

// Offsets below are written relative to the window size, so the boundary cases stay on the
// boundary if that constant changes.
constexpr uint64_t kWindow = DataSourceFile::kReadWindowSize;

// No two neighbouring bytes alike and no period of 256, so a read from a wrong offset shows.
uint8_t PatternByte(uint64_t i) {
    // Folding in the higher bytes breaks the repeat: offset 0 gives 0 but offset 256 gives 1, and
    // offset 255 gives 255. A read that is off by exactly 256 therefore still mismatches.
    return static_cast<uint8_t>(i ^ (i >> 8) ^ (i >> 16));
}

// Builds the big-endian value that a read of width bytes at offset must return: the byte at the
// lowest offset ends up most significant. PatternValue(0, 4) is 0x00010203. Width may be at most
// 8, or the first bytes are shifted out.
uint64_t PatternValue(uint64_t offset, unsigned width) {
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value = value << 8 | PatternByte(offset + i);
    return value;
}

// The error text comes from strerror at run time, so the expected line follows the platform's
// wording instead of a fixed string.
std::string OpenFailureLine(const std::string& path, int error) {
    return "Unable to open file " + path + ". Error was: (" + std::to_string(error) + ") " + strerror(error);
}

// Gives each test its own directory and removes it afterwards. Files must be named through Path or
// WritePattern, because a name missing from the created list stays behind and makes the final
// rmdir fail.
class FileSourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Has to be a writable array: mkdtemp replaces the X characters in place, and the result
        // is then copied into dir.
        char pattern[] = "/tmp/vexo-ds-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // Entries go before the directory, since rmdir removes only an empty one. unlink acts on a
        // symlink itself, so dangling and looping links go too, and a name that was never created
        // merely makes it fail, which is ignored.
        for (const std::string& path : created) unlink(path.c_str());
        rmdir(dir.c_str());
    }

    // Registers the name for cleanup but creates nothing, which is how a test gets the path of a
    // missing file. It returns a copy, so later growth of the list cannot invalidate it.
    std::string Path(const char* name) {
        created.push_back(dir + "/" + name);
        return created.back();
    }

    std::string WritePattern(const char* name, uint64_t size) {
        std::string path = Path(name);
        std::vector<uint8_t> bytes(size);
        for (uint64_t i = 0; i < size; ++i) bytes[i] = PatternByte(i);
        FILE* file = fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        EXPECT_EQ(fwrite(bytes.data(), 1, size, file), size);
        // Closing flushes the stdio buffer, so the bytes are in the file before a test opens or
        // truncates it.
        fclose(file);
        return path;
    }

    std::unique_ptr<DataSource> Open(const std::string& path) {
        // Starts nonzero so the check below proves that a successful open writes 0, not that it
        // left the variable alone. The returned pointer can still be null after a failed
        // expectation, so callers assert on it before use.
        ErrorCode err = 1;
        std::unique_ptr<DataSource> source(CreateFileSource(path.c_str(), &err));
        EXPECT_EQ(err, 0u) << path;
        EXPECT_NE(source, nullptr) << path;
        return source;
    }

    std::string dir;
    std::vector<std::string> created;
};

// Maps a table's width to the matching reader. Anything other than 1, 2 or 4 reads eight bytes, so
// a new width needs its own case.
uint64_t ReadWidth(DataSource& source, unsigned width) {
    switch (width) {
        case 1:
            return source.ReadUI8();
        case 2:
            return source.ReadUI16();
        case 4:
            return source.ReadUI32();
        default:
            return source.ReadUI64();
    }
}

// Each path must be refused with a null source, one error code and one fatal line naming the
// cause. The fifo has no writer, so a plain blocking open for reading would hang the test here
// instead of failing it.
TEST_F(FileSourceTest, OpenFailuresNameTheCauseAndNeverBlock) {
    struct Case {
        const char* name;
        std::function<std::string()> makePath;
        std::function<std::string(const std::string&)> line;
    };
    // The inner lambda captures error by value because it is called from the loop, long after
    // openLine has returned.
    auto openLine = [](int error) {
        return [error](const std::string& path) { return OpenFailureLine(path, error); };
    };
    const Case cases[] = {
        {"empty path", [] { return std::string(); },
         [](const std::string&) { return std::string("Incorrect file path specified"); }},
        {"missing file", [&] { return Path("missing"); }, openLine(ENOENT)},
        {"directory", [&] { return dir; }, openLine(EISDIR)},
        {"fifo",
         [&] {
             std::string path = Path("fifo");
             EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
             return path;
         },
         openLine(EINVAL)},
        {"device", [] { return std::string("/dev/zero"); }, openLine(EINVAL)},
        {"dangling symlink",
         [&] {
             std::string path = Path("dangling");
             EXPECT_EQ(symlink((dir + "/nowhere").c_str(), path.c_str()), 0);
             return path;
         },
         openLine(ENOENT)},
        {"looping symlink",
         [&] {
             // loop-a points to loop-b and loop-b back to loop-a, so resolving either one never
             // reaches a file and ends in ELOOP.
             std::string path = Path("loop-a");
             EXPECT_EQ(symlink((dir + "/loop-b").c_str(), path.c_str()), 0);
             EXPECT_EQ(symlink(path.c_str(), Path("loop-b").c_str()), 0);
             return path;
         },
         openLine(ELOOP)},
    };
    for (const Case& c : cases) {
        // Runs the setup before the capture exists, and only once per case: a second call would
        // fail, because the fifo or link would already be there.
        std::string path = c.makePath();
        LogCapture capture;
        ErrorCode err = 0;
        EXPECT_EQ(CreateFileSource(path.c_str(), &err), nullptr) << c.name;
        EXPECT_EQ(err, 0x80010002u) << c.name;
        EXPECT_EQ(capture.Lines(), (std::vector<CapturedLine>{{LOG_FATAL, c.line(path)}})) << c.name;
    }
}

TEST_F(FileSourceTest, OpensRegularFileAndSymlinkToIt) {
    std::string path = WritePattern("data", 300);
    std::string link = Path("link");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    // Both names must give the same size, a cursor at 0 and the same first bytes, so a symlink is
    // followed to its target and not measured itself.
    for (const std::string& p : {path, link}) {
        std::unique_ptr<DataSource> source = Open(p);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source->GetSize(), 300u) << p;
        EXPECT_EQ(source->GetCursor(), 0u) << p;
        EXPECT_EQ(source->ReadUI32(), PatternValue(0, 4)) << p;
    }
}

TEST_F(FileSourceTest, GetDataChecksItsArgumentsAndKeepsTheCursor) {
    std::unique_ptr<DataSource> source = Open(WritePattern("data", 1000));
    ASSERT_NE(source, nullptr);
    source->SetCursor(123);
    struct Case {
        bool withDestination;
        uint64_t offset, length;
        ErrorCode code;
        const char* line;
    };
    // The two UINT64_MAX rows guard against overflow in the range check: 8 + UINT64_MAX wraps to
    // 7, and UINT64_MAX + 2 wraps to 1, both of which would look inside the 1000 bytes. The last
    // row shows that an empty range exactly at the end is valid.
    const Case cases[] = {
        {false, 0, 10, 0x80010003u, "pDestination can not be NULL on file source"},
        {true, 0, 1001, 0x80010003u, "Invalid data range"},
        {true, 1000, 1, 0x80010003u, "Invalid data range"},
        {true, 8, UINT64_MAX, 0x80010003u, "Invalid data range"},
        {true, UINT64_MAX, 2, 0x80010003u, "Invalid data range"},
        {true, 0, 1000, 0, nullptr},
        {true, 990, 10, 0, nullptr},
        {true, 1000, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        std::string name = FormatString("offset %llu length %llu", static_cast<unsigned long long>(c.offset),
                                        static_cast<unsigned long long>(c.length));
        LogCapture capture;
        std::vector<uint8_t> buffer(1000, 0xEE);
        uint8_t* destination = c.withDestination ? buffer.data() : nullptr;
        ErrorCode err = 0;
        const uint8_t* data = source->GetData(destination, c.offset, c.length, &err);
        EXPECT_EQ(err, c.code) << name;
        // On success the caller's own buffer comes back, not a pointer into the source; on failure
        // the result is null.
        EXPECT_EQ(data, c.code == 0 ? destination : nullptr) << name;
        if (c.code != 0) {
            EXPECT_EQ(capture.Lines(), (std::vector<CapturedLine>{{LOG_FATAL, c.line}})) << name;
        }
        // The code test sits in the loop condition because refused rows carry lengths up to
        // UINT64_MAX, which would run far past the 1000-byte buffer.
        for (uint64_t i = 0; c.code == 0 && i < c.length; ++i) {
            ASSERT_EQ(buffer[i], PatternByte(c.offset + i)) << name << " byte " << i;
        }
        EXPECT_EQ(source->GetCursor(), 123u) << name;
    }
}

// Whether or not the window already holds the cursor, a failed GetData leaves cursor reads alone.
TEST_F(FileSourceTest, ShortGetDataReportsCode4AndCursorReadsStayPut) {
    for (bool primeWindow : {false, true}) {
        std::string path = WritePattern(primeWindow ? "primed" : "cold", 1000);
        std::unique_ptr<DataSource> source = Open(path);
        ASSERT_NE(source, nullptr);
        source->SetCursor(10);
        if (primeWindow) {
            EXPECT_EQ(source->ReadUI32(), PatternValue(10, 4));
        }
        // The file shrinks after the open, so 900 + 100 still fits the size of 1000 the source
        // started with. The range check passes and the read itself comes up short, with 50 of 100
        // bytes present.
        ASSERT_EQ(truncate(path.c_str(), 950), 0);
        LogCapture capture;
        std::vector<uint8_t> buffer(100);
        ErrorCode err = 0;
        EXPECT_EQ(source->GetData(buffer.data(), 900, 100, &err), nullptr) << primeWindow;
        EXPECT_EQ(err, 0x80010004u) << primeWindow;
        // The error number is 0 because reaching the end of a file early is not a system error.
        EXPECT_EQ(capture.Lines(),
                  (std::vector<CapturedLine>{
                      {LOG_FATAL, FormatString("read failed. Error was: (0) %s", strerror(0))}}))
            << primeWindow;
        // The cursor is 10 in the cold run and 14 in the primed one. Either way the next four
        // bytes lie below 950, so they must read correctly, and the failed GetData must not count
        // as a read failure.
        uint64_t cursor = source->GetCursor();
        EXPECT_EQ(source->ReadUI32(), PatternValue(cursor, 4)) << primeWindow;
        EXPECT_EQ(source->GetReadFailure(), 0u) << primeWindow;
    }
}

TEST_F(FileSourceTest, ReadsAcrossWindowBoundaries) {
    // The extra 17 bytes leave a short piece after the last full window, so reads near the end
    // meet a window that cannot be filled completely.
    const uint64_t size = 3 * kWindow + 17;
    std::unique_ptr<DataSource> source = Open(WritePattern("data", size));
    ASSERT_NE(source, nullptr);
    struct Case {
        uint64_t prime;  // a one-byte read first, to place the window
        uint64_t position;
        unsigned width;
    };
    // Covers reads that split across the first boundary, one that ends exactly on it (kWindow - 4,
    // width 4), one that starts on it, and moves backwards such as 100 to 99, where the wanted
    // bytes begin just before the primed position.
    const Case cases[] = {
        {0, kWindow - 2, 4},
        {0, kWindow - 4, 8},
        {0, kWindow - 1, 2},
        {0, kWindow - 4, 4},
        {0, kWindow, 1},
        {kWindow + 5, 3, 8},
        {100, 99, 4},
        {size - 1, size - 1, 1},
        {0, size - 4, 4},
        {size - 8, size - 8, 8},
        {5, 2 * kWindow + 3, 4},
        {size - 1, 0, 8},
    };
    for (const Case& c : cases) {
        std::string name =
            FormatString("prime %llu read %u at %llu", static_cast<unsigned long long>(c.prime), c.width,
                         static_cast<unsigned long long>(c.position));
        // One source serves the whole table, so without this priming read the window would be
        // wherever the previous case left it.
        source->SetCursor(c.prime);
        EXPECT_EQ(source->ReadUI8(), PatternByte(c.prime)) << name;
        source->SetCursor(c.position);
        EXPECT_EQ(ReadWidth(*source, c.width), PatternValue(c.position, c.width)) << name;
        EXPECT_EQ(source->GetCursor(), c.position + c.width) << name;
    }
    // One check after the loop is enough, because a read failure stays set once it has happened.
    EXPECT_EQ(source->GetReadFailure(), 0u);
}

// Prefetch changes no byte a reader sees: overlapping the window, past the end, larger than it takes.
TEST_F(FileSourceTest, PrefetchedRangesReadAsTheFile) {
    const uint64_t size = 3 * kWindow + 17;
    // The largest length a prefetch accepts; the row using kMax + 1 must be ignored without
    // harming the read that follows.
    const uint64_t kMax = DataSourceFile::kMaxPrefetchSize;
    std::unique_ptr<DataSource> source = Open(WritePattern("data", size));
    ASSERT_NE(source, nullptr);
    struct Case {
        uint64_t prime;  // a one-byte read first, to place the window
        uint64_t offset, length;
        uint64_t position;
        unsigned width;
    };
    const Case cases[] = {
        {0, 0, 100, 92, 8},                          // inside the window already
        {10, 12, 2 * kWindow, 2 * kWindow, 8},       // keeps the window's tail, reads the rest
        {0, kWindow + 3, 40, kWindow + 39, 4},       // straddles the end of the range: a refill
        {size - 1, size - 20, 1000, size - 8, 8},    // clamped at the end of the file
        {0, size, 16, 7, 1},                         // at the end: nothing to fetch
        {0, 5, kMax + 1, 2 * kWindow + 1, 4},        // too large: ignored
        {kWindow, kWindow - 8, 16, kWindow - 8, 8},  // before the window, overlapping its start
    };
    for (const Case& c : cases) {
        std::string name = FormatString(
            "prime %llu prefetch %llu+%llu read %u at %llu", static_cast<unsigned long long>(c.prime),
            static_cast<unsigned long long>(c.offset), static_cast<unsigned long long>(c.length), c.width,
            static_cast<unsigned long long>(c.position));
        source->SetCursor(c.prime);
        EXPECT_EQ(source->ReadUI8(), PatternByte(c.prime)) << name;
        source->Prefetch(c.offset, c.length);
        // Prefetch may move the window but not the cursor, which still stands just after the
        // priming byte.
        EXPECT_EQ(source->GetCursor(), c.prime + 1) << name;
        source->SetCursor(c.position);
        EXPECT_EQ(ReadWidth(*source, c.width), PatternValue(c.position, c.width)) << name;
        // Reads the start of the prefetched range as well. The row whose offset equals size has no
        // byte there, and reading it would fail the source for the remaining cases, so the last
        // byte of the file is used instead.
        source->SetCursor(c.offset < size ? c.offset : size - 1);
        EXPECT_EQ(source->ReadUI8(), PatternByte(c.offset < size ? c.offset : size - 1)) << name;
    }
    EXPECT_EQ(source->GetReadFailure(), 0u);
}

// A prefetch that comes up short (the file shrank) is no failure by itself; the read that
// needs the missing bytes is.
TEST_F(FileSourceTest, ShortPrefetchFailsOnlyTheReadThatNeedsMissingBytes) {
    std::string path = WritePattern("data", 4 * kWindow);
    std::unique_ptr<DataSource> source = Open(path);
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(truncate(path.c_str(), 1000), 0);
    LogCapture capture;
    source->Prefetch(900, 400);
    EXPECT_EQ(source->GetReadFailure(), 0u);
    source->SetCursor(990);
    // Bytes 990 to 997 lie below the new end at 1000, so this read succeeds from what the prefetch
    // could get. The next one needs 998 to 1001, two of which are gone, and yields 0 as a whole
    // instead of a partial value.
    EXPECT_EQ(source->ReadUI64(), PatternValue(990, 8));
    EXPECT_EQ(source->ReadUI32(), 0u);
    EXPECT_EQ(source->GetReadFailure(), 0x80010004u);
    EXPECT_EQ(capture.Lines().size(), 1u);
}

// Retained bytes come back by Prefetch once the window has moved on, and equal the file's; a range
// the window did not hold is read from the file instead.
TEST_F(FileSourceTest, RetainedRangesServeLaterPrefetches) {
    const uint64_t size = 4 * kWindow;
    std::string path = WritePattern("data", size);
    std::unique_ptr<DataSource> source = Open(path);
    ASSERT_NE(source, nullptr);
    struct Case {
        uint64_t offset, length;
    };
    const Case retained[] = {{100, 700}, {kWindow + 3, 2000}, {3 * kWindow, 60}};
    for (const Case& c : retained) {
        // The read comes first to bring the range into the window, since Retain copies from there
        // and does not fetch.
        source->SetCursor(c.offset);
        EXPECT_EQ(source->ReadUI32(), PatternValue(c.offset, 4));
        source->Retain(c.offset, c.length);
    }
    source->Retain(2 * kWindow, 100);                        // not in the window: nothing kept
    ASSERT_EQ(truncate(path.c_str(), 3 * kWindow + 30), 0);  // later reads of the file would see less
    for (const Case& c : retained) {
        source->Prefetch(c.offset, c.length);
        // Reads the last eight bytes of each range. For the third that is 3 * kWindow + 52 to +
        // 59, beyond the new end at + 30, so only the retained copy can supply them.
        source->SetCursor(c.offset + c.length - 8);
        // The last range lies partly past the new end: its bytes come from the copy.
        EXPECT_EQ(source->ReadUI64(), PatternValue(c.offset + c.length - 8, 8)) << c.offset;
    }
    // Still clean here although the file has shrunk; the failure surfaces once the copies are
    // dropped below.
    EXPECT_EQ(source->GetReadFailure(), 0u);
    LogCapture capture;
    source->ForgetRetained();  // the copies outlived a shrink: the source fails now
    EXPECT_EQ(source->GetReadFailure(), 0x80010004u);
}

// Many retained ranges, megabytes of them in several chunks: each comes back by Prefetch without
// a read of the file, the window standing on the kept bytes; once they are forgotten the window
// holds nothing of them and reads go to the file again.
TEST_F(FileSourceTest, ManyRetainedRangesComeBackWithoutReads) {
    // As the top-level scan keeps boxes: a header read, then what the window holds of the box.
    const uint64_t step = 8192;
    const uint64_t length = 3000;
    const uint64_t count = 512;
    std::unique_ptr<DataSource> source = Open(WritePattern("data", count * step + 16));
    ASSERT_NE(source, nullptr);
    for (uint64_t i = 0; i < count; ++i) {
        source->SetCursor(i * step + 5);
        EXPECT_EQ(source->ReadUI32(), PatternValue(i * step + 5, 4));
        source->Retain(i * step + 5, length);
    }
    const uint64_t reads = source->GetReadStats().reads;
    // In the order they were kept, every other one: Prefetch goes on past those it skips.
    for (uint64_t i = 0; i < count; i += 2) {
        const uint64_t offset = i * step + 5;
        source->Prefetch(offset, length);
        source->SetCursor(offset);
        const uint8_t* held = source->PeekAtCursor(length);
        ASSERT_NE(held, nullptr) << i;
        EXPECT_EQ(held[0], PatternByte(offset)) << i;
        EXPECT_EQ(held[length - 1], PatternByte(offset + length - 1)) << i;
        source->SetCursor(offset + length - 8);
        EXPECT_EQ(source->ReadUI64(), PatternValue(offset + length - 8, 8)) << i;
    }
    EXPECT_EQ(source->GetReadStats().reads, reads);
    source->ForgetRetained();
    // Within the range the window last stood on: read from the file now.
    const uint64_t last = (count - 2) * step + 5;
    source->SetCursor(last + 16);
    EXPECT_EQ(source->ReadUI64(), PatternValue(last + 16, 8));
    EXPECT_EQ(source->GetReadStats().reads, reads + 1);
    EXPECT_EQ(source->GetReadFailure(), 0u);
}

// Once forgotten, the retained copies are the source's no more: their chunks go to the kept pool
// while its cap leaves room (for the next parser's copies), else back to the system at once.
TEST_F(FileSourceTest, ForgottenChunksGoToTheKeptPoolUnderItsCap) {
    namespace kept = vexo::keptmemory;
    const uint64_t savedCap = kept::Cap();
    const uint64_t step = 8192;
    const uint64_t length = 3000;
    const uint64_t count = 512;  // 1.5 MB in chunks of 128 KiB and more
    std::string path = WritePattern("data", count * step + 16);
    for (const uint64_t cap : {uint64_t{64} << 20, uint64_t{0}}) {
        kept::FreeAll();
        kept::SetCap(cap);
        std::unique_ptr<DataSource> source = Open(path);
        ASSERT_NE(source, nullptr);
        for (uint64_t i = 0; i < count; ++i) {
            source->SetCursor(i * step);
            EXPECT_EQ(source->ReadUI32(), PatternValue(i * step, 4));
            source->Retain(i * step, length);
        }
        EXPECT_EQ(kept::KeptBytes(), 0u) << cap;
        source->ForgetRetained();
        if (cap == 0) {
            EXPECT_EQ(kept::KeptBytes(), 0u);
        } else {
            EXPECT_GE(kept::KeptBytes(), count * length);
        }
        // Nothing of them is read again: the window reads the file.
        source->SetCursor(7);
        EXPECT_EQ(source->ReadUI64(), PatternValue(7, 8));
        EXPECT_EQ(source->GetReadFailure(), 0u);
    }
    kept::FreeAll();
    kept::SetCap(savedCap);
}

TEST_F(FileSourceTest, ReadBufferLargerThanTheWindow) {
    const uint64_t size = 3 * kWindow + 17;
    std::unique_ptr<DataSource> source = Open(WritePattern("data", size));
    ASSERT_NE(source, nullptr);
    struct Case {
        uint64_t position, length;
    };
    // The lengths run from exactly one window at an odd offset to the whole file, so a request
    // larger than one window can start before, on or after a boundary.
    for (Case c :
         {Case{3, 2 * kWindow + 5}, Case{0, size}, Case{kWindow - 1, kWindow + 1}, Case{7, kWindow}}) {
        std::vector<uint8_t> buffer(c.length);
        source->SetCursor(c.position);
        source->ReadBuffer(buffer.data(), c.length);
        EXPECT_EQ(source->GetCursor(), c.position + c.length) << c.position << "+" << c.length;
        for (uint64_t i = 0; i < c.length; ++i) {
            ASSERT_EQ(buffer[i], PatternByte(c.position + i))
                << c.position << "+" << c.length << " byte " << i;
        }
        // The window stays coherent after a direct read.
        if (c.position + c.length < size) {
            // Skipped for the row that reads the whole file: its cursor is then at size, and one
            // more read would fail the source.
            EXPECT_EQ(source->ReadUI8(), PatternByte(c.position + c.length)) << c.position;
        }
    }
}

// A file that shrinks under the source, or a read past its end, fails for good without stopping
// the process: one log line, zeros from every reader, and code 4 from GetReadFailure.
TEST_F(FileSourceTest, FailedCursorReadIsStickyAndYieldsZeros) {
    struct Case {
        const char* name;
        uint64_t truncateTo;  // 0: leave the file whole and read past its end
        uint64_t position;
    };
    const uint64_t size = 4 * kWindow;
    // In the second row the file ends two bytes into a four-byte read, and in the last row only
    // two of four bytes exist. Both must give 0 with no trace of the bytes that were there.
    const Case cases[] = {
        {"shrunk below the cursor", 1000, 2 * kWindow},
        {"shrunk inside the read", 2 * kWindow + 2, 2 * kWindow},
        {"shrunk under a large buffer read", 1000, 5},
        {"read past the end", 0, size - 2},
    };
    for (const Case& c : cases) {
        std::string path = WritePattern(c.name, size);
        std::unique_ptr<DataSource> source = Open(path);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source->ReadUI32(), PatternValue(0, 4)) << c.name;
        if (c.truncateTo != 0) {
            ASSERT_EQ(truncate(path.c_str(), c.truncateTo), 0) << c.name;
        }
        LogCapture capture;
        source->SetCursor(c.position);
        // Only the row at position 5 goes this way, to reach the large buffer read. The 0xAA fill
        // shows that the whole buffer is zeroed, including the 995 bytes that were still in the
        // file.
        if (c.position < kWindow) {
            std::vector<uint8_t> big(2 * kWindow, 0xAA);
            source->ReadBuffer(big.data(), big.size());
            EXPECT_EQ(big, std::vector<uint8_t>(big.size(), 0)) << c.name;
        } else {
            EXPECT_EQ(source->ReadUI32(), 0u) << c.name;
        }
        EXPECT_EQ(source->GetReadFailure(), 0x80010004u) << c.name;
        // Offset 1 is within the truncated file and holds a nonzero byte, so a 0 here proves that
        // the earlier failure now governs reads that could otherwise succeed.
        source->SetCursor(1);
        EXPECT_EQ(source->ReadUI8(), 0u) << c.name;
        EXPECT_EQ(source->ReadUI16(), 0u) << c.name;
        EXPECT_EQ(source->ReadUI64(), 0u) << c.name;
        uint8_t small[3] = {1, 2, 3};
        source->ReadBuffer(small, sizeof(small));
        EXPECT_EQ(std::vector<uint8_t>(small, small + 3), std::vector<uint8_t>(3, 0)) << c.name;
        // The cursor keeps advancing after a failure, 1 + 1 + 2 + 8 + 3 = 15, so a caller that
        // loops on the cursor still makes progress.
        EXPECT_EQ(source->GetCursor(), 1u + 1 + 2 + 8 + 3) << c.name;
        EXPECT_EQ(capture.Lines(),
                  (std::vector<CapturedLine>{
                      {LOG_FATAL, "seek/read failed. Error was: (0) Unexpected end of file"}}))
            << c.name;
    }
}

TEST_F(FileSourceTest, BufferAccessorsWarnAndPutIsRefused) {
    std::unique_ptr<DataSource> source = Open(WritePattern("data", 10));
    ASSERT_NE(source, nullptr);
    LogCapture capture;
    EXPECT_EQ(source->GetInternalBuffer(), nullptr);
    EXPECT_EQ(source->GetInternalBufferSize(), 0u);
    uint8_t byte = 0;
    // Put is refused by its code alone: the log compared below holds just the two accessor
    // warnings, and the size stays 10.
    EXPECT_EQ(source->Put(&byte, 1), 0x80010005u);
    EXPECT_EQ(source->GetSize(), 10u);
    EXPECT_EQ(capture.Lines(), (std::vector<CapturedLine>{
                                   {LOG_WARNING, "GetInternalBuffer called on DataSourceFile"},
                                   {LOG_WARNING, "GetInternalBufferSize called on DataSourceFile"},
                               }));
    // SetCursor takes any value without checking it against the size; a position past the end
    // matters only when something reads there.
    source->SetCursor(UINT64_MAX);
    EXPECT_EQ(source->GetCursor(), UINT64_MAX);
}

TEST(DataSourceErrorTextTest, DescribesEveryLocalCode) {
    struct Case {
        ErrorCode code;
        const char* text;
    };
    // The rows past 0x80010005 pin the fallback text, so a newly added code has to be moved out of
    // the unknown group here.
    const Case cases[] = {
        {0x80010000u, "OK"},
        {0x80010001u, "Functionality not yet implemented"},
        {0x80010002u, "Opening file failed"},
        {0x80010003u, "Invalid function parameters"},
        {0x80010004u, "Specified range not available"},
        {0x80010005u, "Data source does not support put method"},
        {0x80010006u, "unknown"},
        {0x80010009u, "unknown"},
        {0x8001FFFFu, "unknown"},
    };
    for (const Case& c : cases) EXPECT_STREQ(GetErrorDescription(c.code), c.text) << std::hex << c.code;
}

}  // namespace
