#pragma once
// What the parser tests share: a parser per test, files written to disk, and fragments put
// together from hand-made trafs when the stock builders are too regular.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "atoms/sampletableindex.h"
#include "boxbuilder.h"
#include "common/workerpool.h"
#include "logcapture.h"
#include "mp4parser.h"

namespace parser_test {

using namespace vexo_test;
using vexo::mp4parser::frame_list_t;
using vexo::mp4parser::frame_t;
using vexo::mp4parser::MP4Parser;
using vexo::mp4parser::ParserError;
using vexo::mp4parser::track_t;

struct ParserDeleter {
    void operator()(MP4Parser* parser) const { MP4Parser::ReleaseInstance(parser); }
};
using ParserPtr = std::unique_ptr<MP4Parser, ParserDeleter>;

inline ParserPtr NewParser() {
    ErrorCode err = 0;
    return ParserPtr(MP4Parser::GetInstance(err));
}

// Sets how table frames are shared among threads for one scope: `threads` workers (1: the calling
// thread only), for tables of any size, in tasks of `taskSamples` (0: the default share).
class TableThreadsFor {
  public:
    explicit TableThreadsFor(unsigned threads, uint64_t taskSamples = 0)
        : before_(vexo::mp4parser::GetTableThreads()), threadsBefore_(vexo::workerpool::Threads()) {
        vexo::mp4parser::table_threads_t setting;
        setting.minSamples = 0;
        setting.taskSamples = taskSamples;
        vexo::mp4parser::SetTableThreads(setting);
        vexo::workerpool::SetThreads(threads);
    }
    ~TableThreadsFor() {
        vexo::mp4parser::SetTableThreads(before_);
        vexo::workerpool::SetThreads(threadsBefore_);
    }
    TableThreadsFor(const TableThreadsFor&) = delete;
    TableThreadsFor& operator=(const TableThreadsFor&) = delete;

  private:
    vexo::mp4parser::table_threads_t before_;
    unsigned threadsBefore_;
};

// A file in the temporary directory, removed with the object.
class TempFile {
  public:
    explicit TempFile(const ByteVector& bytes) {
        char pattern[] = "/tmp/parser_test_XXXXXX";
        int fd = mkstemp(pattern);
        EXPECT_GE(fd, 0);
        _path = pattern;
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }
    ~TempFile() { std::remove(_path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const { return _path; }

  private:
    std::string _path;
};

// A traf of one trun; `mark` names the tfdt value's position.
inline Box Traf(uint32_t trackID, uint64_t baseMediaDecodeTime, const Box& trun,
                const std::string& mark = "tfdt") {
    return Box("traf")
        .Add(Tfhd(trackID))
        .Add(Box("tfdt", 1, 0).Mark(mark).U64(baseMediaDecodeTime))
        .Add(trun);
}

inline Box SizedTrun(uint32_t dataOffset, const std::vector<SampleSpec>& samples) {
    return Trun(kTrunDataOffset | kTrunDuration | kTrunSize | kTrunFlags | kTrunCompositionOffset, dataOffset,
                samples);
}

// A moof of the given trafs and an mdat of mdatBody zero bytes; marks "moof" and "sequence".
inline Box Fragment(uint32_t sequenceNumber, const std::vector<Box>& trafs, size_t mdatBody = 16) {
    Box moof = Box("moof").Add(Box("mfhd", 0, 0).Mark("sequence").U32(sequenceNumber));
    for (const Box& traf : trafs) moof.Add(traf);
    return Box::File().Add(moof.Name("moof")).Add(Box("mdat").Zeros(mdatBody));
}

}  // namespace parser_test
