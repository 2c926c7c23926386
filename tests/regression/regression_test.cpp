#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness/parserharness.h"
#include "inputrules.h"
#include "mp4synth.h"
#include "parserfeeds.h"

namespace fs = std::filesystem;
using vexo::fuzzharness::Exercise;
using vexo::fuzzharness::FeedMode;
using vexo::fuzzharness::FeedModeName;
using vexo::mp4parser::RuleSet;

namespace {

constexpr FeedMode kModes[] = {FeedMode::kCompleteData, FeedMode::kChunked, FeedMode::kFile};

std::vector<fs::path> FilesBelow(const fs::path& dir) {
    std::vector<fs::path> files;
    if (!fs::is_directory(dir)) return files;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename() != "README.md") files.push_back(e.path());
    return files;
}

std::vector<uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void ExpectCleanInEveryMode(const std::vector<uint8_t>& bytes, const std::string& name) {
    for (vexo::mp4parser::RuleSet rules : {vexo::mp4parser::RuleSet::Strict, vexo::mp4parser::RuleSet::Iso}) {
        for (FeedMode mode : kModes) {
            vexo::fuzzharness::Findings findings = Exercise(mode, bytes.data(), bytes.size(), rules);
            EXPECT_TRUE(findings.problems.empty()) << name << " (" << FeedModeName(mode) << "):\n"
                                                   << findings.Text();
        }
    }
}

struct Outcome {
    ErrorCode code;
    std::string index;
};

Outcome Feed(testsupport::FeedMode mode, RuleSet rules, const fs::path& path,
             const std::vector<uint8_t>& bytes, uint64_t chunkSize) {
    testsupport::ParserPtr parser = testsupport::NewParser();
    EXPECT_EQ(parser->SetInputRules(static_cast<uint32_t>(rules)), 0u);
    ErrorCode code = testsupport::FeedWhole(*parser, mode, path.string(), bytes, chunkSize);
    return Outcome{code, testsupport::DumpIndex(*parser)};
}

}  // namespace

// Every input a fuzz run ever crashed on, the minimised corpus and the fixtures.
TEST(FuzzRegression, CommittedInputsRunCleanInEveryFeedMode) {
    std::vector<fs::path> files;
    for (const char* dir : {"fuzz/regressions", "fuzz/corpus", "tests/data"}) {
        std::vector<fs::path> found = FilesBelow(fs::path(VEXO_SOURCE_DIR) / dir);
        files.insert(files.end(), found.begin(), found.end());
    }
    ASSERT_FALSE(files.empty()) << "no inputs found below " << VEXO_SOURCE_DIR;
    for (const fs::path& file : files) ExpectCleanInEveryMode(ReadAll(file), file.string());
}

// The benchmarks' generator must produce what it claims, or their figures mean nothing.
TEST(FuzzRegression, SyntheticFileIndexesEveryFrame) {
    struct Case {
        const char* name;
        bool video, audio, wide;
    } cases[] = {{"audio and video", true, true, true},
                 {"video, 32-bit decode times", true, false, false},
                 {"audio only", false, true, true}};
    for (const Case& c : cases) {
        vexo::synth::SynthOptions options;
        options.seconds = 3;
        options.video = c.video;
        options.audio = c.audio;
        options.wideDecodeTimes = c.wide;
        options.keyframeBytes = 40;
        options.deltaFrameBytes = 10;
        options.audioFrameBytes = 5;
        vexo::synth::SynthSummary summary;
        std::vector<uint8_t> bytes = vexo::synth::BuildFragmentedFile(options, &summary);
        ErrorCode err = 0;
        vexo::mp4parser::MP4Parser* parser = vexo::mp4parser::MP4Parser::GetInstance(err);
        ASSERT_NE(parser, nullptr);
        EXPECT_EQ(parser->FeedCompleteData(bytes.data(), bytes.size()), 0u) << c.name;
        EXPECT_EQ(summary.videoFrames, c.video ? 90u : 0u) << c.name;
        EXPECT_EQ(summary.audioFrames, c.audio ? 141u : 0u) << c.name;  // ceil(3 * 48000 / 1024)
        EXPECT_EQ(parser->GetAllFrames().size(), summary.Frames()) << c.name;
        EXPECT_EQ(parser->GetInfo().moofs.size(), 3u) << c.name;
        const vexo::mp4parser::frame_list_t& audio = parser->GetFrames(vexo::synth::kAudioTrackId);
        if (c.audio && audio.size() == summary.audioFrames) {
            EXPECT_EQ(audio.back()->dts, 140 * 1024) << c.name;
            EXPECT_EQ(audio.back()->clockRate, 48000) << c.name;
        }
        const vexo::mp4parser::frame_list_t& video = parser->GetFrames(vexo::synth::kVideoTrackId);
        if (c.video && video.size() == summary.videoFrames) {
            EXPECT_EQ(video[61]->dts, 61 * 3000) << c.name;
            EXPECT_EQ(video[60]->flags, 0x02000000u) << c.name;  // the keyframe of second 2
            EXPECT_EQ(video[61]->flags, 0x01010000u) << c.name;
            EXPECT_EQ(video[61]->data.offset + video[61]->data.size, video[62]->data.offset) << c.name;
        }
        vexo::mp4parser::MP4Parser::ReleaseInstance(parser);
        ExpectCleanInEveryMode(bytes, c.name);
    }
}

// The progressive form of the same samples: every frame from the sample tables under iso rules,
// in the places and times the fragmented form gives them; refused as ever under strict rules.
TEST(FuzzRegression, SyntheticProgressiveFileIndexesEveryFrame) {
    vexo::synth::SynthOptions options;
    options.seconds = 3;
    options.keyframeBytes = 40;
    options.deltaFrameBytes = 10;
    options.audioFrameBytes = 5;
    vexo::synth::SynthSummary summary;
    const std::vector<uint8_t> bytes = vexo::synth::BuildProgressiveFile(options, &summary);
    ErrorCode err = 0;
    vexo::mp4parser::MP4Parser* parser = vexo::mp4parser::MP4Parser::GetInstance(err);
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(parser->FeedCompleteData(bytes.data(), bytes.size()),
              vexo::mp4parser::ParserError(vexo::mp4parser::MP4_ERR_NEED_MORE_DATA));
    ASSERT_EQ(parser->SetInputRules(static_cast<uint32_t>(vexo::mp4parser::RuleSet::Iso)), 0u);
    ASSERT_EQ(parser->FeedCompleteData(bytes.data(), bytes.size()), 0u);
    EXPECT_EQ(summary.Frames(), 90u + 141u);
    EXPECT_EQ(summary.fragments, 0u);
    EXPECT_EQ(parser->GetAllFrames().size(), summary.Frames());
    EXPECT_TRUE(parser->GetInfo().moofs.empty());
    const vexo::mp4parser::frame_list_t& audio = parser->GetFrames(vexo::synth::kAudioTrackId);
    ASSERT_EQ(audio.size(), summary.audioFrames);
    EXPECT_EQ(audio.back()->dts, 140 * 1024);
    EXPECT_EQ(audio.back()->flags, 0x02000000u);  // no stss: every sample is a sync sample
    const vexo::mp4parser::frame_list_t& video = parser->GetFrames(vexo::synth::kVideoTrackId);
    ASSERT_EQ(video.size(), summary.videoFrames);
    EXPECT_EQ(video[61]->dts, 61 * 3000);
    EXPECT_EQ(video[61]->cts, 3000);
    EXPECT_EQ(video[60]->flags, 0x02000000u);  // the keyframe of second 2
    EXPECT_EQ(video[61]->flags, 0x01010000u);
    EXPECT_EQ(video[61]->data.offset + video[61]->data.size, video[62]->data.offset);  // one chunk
    EXPECT_EQ(video[29]->data.offset + video[29]->data.size, audio[0]->data.offset);   // then audio's
    vexo::mp4parser::MP4Parser::ReleaseInstance(parser);
    ExpectCleanInEveryMode(bytes, "progressive");
}

// Every committed input gives the same result and the same index, byte for byte, whichever way it
// is fed: the file source's window and prefetching and the chunked source's growth must never
// change what the parser sees.
TEST(FeedModesDiffer, NowhereOnAnyCommittedInput) {
    std::vector<fs::path> files;
    for (const char* dir : {"fuzz/regressions", "fuzz/corpus", "tests/data"}) {
        std::vector<fs::path> found = FilesBelow(fs::path(VEXO_SOURCE_DIR) / dir);
        files.insert(files.end(), found.begin(), found.end());
    }
    ASSERT_GT(files.size(), 100u) << "inputs missing below " << VEXO_SOURCE_DIR;
    size_t indexed = 0;
    for (const fs::path& file : files) {
        const std::vector<uint8_t> bytes = ReadAll(file);
        for (RuleSet rules : {RuleSet::Strict, RuleSet::Iso}) {
            const Outcome want = Feed(testsupport::FeedMode::kCompleteData, rules, file, bytes, 0);
            indexed += want.code == 0;
            struct Other {
                testsupport::FeedMode mode;
                uint64_t chunkSize;
            };
            for (Other other :
                 {Other{testsupport::FeedMode::kFile, 0}, Other{testsupport::FeedMode::kChunks, 13},
                  Other{testsupport::FeedMode::kChunks, 65536}}) {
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
