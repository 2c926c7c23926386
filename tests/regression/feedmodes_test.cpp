// Every committed input (fuzz corpus, crash regressions, fixtures) gives the same result and the
// same index, byte for byte, whichever way it is fed: the file source's window and prefetching
// and the chunked source's growth must never change what the parser sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "inputrules.h"
#include "parserfeeds.h"

namespace fs = std::filesystem;
using testsupport::DumpIndex;
using testsupport::FeedMode;
using testsupport::FeedWhole;
using vexo::mp4parser::RuleSet;

namespace {

// Paths are absolute or relative just as VEXO_SOURCE_DIR is, and their order is whatever the
// directory iterator yields, so nothing may depend on it. A missing directory is skipped; the file
// count in the test catches a wrong root.
std::vector<fs::path> CommittedInputs() {
    std::vector<fs::path> files;
    for (const char* dir : {"fuzz/regressions", "fuzz/corpus", "tests/data"}) {
        fs::path root = fs::path(VEXO_SOURCE_DIR) / dir;
        if (!fs::is_directory(root)) continue;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file() && e.path().filename() != "README.md") files.push_back(e.path());
    }
    return files;
}

// Reads through the stream buffer, so no whitespace is skipped. A file that can't be opened gives
// an empty vector and no error.
std::vector<uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The index is taken even when code is not 0, so a refused input must also leave the same index in
// each mode.
struct Outcome {
    ErrorCode code;
    std::string index;
};

// Builds a new parser per call, so no state passes between modes. The rules must be set before
// feeding. The check is EXPECT because ASSERT can't be used in a function that returns a value.
Outcome Feed(FeedMode mode, RuleSet rules, const fs::path& path, const std::vector<uint8_t>& bytes,
             uint64_t chunkSize) {
    testsupport::ParserPtr parser = testsupport::NewParser();
    EXPECT_EQ(parser->SetInputRules(static_cast<uint32_t>(rules)), 0u);
    ErrorCode code = FeedWhole(*parser, mode, path.string(), bytes, chunkSize);
    return Outcome{code, DumpIndex(*parser)};
}

}  // namespace

TEST(FeedModesDiffer, NowhereOnAnyCommittedInput) {
    const std::vector<fs::path> files = CommittedInputs();
    ASSERT_GT(files.size(), 100u) << "inputs missing below " << VEXO_SOURCE_DIR;
    size_t indexed = 0;
    for (const fs::path& file : files) {
        const std::vector<uint8_t> bytes = ReadBytes(file);
        for (RuleSet rules : {RuleSet::Strict, RuleSet::Iso}) {
            const Outcome want = Feed(FeedMode::kCompleteData, rules, file, bytes, 0);
            // Adds 0 or 1 per rule set, so a file accepted under both counts twice.
            indexed += want.code == 0;
            struct Other {
                FeedMode mode;
                uint64_t chunkSize;
            };
            // Cuts at 13, 26 and 39 fall inside 4-byte fields; 65536 leaves small files in one
            // piece.
            for (Other other :
                 {Other{FeedMode::kFile, 0}, Other{FeedMode::kChunks, 13}, Other{FeedMode::kChunks, 65536}}) {
                const Outcome got = Feed(other.mode, rules, file, bytes, other.chunkSize);
                const std::string what = file.string() + " " + testsupport::FeedModeName(other.mode) + " " +
                                         std::to_string(other.chunkSize) + " rules " +
                                         std::to_string(static_cast<int>(rules));
                EXPECT_EQ(got.code, want.code) << what;
                EXPECT_EQ(got.index, want.index) << what;
            }
        }
    }
    EXPECT_GT(indexed, 20u);  // the comparison covers real indexes, not only refusals
}
