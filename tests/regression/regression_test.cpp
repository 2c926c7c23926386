#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "atoms/indexbuilder.h"
#include "framerecords.h"
#include "harness/parserharness.h"
#include "inputrules.h"
#include "mp4synth.h"
#include "parserfeeds.h"
#include "parsertestsupport.h"

namespace fs = std::filesystem;
using vexo::fuzzharness::Exercise;
using vexo::fuzzharness::FeedMode;
using vexo::fuzzharness::FeedModeName;
using vexo::mp4parser::RuleSet;

namespace {

// These are the harness's modes. The testsupport enum of the same name is a different type, which
// is why it is written with its namespace wherever the comparison needs it.
constexpr FeedMode kModes[] = {FeedMode::kCompleteData, FeedMode::kChunked, FeedMode::kFile};

// The directory check comes first because constructing the iterator on a missing path throws. A
// missing directory therefore looks the same as an empty one, and callers must check that they got
// enough files.
std::vector<fs::path> FilesBelow(const fs::path& dir) {
    std::vector<fs::path> files;
    if (!fs::is_directory(dir)) return files;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename() != "README.md") files.push_back(e.path());
    return files;
}

// Every input a fuzz run ever crashed on, the minimised corpus and the fixtures.
std::vector<fs::path> CommittedInputs() {
    std::vector<fs::path> files;
    for (const char* dir : {"fuzz/regressions", "fuzz/corpus", "tests/data"}) {
        std::vector<fs::path> found = FilesBelow(fs::path(VEXO_SOURCE_DIR) / dir);
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

// Binary mode keeps the bytes as stored on platforms that translate line ends. An unreadable file
// comes back empty and is then fed as an empty input.
std::vector<uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes six runs per input, two rule sets times three modes. A failure doesn't stop the others,
// and name is what ties a message to its input, since the check sits here and not in the calling
// test.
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

// path and bytes must describe the same content: which of them is read depends on the mode.
// chunkSize matters to the chunked mode, and the other modes are passed 0.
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
    const std::vector<fs::path> files = CommittedInputs();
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
    const std::vector<fs::path> files = CommittedInputs();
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

// A first index held as compact records, its frame_t lists built only when asked for, equals the
// index built as frame_t objects at once, field by field and in order, on every committed input
// under both rule sets and every feed; the frames copied out of the records without building any
// list equal the lists built afterwards. Sample tables are written as records by one worker and by
// several, in tasks of a chunk (the eager build takes them frame by frame, on the calling thread).
// Counts how many inputs were held as records, and how many of them came from sample tables.
TEST(FrameRecords, EqualTheFramesBuiltAtOnceOnEveryCommittedInput) {
    const std::vector<fs::path> files = CommittedInputs();
    ASSERT_GT(files.size(), 100u) << "inputs missing below " << VEXO_SOURCE_DIR;
    size_t lazy = 0;
    size_t fromTables = 0;
    for (const fs::path& file : files) {
        const std::vector<uint8_t> bytes = ReadAll(file);
        for (RuleSet rules : {RuleSet::Strict, RuleSet::Iso}) {
            for (testsupport::FeedMode mode : testsupport::kFeedModes) {
                for (unsigned workers : {1u, 3u}) {
                    parser_test::TableThreadsFor threads(workers, workers == 1 ? 0 : 1);
                    const std::string what = file.string() + " " + testsupport::FeedModeName(mode) +
                                             " rules " + std::to_string(static_cast<int>(rules)) +
                                             " workers " + std::to_string(workers);
                    vexo::mp4parser::SetFrameRecords(false);
                    testsupport::ParserPtr eager = testsupport::NewParser();
                    ASSERT_EQ(eager->SetInputRules(static_cast<uint32_t>(rules)), 0u);
                    const ErrorCode eagerCode =
                        testsupport::FeedWhole(*eager, mode, file.string(), bytes, 4096);
                    vexo::mp4parser::SetFrameRecords(true);
                    testsupport::ParserPtr parser = testsupport::NewParser();
                    ASSERT_EQ(parser->SetInputRules(static_cast<uint32_t>(rules)), 0u);
                    const uint64_t asked = vexo::mp4parser::FrameArena::FramesAskedFor();
                    const ErrorCode code = testsupport::FeedWhole(*parser, mode, file.string(), bytes, 4096);
                    const bool held = code == 0 && vexo::mp4parser::FrameArena::FramesAskedFor() == asked &&
                                      !parser->GetAllFrames().empty();
                    // Copied first, from the records when they are held; then the lists are built.
                    testsupport::ParserPtr copied = testsupport::NewParser();
                    ASSERT_EQ(copied->SetInputRules(static_cast<uint32_t>(rules)), 0u);
                    EXPECT_EQ(testsupport::FeedWhole(*copied, mode, file.string(), bytes, 4096), code)
                        << what;
                    const std::string copies = testsupport::DumpCopiedFrames(*copied);
                    EXPECT_EQ(copies, testsupport::DumpListedFrames(*copied)) << what;
                    EXPECT_EQ(code, eagerCode) << what;
                    EXPECT_EQ(testsupport::DumpIndex(*parser), testsupport::DumpIndex(*eager)) << what;
                    EXPECT_EQ(copies, testsupport::DumpListedFrames(*eager)) << what;
                    const vexo::mp4parser::update_t& got = parser->GetLastUpdate();
                    const vexo::mp4parser::update_t& want = eager->GetLastUpdate();
                    EXPECT_EQ(got.framesAdded, want.framesAdded) << what;
                    EXPECT_EQ(got.allFramesFrom, want.allFramesFrom) << what;
                    EXPECT_EQ(got.fragmentCount, want.fragmentCount) << what;
                    EXPECT_EQ(got.tracks.size(), want.tracks.size()) << what;
                    lazy += held;
                    fromTables += held && parser->GetInfo().moofs.empty();
                }
            }
        }
    }
    EXPECT_GT(lazy, 20u);        // real indexes were held as records, not only refusals
    EXPECT_GT(fromTables, 40u);  // and the progressive fixtures among them
}

// A feed whose frames nobody asks for builds no frame_t, in every feed mode, from fragments or from
// sample tables (written by one worker or several): the tracks, counts, fragments and frames copied
// out are there all the same. The first request builds them all, once; later ones build nothing more.
TEST(FrameRecords, AFeedWhoseFramesNobodyAsksForBuildsNoFrame) {
    struct Case {
        const char* name;
        bool progressive;
        unsigned workers;
    } cases[] = {{"fragmented", false, 1}, {"progressive", true, 1}, {"progressive on 4 workers", true, 4}};
    using vexo::mp4parser::FrameArena;
    for (const Case& c : cases) {
        vexo::synth::SynthOptions options;
        options.seconds = 20;
        vexo::synth::SynthSummary summary;
        const std::vector<uint8_t> bytes = c.progressive
                                               ? vexo::synth::BuildProgressiveFile(options, &summary)
                                               : vexo::synth::BuildFragmentedFile(options, &summary);
        const std::string path = ::testing::TempDir() + "/records.mp4";
        ASSERT_TRUE(vexo::synth::WriteBytes(path, bytes));
        parser_test::TableThreadsFor threads(c.workers, 64);
        for (testsupport::FeedMode mode : testsupport::kFeedModes) {
            const std::string what = std::string(c.name) + " " + testsupport::FeedModeName(mode);
            testsupport::ParserPtr parser = testsupport::NewParser();
            // Only the iso rules read sample tables.
            ASSERT_EQ(
                parser->SetInputRules(static_cast<uint32_t>(c.progressive ? RuleSet::Iso : RuleSet::Strict)),
                0u);
            const uint64_t before = FrameArena::FramesAskedFor();
            ASSERT_EQ(testsupport::FeedWhole(*parser, mode, path, bytes, 65536), 0u) << what;
            uint64_t counted = 0;
            for (const auto& entry : parser->GetTracks()) counted += parser->CountFrames(entry.first);
            EXPECT_EQ(counted, summary.Frames()) << what;
            EXPECT_EQ(parser->GetFragmentCount(), summary.fragments) << what;
            vexo::mp4parser::frame_t last;
            EXPECT_EQ(parser->CopyMergedFrames(summary.Frames() - 1, 5, &last), 1u) << what;
            vexo::mp4parser::frame_t firstVideo;
            EXPECT_EQ(parser->CopyFrames(vexo::synth::kVideoTrackId, 0, 1, &firstVideo), 1u) << what;
            EXPECT_EQ(FrameArena::FramesAskedFor(), before) << what << ": no frame_t built";
            ASSERT_EQ(parser->GetAllFrames().size(), summary.Frames()) << what;
            EXPECT_EQ(FrameArena::FramesAskedFor(), before + summary.Frames()) << what;
            EXPECT_EQ(parser->GetFrames(vexo::synth::kVideoTrackId).size(), summary.videoFrames) << what;
            EXPECT_EQ(parser->GetFragment(0) != nullptr, !c.progressive) << what;
            EXPECT_EQ(FrameArena::FramesAskedFor(), before + summary.Frames()) << what << ": built once";
            EXPECT_EQ(parser->GetAllFrames().back()->dts, last.dts) << what;
            EXPECT_EQ(parser->GetFrame(vexo::synth::kVideoTrackId, 0)->data.offset, firstVideo.data.offset)
                << what;
        }
        std::remove(path.c_str());
    }
}

// Sample tables followed by fragments (both tracks' first samples in the moov, then fragments of
// both), fed whole in every mode or live a top-level atom at a time with a window, and read without
// asking for frames: counts, fragments' frames and the frames copied out come from the records with
// no frame_t built, and equal what the frames built at once give. Asked for, they are built once.
TEST(FrameRecords, TablesThenFragmentsNobodyAsksForBuildNoFrame) {
    using vexo::mp4parser::FrameArena;
    const fs::path file = fs::path(VEXO_SOURCE_DIR) / "tests/data/progressive/moov_then_fragments_av.mp4";
    const std::vector<uint8_t> bytes = ReadAll(file);
    ASSERT_FALSE(bytes.empty()) << file;
    const uint32_t iso = static_cast<uint32_t>(RuleSet::Iso);
    auto fragmentFrames = [](vexo::mp4parser::MP4Parser& parser) {
        std::string text;
        for (uint64_t f = parser.GetFirstFragment();
             f < parser.GetFirstFragment() + parser.GetFragmentCount(); ++f) {
            std::map<uint32_t, uint64_t> counts;
            EXPECT_TRUE(parser.CountFragmentFrames(f, counts));
            for (const auto& entry : counts) {
                text += std::to_string(f) + ":" + std::to_string(entry.first) + "=" +
                        std::to_string(entry.second) + " ";
                EXPECT_NE(entry.second, 0u) << "fragment " << f << " track " << entry.first;
            }
        }
        return text;
    };
    for (testsupport::FeedMode mode : testsupport::kFeedModes) {
        const std::string what = testsupport::FeedModeName(mode);
        vexo::mp4parser::SetFrameRecords(false);
        testsupport::ParserPtr eager = testsupport::NewParser();
        ASSERT_EQ(eager->SetInputRules(iso), 0u);
        ASSERT_EQ(testsupport::FeedWhole(*eager, mode, file.string(), bytes, 4096), 0u) << what;
        vexo::mp4parser::SetFrameRecords(true);
        testsupport::ParserPtr parser = testsupport::NewParser();
        ASSERT_EQ(parser->SetInputRules(iso), 0u);
        const uint64_t before = FrameArena::FramesAskedFor();
        ASSERT_EQ(testsupport::FeedWhole(*parser, mode, file.string(), bytes, 4096), 0u) << what;
        EXPECT_EQ(parser->GetFragmentCount(), 5u) << what;
        const std::string held = testsupport::DumpHeld(*parser) + fragmentFrames(*parser);
        const std::string copied = testsupport::DumpCopiedFrames(*parser);
        EXPECT_EQ(FrameArena::FramesAskedFor(), before) << what << ": no frame_t built";
        EXPECT_EQ(held, testsupport::DumpHeld(*eager) + fragmentFrames(*eager)) << what;
        EXPECT_EQ(copied, testsupport::DumpListedFrames(*eager)) << what;
        const uint64_t total = parser->GetAllFrames().size();
        EXPECT_EQ(FrameArena::FramesAskedFor(), before + total) << what << ": built once";
        EXPECT_EQ(testsupport::DumpIndex(*parser), testsupport::DumpIndex(*eager)) << what;
        EXPECT_EQ(FrameArena::FramesAskedFor(), before + total) << what << ": built once";
    }
    // Live: the tables' index first, then each fragment an update; after the third, a window of two.
    // (Before the mdat is there, the tables are built frame by frame to say what is missing: that
    // index is not kept.)
    auto live = [&](bool records) {
        vexo::mp4parser::SetFrameRecords(records);
        testsupport::ParserPtr parser = testsupport::NewParser();
        EXPECT_EQ(parser->SetInputRules(iso), 0u);
        uint64_t asked = 0;
        bool indexed = false;
        parser->FeedDataBegin();
        std::string text;
        uint64_t from = 0;
        for (const testsupport::TopLevelAtom& atom : testsupport::WalkTopLevel(bytes)) {
            EXPECT_EQ(parser->FeedDataChunk(bytes.data() + from, atom.end - from), 0u);
            from = atom.end;
            const ErrorCode code = parser->FeedDataUpdate();
            text += atom.type + " " + std::to_string(code) + " ";
            if (code == 0 && !indexed) {
                indexed = true;
                asked = FrameArena::FramesAskedFor();
            }
            if (parser->GetFragmentCount() > 2 &&
                parser->GetFirstFragment() + parser->GetFragmentCount() > 3) {
                text += std::to_string(
                    parser->DropFragmentsBefore(parser->GetFirstFragment() + parser->GetFragmentCount() - 2));
            }
            text += testsupport::DumpHeld(*parser) + fragmentFrames(*parser) + "\n";
        }
        text += testsupport::DumpCopiedFrames(*parser);
        EXPECT_TRUE(indexed);
        if (records) {
            EXPECT_EQ(FrameArena::FramesAskedFor(), asked) << "no frame_t built live";
        }
        EXPECT_EQ(parser->GetFirstFragment(), 3u);
        text += testsupport::DumpIndex(*parser);
        vexo::mp4parser::SetFrameRecords(true);
        return text;
    };
    EXPECT_EQ(live(true), live(false));
}

// The same live: every committed input fed a top-level atom at a time with an update after each,
// its frames asked for after every update, copied out of the records after every update, or asked
// for only at the end, and built at once from the first parse on, give the same codes, updates
// and index; a window dropping the first fragment half way, then keeping the last two, with the
// input released before them, changes nothing in that. Fed that way and never asked for, the
// frames stay records to the end: no frame_t is built before the last dump.
TEST(FrameRecords, EqualTheFramesBuiltAtOnceLiveOnEveryCommittedInput) {
    const std::vector<fs::path> files = CommittedInputs();
    ASSERT_GT(files.size(), 100u) << "inputs missing below " << VEXO_SOURCE_DIR;
    enum class Run { kAtOnce, kAskEveryStep, kCopyEveryStep, kAskAtEnd };
    size_t live = 0;
    for (const fs::path& file : files) {
        const std::vector<uint8_t> bytes = ReadAll(file);
        std::vector<uint64_t> ends;
        for (const testsupport::TopLevelAtom& atom : testsupport::WalkTopLevel(bytes))
            ends.push_back(atom.end);
        if (ends.empty() || ends.back() != bytes.size()) ends.push_back(bytes.size());
        for (RuleSet rules : {RuleSet::Strict, RuleSet::Iso}) {
            std::vector<std::string> results;
            std::string listedAtOnce;
            for (Run run : {Run::kAtOnce, Run::kAskEveryStep, Run::kCopyEveryStep, Run::kAskAtEnd}) {
                vexo::mp4parser::SetFrameRecords(run != Run::kAtOnce);
                testsupport::ParserPtr parser = testsupport::NewParser();
                ASSERT_EQ(parser->SetInputRules(static_cast<uint32_t>(rules)), 0u);
                const uint64_t asked = vexo::mp4parser::FrameArena::FramesAskedFor();
                parser->FeedDataBegin();
                std::string codes;
                std::string listed;
                uint64_t from = 0;
                for (size_t i = 0; i < ends.size(); ++i) {
                    ASSERT_EQ(parser->FeedDataChunk(bytes.data() + from, ends[i] - from), 0u);
                    from = ends[i];
                    codes += std::to_string(parser->FeedDataUpdate()) + " ";
                    const uint64_t held = parser->GetFragmentCount();
                    const bool window = i > ends.size() / 2 ? held > 2 : i == ends.size() / 2 && held > 1;
                    if (window) {
                        const uint64_t end = parser->GetFirstFragment() + held;
                        codes += std::to_string(
                            parser->DropFragmentsBefore(i > ends.size() / 2 ? end - 2 : end - held + 1));
                        vexo::mp4parser::bounds_t first;
                        if (parser->GetFragmentBounds(parser->GetFirstFragment(), first))
                            codes += std::to_string(parser->ReleaseDataBefore(first.offset));
                    }
                    if (run == Run::kAtOnce || run == Run::kCopyEveryStep) {
                        listed += (run == Run::kAtOnce ? testsupport::DumpListedFrames(*parser)
                                                       : testsupport::DumpCopiedFrames(*parser)) +
                                  testsupport::DumpHeld(*parser);
                    }
                    if (run == Run::kAtOnce || run == Run::kAskEveryStep) {
                        codes += testsupport::DumpIndex(*parser) + testsupport::DumpHeld(*parser);
                    }
                }
                const bool framesBuilt = vexo::mp4parser::FrameArena::FramesAskedFor() != asked;
                results.push_back(codes + "\nend\n" + testsupport::DumpIndex(*parser));
                const std::string what = file.string() + " rules " + std::to_string(static_cast<int>(rules));
                if (run == Run::kAtOnce) listedAtOnce = listed;
                if (run == Run::kCopyEveryStep) {
                    EXPECT_EQ(listed, listedAtOnce) << what << ": copied at every step";
                }
                // Held as records from the first parse to the end (unless it was not one of fragments).
                live += run == Run::kAskAtEnd && parser->GetFragmentCount() != 0 && !framesBuilt;
            }
            vexo::mp4parser::SetFrameRecords(true);
            const std::string what = file.string() + " rules " + std::to_string(static_cast<int>(rules));
            EXPECT_EQ(results[1], results[0]) << what << ": asked for at every step";
            const size_t end0 = results[0].rfind("\nend\n");
            for (size_t r : {2, 3}) {
                const size_t end = results[r].rfind("\nend\n");
                EXPECT_EQ(results[r].substr(end), results[0].substr(end0)) << what << ": run " << r;
            }
        }
    }
    EXPECT_GT(live, 20u);
}
