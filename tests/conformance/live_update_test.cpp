// Live input: every real file, fed in chunks with an update after each, is indexed fragment by
// fragment; after each update the index is that of one complete feed of the fragments complete so
// far, and the update reports exactly the frames those new fragments brought.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/stringutils.h"
#include "parserfeeds.h"

using namespace vexo::mp4parser;
using testsupport::DumpIndex;
using testsupport::NewParser;
using testsupport::ParserPtr;
using testsupport::RandomChunks;

namespace {

namespace fs = std::filesystem;

// Files up to this size are also fed a byte at a time.
constexpr size_t kByteByByteLimit = 32 * 1024;

struct LiveFixture {
    std::string name;
    std::vector<uint8_t> bytes;
    std::vector<testsupport::TopLevelAtom> atoms;
};

// Every .mp4 under tests/data, the other suites' folders included.
std::vector<LiveFixture> LoadAll() {
    std::vector<LiveFixture> all;
    for (const auto& entry : fs::recursive_directory_iterator(VEXO_TEST_DATA_DIR)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".mp4") continue;
        LiveFixture fixture;
        fixture.name = fs::relative(entry.path(), VEXO_TEST_DATA_DIR).string();
        std::ifstream in(entry.path(), std::ios::binary);
        fixture.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        fixture.atoms = testsupport::WalkTopLevel(fixture.bytes);
        all.push_back(std::move(fixture));
    }
    std::sort(all.begin(), all.end(),
              [](const LiveFixture& a, const LiveFixture& b) { return a.name < b.name; });
    return all;
}

const std::vector<LiveFixture>& Fixtures() {
    static const std::vector<LiveFixture> all = LoadAll();
    return all;
}

// How far an update can index with `length` bytes in: to the end of the last complete top-level
// atom, short of a moof whose mdat has not come yet.
uint64_t IndexableExtent(const LiveFixture& fixture, uint64_t length) {
    uint64_t extent = 0;
    bool waiting = false;
    for (const testsupport::TopLevelAtom& atom : fixture.atoms) {
        if (atom.end > length) break;
        if (atom.type == "moof") waiting = true;
        if (atom.type == "mdat") waiting = false;
        if (!waiting) extent = atom.end;
    }
    return extent;
}

uint64_t CompleteExtent(const LiveFixture& fixture, uint64_t length) {
    uint64_t extent = 0;
    for (const testsupport::TopLevelAtom& atom : fixture.atoms) {
        if (atom.end <= length) extent = atom.end;
    }
    return extent;
}

// The index of one complete feed of the first `length` bytes.
struct PrefixIndex {
    ErrorCode code = 0;
    std::string dump;
    std::map<uint32_t, std::vector<std::string>> frames;  // each track's frames, as text
};

std::string FrameText(const frame_t& f) {
    return FormatString("%u #%u.%u at %llu+%llu dts %lld cts %lld dur %lld flags %08x", f.trackId,
                        f.sequenceNumber, f.sampleIndex, (unsigned long long)f.data.offset,
                        (unsigned long long)f.data.size, (long long)f.dts, (long long)f.cts,
                        (long long)f.logicalDuration, f.flags);
}

std::map<uint32_t, std::vector<std::string>> TrackFrames(MP4Parser& parser) {
    std::map<uint32_t, std::vector<std::string>> frames;
    for (const auto& entry : parser.GetTracks()) {
        for (const frame_t* f : parser.GetFrames(entry.first)) frames[entry.first].push_back(FrameText(*f));
    }
    return frames;
}

class PrefixCache {
  public:
    PrefixCache(const LiveFixture& fixture, uint32_t rules) : fixture_(fixture), rules_(rules) {}
    const PrefixIndex& At(uint64_t length) {
        auto found = cache_.find(length);
        if (found != cache_.end()) return found->second;
        ParserPtr parser = NewParser();
        parser->SetInputRules(rules_);
        PrefixIndex& index = cache_[length];
        index.code = parser->FeedCompleteData(fixture_.bytes.data(), length);
        index.dump = DumpIndex(*parser);
        index.frames = TrackFrames(*parser);
        return index;
    }

  private:
    const LiveFixture& fixture_;
    uint32_t rules_;
    std::map<uint64_t, PrefixIndex> cache_;
};

// Feeds the chunks with an update after each and checks every update against the prefix indexes.
void FeedLive(const LiveFixture& fixture, uint32_t rules, const std::vector<size_t>& sizes,
              const char* plan) {
    SCOPED_TRACE(testing::Message() << fixture.name << " rules " << rules << ", " << plan);
    PrefixCache prefixes(fixture, rules);
    ParserPtr parser = NewParser();
    ASSERT_EQ(parser->SetInputRules(rules), 0u);
    parser->FeedDataBegin();
    uint64_t fed = 0;
    uint64_t indexed = 0;
    bool parsed = false;
    ErrorCode stuck = 0;
    std::string stuckIndex;
    std::map<uint32_t, size_t> held;  // frames per track after the previous update
    for (size_t size : sizes) {
        ASSERT_EQ(parser->FeedDataChunk(fixture.bytes.data() + fed, size), 0u);
        fed += size;
        const ErrorCode code = parser->FeedDataUpdate();
        if (stuck != 0) {
            // After a failure other than "need more data" the index stays as that failure left it.
            ASSERT_EQ(code, stuck) << "after " << fed << " bytes";
            ASSERT_EQ(DumpIndex(*parser), stuckIndex) << "after " << fed << " bytes";
            continue;
        }
        const uint64_t extent = IndexableExtent(fixture, fed);
        const PrefixIndex& indexable = prefixes.At(extent);
        // An atom out of order is refused as soon as it is complete, even a moof still waiting.
        const PrefixIndex& complete = prefixes.At(CompleteExtent(fixture, fed));
        const bool refusedEarly = indexable.code == ParserError(MP4_ERR_NEED_MORE_DATA) &&
                                  complete.code != 0 && complete.code != ParserError(MP4_ERR_NEED_MORE_DATA);
        const PrefixIndex& want = refusedEarly ? complete : indexable;
        ASSERT_EQ(code, want.code) << "after " << fed << " bytes, indexable " << extent;
        if (code == ParserError(MP4_ERR_NEED_MORE_DATA) && !parsed) {
            ASSERT_TRUE(parser->GetTracks().empty());
            continue;
        }
        if (code != 0) {
            // A failed first parse leaves what the complete feed leaves; a failed update keeps the
            // index of the updates before it.
            stuck = code;
            stuckIndex = DumpIndex(*parser);
            if (!parsed) {
                ASSERT_EQ(stuckIndex, want.dump) << "after " << fed << " bytes";
            }
            continue;
        }
        parsed = true;
        const update_t& update = parser->GetLastUpdate();
        if (extent != indexed) {
            ASSERT_EQ(DumpIndex(*parser), want.dump) << "after " << fed << " bytes";
        }
        uint64_t added = 0;
        for (const auto& entry : want.frames) {
            const size_t before = held[entry.first];
            const auto change = update.tracks.find(entry.first);
            const uint64_t count = entry.second.size() - before;
            ASSERT_EQ(change == update.tracks.end() ? 0u : change->second.count, count)
                << "track " << entry.first << " after " << fed << " bytes";
            if (count != 0) {
                // Real files come in decode order: the new frames are the list's last ones.
                ASSERT_EQ(change->second.from, before);
                const frame_list_t& list = parser->GetFrames(entry.first);
                for (uint64_t i = before; i < list.size(); ++i)
                    ASSERT_EQ(FrameText(*list[i]), entry.second[i]);
            }
            held[entry.first] = entry.second.size();
            added += count;
        }
        ASSERT_EQ(update.framesAdded, added);
        indexed = extent;
    }
    // The end call of a parsed feed reads nothing more; what stands is the last update's index.
    if (parsed && stuck == 0) {
        EXPECT_EQ(parser->FeedDataEnd(), 0u);
        EXPECT_EQ(DumpIndex(*parser), prefixes.At(IndexableExtent(fixture, fed)).dump);
    }
}

std::vector<size_t> FragmentChunks(const LiveFixture& fixture) {
    // Header atoms in one chunk, then one chunk per moof+mdat pair, and whatever follows.
    std::vector<size_t> sizes;
    uint64_t at = 0;
    for (const testsupport::TopLevelAtom& atom : fixture.atoms) {
        if (atom.type == "moof") continue;  // a moof goes with its mdat
        sizes.push_back(atom.end - at);
        at = atom.end;
    }
    if (at < fixture.bytes.size()) sizes.push_back(fixture.bytes.size() - at);
    return sizes;
}

constexpr uint32_t kRuleSets[] = {static_cast<uint32_t>(RuleSet::Strict),
                                  static_cast<uint32_t>(RuleSet::Iso)};

TEST(LiveUpdate, FindsTheFixtures) {
    EXPECT_GE(Fixtures().size(), 9u);
}

TEST(LiveUpdate, OneChunkPerFragment) {
    for (const LiveFixture& fixture : Fixtures()) {
        for (uint32_t rules : kRuleSets)
            FeedLive(fixture, rules, FragmentChunks(fixture), "a chunk per fragment");
    }
}

TEST(LiveUpdate, RandomChunks) {
    std::mt19937 random(20261225);
    for (const LiveFixture& fixture : Fixtures()) {
        for (uint32_t rules : kRuleSets) {
            for (int round = 0; round < 5; ++round) {
                FeedLive(fixture, rules, RandomChunks(random, fixture.bytes.size()), "random chunks");
            }
        }
    }
}

// A first FeedDataEnd parses what is there; the end call stays as it was (0, nothing read), and
// updates take the rest in.
TEST(LiveUpdate, UpdatesGoOnAfterAFirstEnd) {
    for (const LiveFixture& fixture : Fixtures()) {
        const std::vector<size_t> chunks = FragmentChunks(fixture);
        if (chunks.size() < 4) continue;
        SCOPED_TRACE(fixture.name);
        const size_t head = chunks[0] + chunks[1] + chunks[2];  // ftyp, moov, the first fragment
        PrefixCache prefixes(fixture, static_cast<uint32_t>(RuleSet::Strict));
        if (prefixes.At(head).code != 0 || prefixes.At(fixture.bytes.size()).code != 0) continue;
        ParserPtr parser = NewParser();
        parser->FeedDataBegin();
        ASSERT_EQ(parser->FeedDataChunk(fixture.bytes.data(), head), 0u);
        ASSERT_EQ(parser->FeedDataEnd(), 0u);
        ASSERT_EQ(parser->FeedDataChunk(fixture.bytes.data() + head, fixture.bytes.size() - head), 0u);
        ASSERT_EQ(parser->FeedDataEnd(), 0u);
        EXPECT_EQ(DumpIndex(*parser), prefixes.At(head).dump);
        ASSERT_EQ(parser->FeedDataUpdate(), 0u);
        EXPECT_EQ(DumpIndex(*parser), prefixes.At(IndexableExtent(fixture, fixture.bytes.size())).dump);
        EXPECT_EQ(parser->FeedDataEnd(), 0u);
    }
}

TEST(LiveUpdate, ByteByByte) {
    for (const LiveFixture& fixture : Fixtures()) {
        if (fixture.bytes.size() > kByteByByteLimit) continue;
        for (uint32_t rules : kRuleSets) {
            FeedLive(fixture, rules, std::vector<size_t>(fixture.bytes.size(), 1), "byte by byte");
        }
    }
}

}  // namespace
