// What the log says about an input: under iso, nothing above debug level for a well-formed file,
// and one line saying why and where for a refused or cut one; strict keeps its own lines.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "parsertestsupport.h"

namespace parser_test {
namespace {

using vexo::mp4parser::FourCC;
using vexo::mp4parser::RuleSet;

ByteVector ReadFixture(const std::string& name) {
    std::ifstream file(std::string(VEXO_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    return ByteVector(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

uint32_t U32At(const ByteVector& bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 1]) << 16 |
           static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

void PutU32(ByteVector& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// Where the first box of a type starts (its size field), found by its type's bytes.
size_t BoxAt(const ByteVector& bytes, const char* type) {
    const ByteVector name(type, type + 4);
    const auto found = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
    EXPECT_NE(found, bytes.end()) << type;
    return static_cast<size_t>(found - bytes.begin()) - 4;
}

size_t LastMoof(const ByteVector& bytes) {
    size_t last = 0;
    for (size_t at = 0; at + 8 <= bytes.size(); at += U32At(bytes, at)) {
        if (U32At(bytes, at + 4) == FourCC("moof")) last = at;
    }
    return last;
}

// The lines a user is asked to look at: warnings and worse.
std::vector<CapturedLine> Warnings(const LogCapture& log) {
    std::vector<CapturedLine> lines;
    for (const CapturedLine& line : log.Lines()) {
        if (line.level <= LOG_WARNING) lines.push_back(line);
    }
    return lines;
}

std::string Describe(const std::vector<CapturedLine>& lines) {
    std::string text;
    for (const CapturedLine& line : lines) text += "\n  " + std::to_string(line.level) + " " + line.message;
    return text;
}

ErrorCode FeedIso(MP4Parser& parser, const ByteVector& bytes) {
    EXPECT_EQ(parser.SetInputRules(static_cast<uint32_t>(RuleSet::Iso)), 0u);
    return parser.FeedCompleteData(bytes.data(), bytes.size());
}

TEST(LogLevels, WellFormedFilesLogNothingAboveDebugUnderIso) {
    // Files whose warning is the point: a sample entry the index does not know, so its codec bytes
    // are left out.
    const std::set<std::string> warned = {"codecs/unknown_rle.mp4", "codecs/unknown_ulaw.mp4"};
    const std::filesystem::path root(VEXO_TEST_DATA_DIR);
    size_t checked = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.path().extension() != ".mp4") continue;
        const std::string name = std::filesystem::relative(entry.path(), root).string();
        if (warned.count(name) != 0) continue;
        const ByteVector bytes = ReadFixture(name);
        for (bool byPath : {true, false}) {
            LogCapture log;
            ParserPtr parser = NewParser();
            ASSERT_EQ(parser->SetInputRules(static_cast<uint32_t>(RuleSet::Iso)), 0u);
            const ErrorCode err = byPath ? parser->FeedFile(entry.path().string())
                                         : parser->FeedCompleteData(bytes.data(), bytes.size());
            EXPECT_EQ(err, 0u) << name;
            EXPECT_TRUE(Warnings(log).empty())
                << name << (byPath ? " by path" : " in memory") << ":" << Describe(Warnings(log));
        }
        ++checked;
    }
    EXPECT_GT(checked, 40u);
}

// A debug line still tells what was passed over, in the words strict warns with; a box of the
// sample entry that iso reads (pasp here) is not passed over, and tells nothing.
TEST(LogLevels, KnownBoxesAreToldAtDebugLevelUnderIsoAndWarnedAboutUnderStrict) {
    const ByteVector bytes = ReadFixture("av_90000_48000.mp4");
    const size_t pasp = BoxAt(bytes, "pasp");
    const size_t avc1 = BoxAt(bytes, "avc1");
    const size_t udta = BoxAt(bytes, "udta");
    const size_t moov = BoxAt(bytes, "moov");
    char line[160];
    snprintf(line, sizeof line, "pasp[%10zu - %-10zu) (0x70617370) encountered on avc1[%10zu - %-10zu)", pasp,
             pasp + U32At(bytes, pasp), avc1, avc1 + U32At(bytes, avc1));
    char passedOver[160];
    snprintf(passedOver, sizeof passedOver,
             "udta[%10zu - %-10zu) (0x75647461) encountered on moov[%10zu - %-10zu)", udta,
             udta + U32At(bytes, udta), moov, moov + U32At(bytes, moov));
    {
        LogCapture log;
        ParserPtr parser = NewParser();
        EXPECT_EQ(FeedIso(*parser, bytes), 0u);
        EXPECT_TRUE(log.Contains(LOG_DEBUG, passedOver)) << Describe(log.Lines());
        for (const CapturedLine& captured : log.Lines()) {
            EXPECT_EQ(captured.message.find("pasp"), std::string::npos) << captured.message;
        }
        EXPECT_EQ(parser->GetTrackFormat(1)->pixelAspect.hSpacing, 1u);
    }
    LogCapture log;
    ParserPtr parser = NewParser();
    EXPECT_EQ(parser->FeedCompleteData(bytes.data(), bytes.size()), 0u);
    EXPECT_TRUE(log.Contains(LOG_WARNING, "unknown atom detected: `pasp` (0x70617370)"))
        << Describe(log.Lines());
    EXPECT_TRUE(log.Contains(LOG_WARNING, line)) << Describe(log.Lines());
}

TEST(LogLevels, ARefusedOrCutInputLogsWhyAndWhereUnderIso) {
    const ByteVector file = ReadFixture("audio_only.mp4");
    const size_t moov = BoxAt(file, "moov");
    const size_t stsd = BoxAt(file, "stsd");
    const size_t trun = BoxAt(file, "trun");
    const size_t udta = BoxAt(file, "udta");
    // Cut a few bytes into the last fragment's mdat: that fragment is left out.
    const size_t lastMoof = LastMoof(file);
    const size_t mdat = lastMoof + U32At(file, lastMoof);
    const size_t cut = mdat + 8 + 10;
    ASSERT_GT(mdat + U32At(file, mdat), cut);

    ByteVector badTrun = file;
    PutU32(badTrun, trun, 3);
    ByteVector fiveEntries = file;
    PutU32(fiveEntries, stsd + 12, 5);
    ByteVector unknownBox = file;
    PutU32(unknownBox, udta + 4, FourCC("abcd"));
    auto text = [](const char* format, auto... values) {
        char line[256];
        snprintf(line, sizeof line, format, values...);
        return std::string(line);
    };
    const struct {
        const char* name;
        ByteVector bytes;
        std::vector<CapturedLine> lines;
    } cases[] = {
        {"cut inside the movie header",
         ByteVector(file.begin(), file.begin() + 500),
         {{LOG_ERROR, text("input refused: Need more data (0x80020005) in `moov` at offset %zu (%u bytes)",
                           moov, U32At(file, moov))}}},
        {"cut inside the last fragment",
         ByteVector(file.begin(), file.begin() + cut),
         {{LOG_WARNING,
           text("input cut short: the last %zu of %zu bytes, from offset %zu, hold an incomplete "
                "box or fragment and are not indexed",
                cut - lastMoof, cut, lastMoof)}}},
        {"a trun too small for its own header",
         badTrun,
         {{LOG_ERROR,
           text("input refused: Incorrect atom size (0x80020006) at the box header at offset %zu", trun)}}},
        {"five sample entries announced, one there",
         fiveEntries,
         {{LOG_ERROR,
           text("input refused: Invalid number of codecs per track detected (0x8002000a) in `stsd` at "
                "offset %zu (%u bytes)",
                stsd, U32At(file, stsd))}}},
        // A box no standard names is still worth a look.
        {"an unknown box in the movie header",
         unknownBox,
         {{LOG_WARNING, "unknown atom detected: `abcd` (0x61626364)"},
          {LOG_WARNING, text("abcd[%10zu - %-10zu) (0x61626364) encountered on moov[%10zu - %-10zu)", udta,
                             udta + U32At(file, udta), moov, moov + U32At(file, moov))}}},
    };
    for (const auto& c : cases) {
        LogCapture log;
        ParserPtr parser = NewParser();
        FeedIso(*parser, c.bytes);
        EXPECT_EQ(Warnings(log), c.lines) << c.name << ":" << Describe(log.Lines());
    }
}

// Strict says what it always said: a refused or cut input gets no new line.
TEST(LogLevels, StrictAddsNoLineToARefusal) {
    const ByteVector file = ReadFixture("audio_only.mp4");
    const size_t lastMoof = LastMoof(file);
    for (size_t length : {size_t{500}, lastMoof + U32At(file, lastMoof) + 18}) {
        LogCapture log;
        ParserPtr parser = NewParser();
        EXPECT_EQ(parser->FeedCompleteData(file.data(), length),
                  ParserError(vexo::mp4parser::MP4_ERR_NEED_MORE_DATA));
        for (const CapturedLine& line : log.Lines()) {
            EXPECT_EQ(line.message.find("input "), std::string::npos) << length << ": " << line.message;
        }
    }
}

}  // namespace
}  // namespace parser_test
