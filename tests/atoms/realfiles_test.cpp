// Files made by a real muxer read through every kind of data source give one and the same tree.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "atomtestsupport.h"
#include "logcapture.h"

using namespace vexo::mp4parser;
using namespace vexo_test;

namespace {

// Names carry no extension because two files are derived from each: the .mp4 itself and the
// .frames.tsv with the reference positions.
const char* const kAcceptedFixtures[] = {"video_nobframes", "video_bframes",  "audio_only",
                                         "av_90000_48000",  "av_15360_44100", "av_many_fragments"};

// The name may include a subfolder, as in "iso/dash".
std::string FixturePath(const std::string& name) {
    return std::string(VEXO_TEST_DATA_DIR) + "/" + name + ".mp4";
}

// Stream buffer iterators copy raw bytes and don't skip whitespace as formatted reading would. A
// file that can't be opened gives an empty vector and no error, so callers have to check for that.
ByteVector ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return ByteVector(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The tree's dump plus the fields the index reads, as one comparable text.
std::string Summary(const RootAtom& root) {
    // Expects a tree with a movie whose tracks reach down to a sample entry, and fragments with a
    // tfdt and a trun; none of these pointers is tested here. ReadThrough calls it only when there
    // is a movie.
    std::string text = root.ToString(0);
    for (const auto& trak : root.moov->traks) {
        const AtomSTSD& stsd = *trak.second->mdia->minf->stbl->stsd;
        const uint64_t config = stsd.entry->configOffset;
        text += "\ntrack " + std::to_string(trak.first) + " timescale " +
                std::to_string(trak.second->mdia->mdhd->cmtd.timescale) + " config at " +
                std::to_string(config);
    }
    for (const AtomMOOF* moof : root.moofs) {
        text += "\nmoof " + std::to_string(moof->mfhd->sequenceNumber);
        for (const auto& traf : moof->trafs) {
            const AtomTRUN& trun = *traf.second->trun;
            text += " | track " + std::to_string(traf.first) + " tfdt " +
                    std::to_string(traf.second->tfdt->baseMediaDecodeTime) + " samples " +
                    std::to_string(trun.sampleCount) + " offset " + std::to_string(trun.dataOffset) +
                    " duration " + std::to_string(trun.totalDuration);
            // The sizes are listed one by one, so two trees with equal totals but different
            // samples still give different text.
            for (uint32_t i = 0; i < trun.sampleCount; ++i)
                text += " " + std::to_string(trun.samples[i].size);
        }
    }
    return text;
}

// Takes ownership of the source and deletes it before returning. The summary is built first, while
// the source still exists.
std::string ReadThrough(DataSource* source, const std::string& name, const std::string& how) {
    RootAtom root;
    // A fatal assertion can't be used in a function that returns a value, so a failed read is
    // recorded and the function goes on.
    EXPECT_EQ(Hex(root.ReadAll(*source)), Hex(0)) << name << " through " << how;
    // Without a movie there is nothing to summarise; the empty text is what the caller tests for.
    std::string summary = root.moov == nullptr ? std::string() : Summary(root);
    delete source;
    return summary;
}

TEST(RealFiles, SameTreeFromEverySource) {
    for (const char* name : kAcceptedFixtures) {
        const std::string path = FixturePath(name);
        const ByteVector bytes = ReadFile(path);
        ASSERT_FALSE(bytes.empty()) << path;

        ErrorCode err = 0;
        DataSource* file = CreateFileSource(path.c_str(), &err);
        ASSERT_NE(file, nullptr) << path;
        const std::string fromFile = ReadThrough(file, name, "file");

        // The source is given the address of the vector's storage, so `bytes` must stay unchanged
        // until the read is done.
        const std::string fromConst =
            ReadThrough(CreateConstMemorySource(bytes.data(), bytes.size()), name, "block");

        // Feeding 1000 bytes at a time makes atoms straddle the pieces. A file of 2500 bytes
        // arrives as 1000, 1000 and 500, the last cut by the minimum.
        DataSource* chunked = CreateMemorySource(&err);
        for (size_t at = 0; at < bytes.size(); at += 1000) {
            ASSERT_EQ(chunked->Put(bytes.data() + at, std::min<size_t>(1000, bytes.size() - at)), 0u);
        }
        const std::string fromChunks = ReadThrough(chunked, name, "chunks");

        // Three failed reads would give three equal empty texts. Testing one for content is
        // enough, since the other two are compared with it.
        EXPECT_FALSE(fromFile.empty()) << name;
        EXPECT_EQ(fromConst, fromFile) << name;
        EXPECT_EQ(fromChunks, fromFile) << name;
    }
}

// The first frame of each track lies where the reference demuxer found it.
TEST(RealFiles, FirstSampleOffsetsMatchTheReference) {
    for (const char* name : kAcceptedFixtures) {
        std::ifstream tsv(std::string(VEXO_TEST_DATA_DIR) + "/" + name + ".frames.tsv");
        std::string header;
        // The first line holds the column names and would stop the extraction below at once.
        std::getline(tsv, header);
        std::map<uint32_t, std::pair<uint64_t, uint64_t>> firstByTrack;  // offset, size
        std::string stream;
        uint32_t trackID;
        uint64_t offset, size;
        // Takes the first four columns and drops the rest of the row, up to the line break. The
        // loop ends when a row can't be parsed, normally at the end of the file.
        while (tsv >> stream >> trackID >> offset >> size) {
            // emplace leaves an existing key alone, so later rows of a track don't overwrite its
            // first frame.
            firstByTrack.emplace(trackID, std::make_pair(offset, size));
            tsv.ignore(1 << 20, '\n');
        }
        // A missing or unreadable table leaves the map empty; without this check the comparison
        // loop would pass without comparing anything.
        ASSERT_FALSE(firstByTrack.empty()) << name;

        const ByteVector bytes = ReadFile(FixturePath(name));
        std::unique_ptr<DataSource> source(CreateConstMemorySource(bytes.data(), bytes.size()));
        RootAtom root;
        ASSERT_EQ(root.ReadAll(*source), 0u) << name;
        const AtomMOOF& moof = *root.moofs.front();
        for (const auto& expected : firstByTrack) {
            const AtomTRAF* traf = moof.trafs.count(expected.first) ? moof.trafs.at(expected.first) : nullptr;
            if (traf == nullptr) continue;  // the track starts in a later fragment
            // The run's data offset counts from the start of its moof, while the reference gives
            // file positions. A moof at 1000 with offset 200 means the first sample is at 1200.
            EXPECT_EQ(moof.start + traf->trun->dataOffset, expected.second.first)
                << name << " track " << expected.first;
            EXPECT_EQ(traf->trun->samples[0].size, expected.second.second)
                << name << " track " << expected.first;
        }
    }
}

// DASH and HLS segments as a server stores them (styp and sidx before each fragment): iso rules
// report none of their segment boxes, strict rules report each one as unknown, as always.
TEST(RealFiles, SegmentBoxesAreUnknownOnlyUnderStrictRules) {
    using Counts = std::map<std::string, int>;
    struct Case {
        const char* name;
        const InputRules* rules;
        Counts unknown;
    };
    // Each file is read under both rule sets, so the difference in the counts comes from the rules
    // alone.
    const Case cases[] = {
        {"iso/dash", &kIsoRules, {}},
        {"iso/dash", &kStrictRules, {{"sidx", 3}, {"styp", 3}}},
        {"iso/hls", &kIsoRules, {}},
        {"iso/hls", &kStrictRules, {{"sidx", 6}, {"styp", 3}}},
    };
    // Works as a set: a four-letter type is looked up as a substring. Unknown atoms outside this
    // list don't count.
    const std::string segmentTypes = "styp sidx ssix emsg prft free skip uuid meta mfra pdin";
    const std::string prefix = "unknown atom detected: `";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.rules == &kIsoRules ? " iso" : " strict"));
        const ByteVector bytes = ReadFile(FixturePath(c.name));
        ASSERT_FALSE(bytes.empty());
        std::unique_ptr<DataSource> source(CreateConstMemorySource(bytes.data(), bytes.size()));
        LogCapture log;
        RootAtom root;
        root.rules = c.rules;
        root.ReadAll(*source);
        Counts unknown;
        for (const std::string& message : log.Messages()) {
            // Root reports about the same atom start differently and are skipped here, so an atom
            // is counted once.
            if (message.compare(0, prefix.size(), prefix) != 0) continue;
            const std::string type = message.substr(prefix.size(), 4);
            if (segmentTypes.find(type) != std::string::npos) ++unknown[type];
        }
        // Whole maps are compared, so a listed type that appears without being expected fails as
        // well.
        EXPECT_EQ(unknown, c.unknown);
    }
}

}  // namespace
