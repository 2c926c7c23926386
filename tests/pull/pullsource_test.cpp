#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "datasourcepull.h"
#include "inputrules.h"
#include "mp4synth.h"
#include "parserfeeds.h"
#include "pullreaders.h"

namespace fs = std::filesystem;
using testsupport::MemoryPullReader;
using testsupport::Misbehaviour;
using vexo::mp4parser::MP4Parser;
using vexo::mp4parser::ParserError;
using vexo::mp4parser::RuleSet;

namespace {

std::vector<fs::path> CommittedInputs() {
    std::vector<fs::path> files;
    for (const char* dir : {"fuzz/regressions", "fuzz/corpus", "tests/data"}) {
        const fs::path below = fs::path(VEXO_SOURCE_DIR) / dir;
        if (!fs::is_directory(below)) continue;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(below))
            if (e.is_regular_file() && e.path().filename() != "README.md") files.push_back(e.path());
    }
    return files;
}

std::vector<uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Outcome {
    ErrorCode code;
    std::string index;
};

// The index, and every frame's bytes read back through the parser.
std::string FramesRead(MP4Parser& parser, const std::vector<uint8_t>& bytes) {
    std::string text;
    std::vector<uint8_t> buffer(bytes.size() + 1);
    for (const vexo::mp4parser::frame_t* f : parser.GetAllFrames()) {
        ErrorCode err = 0;
        const uint8_t* got = parser.GetData(buffer.data(), f->data.offset, f->data.size, err);
        const bool inside = f->data.offset <= bytes.size() && f->data.size <= bytes.size() - f->data.offset;
        if (got == nullptr) {
            if (inside && f->data.size != 0) text += "missing ";
        } else if (!inside || !std::equal(got, got + f->data.size, bytes.begin() + f->data.offset)) {
            text += "wrong ";
        }
    }
    return text;
}

Outcome ByFile(const fs::path& path, RuleSet rules) {
    testsupport::ParserPtr parser = testsupport::NewParser();
    parser->SetInputRules(static_cast<uint32_t>(rules));
    const ErrorCode code = parser->FeedFile(path.string());
    return {code, testsupport::DumpIndex(*parser)};
}

struct PullSetup {
    const char* name;
    PullOptions options;
    bool parallel;
    Misbehaviour every;  // kHalf: every read returns half of what is asked
};

PullOptions Options(uint64_t window, ReadThrough through = ReadThrough::kAuto) {
    PullOptions options;
    options.window = window;
    options.readThrough = through;
    return options;
}

const PullSetup kSetups[] = {
    {"default", PullOptions(), false, Misbehaviour::kNone},
    {"small window, parallel", Options(512), true, Misbehaviour::kNone},
    {"read through", Options(4096, ReadThrough::kAlways), false, Misbehaviour::kNone},
    {"half reads", Options(1024), true, Misbehaviour::kHalf},
};

}  // namespace

// Whatever the plan reads, the parser sees the input's bytes: every committed input gives the
// code and the index FeedFile gives, under both rule sets, and every frame reads back.
TEST(PullFeed, EveryCommittedInputIndexesAsFeedFile) {
    const std::vector<fs::path> files = CommittedInputs();
    ASSERT_GT(files.size(), 100u);
    size_t indexed = 0;
    for (const fs::path& file : files) {
        const std::vector<uint8_t> bytes = ReadAll(file);
        for (RuleSet rules : {RuleSet::Strict, RuleSet::Iso}) {
            const Outcome want = ByFile(file, rules);
            indexed += want.code == 0;
            for (const PullSetup& setup : kSetups) {
                MemoryPullReader reader(bytes, setup.parallel);
                if (setup.every == Misbehaviour::kHalf) reader.MisbehaveAt(0, Misbehaviour::kHalf);
                testsupport::ParserPtr parser = testsupport::NewParser();
                parser->SetInputRules(static_cast<uint32_t>(rules));
                const ErrorCode code = parser->FeedPull(reader, setup.options);
                const std::string what =
                    file.string() + " " + setup.name + " rules " + std::to_string(static_cast<int>(rules));
                EXPECT_EQ(code, want.code) << what;
                EXPECT_EQ(testsupport::DumpIndex(*parser), want.index) << what;
                EXPECT_EQ(FramesRead(*parser, bytes), "") << what;
                EXPECT_STREQ(parser->GetReadFailureText(), "") << what;
                if (setup.every != Misbehaviour::kHalf) {
                    EXPECT_EQ(parser->GetReadStats().reads, reader.Reads().size()) << what;
                }
            }
        }
    }
    EXPECT_GT(indexed, 20u);
}
