/*
 * Loads a named test file with its tab-separated reference tables and answers which parts of it a
 * prefix of a given length contains. LoadFixture reads the bytes and tables, then walks the
 * top-level atoms and pairs moofs with mdats; the Fixture queries work on those results without
 * touching the disk again. The name arrays decide which files a test runs over. Problems found
 * while reading are mostly non-fatal gtest failures, so loading goes on with whatever could be
 * read.
 */
#include "fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

using namespace vexo::mp4parser;

namespace conformance {

// Tests run these under strict and iso rules alike, so a file added here has to be accepted by
// both.
const char* const kAcceptedFixtures[] = {
    "video_nobframes", "video_bframes", "audio_only", "av_90000_48000", "av_15360_44100", "av_many_fragments",
};
// sizeof needs the complete array, so the count is taken after the initializer and follows it when
// names are added.
const size_t kAcceptedFixtureCount = sizeof(kAcceptedFixtures) / sizeof(kAcceptedFixtures[0]);

const char* const kIsoFixtures[] = {
    "iso/empty_moov",
    "iso/omit_tfhd_offset",
    "iso/cmaf",
    "iso/negative_cts",
    "iso/frag_every_frame",
    "iso/separate_moof",
    "iso/frag_interleave",
    "iso/audio_shorter",
    "iso/ismv",
    "iso/dash",
    "iso/hls",
    "iso/gstreamer_mp4mux",
    "iso/gstreamer_ismlmux",
};
const size_t kIsoFixtureCount = sizeof(kIsoFixtures) / sizeof(kIsoFixtures[0]);

ParserPtr NewParser(uint32_t rules) {
    ParserPtr parser = NewParser();
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and this
    // function must return a parser.
    EXPECT_EQ(parser->SetInputRules(rules), 0u);
    return parser;
}
// Accepted under iso rules and expected to fail under strict ones, where the error code depends on
// whether the file also holds a moof with its mdat.
const char* const kProgressiveFixtures[] = {
    "progressive/faststart_av",
    "progressive/moov_at_end_av",
    "progressive/bframes_ctts_v0",
    "progressive/bframes_ctts_v1",
    "progressive/audio_only",
    "progressive/stsc_runs",
    "progressive/gst_mp4mux",
    "progressive/gst_qtmux",
    "progressive/moov_then_fragments",
    "progressive/moov_then_fragments_av",
    "timeline/bframes_edit",
    "timeline/aac_priming",
    "timeline/empty_edit",
    "timeline/several_edits",
};
const size_t kProgressiveFixtureCount = sizeof(kProgressiveFixtures) / sizeof(kProgressiveFixtures[0]);

const char* const kCodecFixtures[] = {
    "codecs/hevc_hvc1",   "codecs/hevc_hev1",
    "codecs/av1",         "codecs/vp9",
    "codecs/avc3",        "codecs/opus",
    "codecs/flac",        "codecs/alac",
    "codecs/pcm_sowt",    "codecs/pcm_twos",
    "codecs/pcm_raw",     "codecs/cenc",
    "codecs/mp4v",        "codecs/ac3",
    "codecs/eac3",        "codecs/mp3",
    "codecs/mp3_mov",     "codecs/tx3g",
    "codecs/aac_mov",     "codecs/vp8",
    "codecs/ipcm",        "codecs/wvtt",
    "codecs/fpcm",        "codecs/in24",
    "codecs/pcm_lpcm",    "codecs/stpp",
    "codecs/unknown_rle", "codecs/unknown_ulaw",
    "codecs/mjpeg",       "codecs/prores",
    "codecs/pasp",        "codecs/av1_empty_config",
    "codecs/h263_amr",    "codecs/amr_wb",
    "codecs/hdr10",       "codecs/two_entries",
    "codecs/raw_video",   "codecs/uncompressed_2vuy",
};
const size_t kCodecFixtureCount = sizeof(kCodecFixtures) / sizeof(kCodecFixtures[0]);

namespace {

std::string DataPath(const std::string& file) {
    // A name may carry a subdirectory: "iso/cmaf" with ".mp4" appended resolves to iso/cmaf.mp4
    // under the data directory.
    return std::string(VEXO_TEST_DATA_DIR) + "/" + file;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot open " << path;
    // Stream buffer iterators copy raw bytes without skipping whitespace, so vector indexes equal
    // file offsets. An unopened file gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The data lines of a TSV file with a header line, split at tabs.
std::vector<std::istringstream> ReadTsvRows(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "cannot open " << path;
    std::vector<std::istringstream> rows;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        if (!line.empty()) rows.emplace_back(line);
    }
    return rows;
}

std::vector<RefFrame> ReadFrames(const std::string& path) {
    std::vector<RefFrame> frames;
    for (std::istringstream& row : ReadTsvRows(path)) {
        RefFrame f;
        int key = 0;
        // Extraction splits at any whitespace, so no column here may be empty or contain a space.
        // A row that fails is reported but still stored.
        row >> f.stream >> f.trackId >> f.offset >> f.size >> f.dts >> f.cts >> f.duration >> key;
        EXPECT_FALSE(row.fail()) << "bad line in " << path;
        f.key = key != 0;
        frames.push_back(f);
    }
    return frames;
}

std::vector<RefStream> ReadStreams(const std::string& path) {
    std::vector<RefStream> streams;
    for (std::istringstream& row : ReadTsvRows(path)) {
        RefStream s;
        int64_t num = 0;
        row >> s.stream >> s.trackId >> s.type >> s.codec >> num >> s.timescale;
        // Checked before the optional columns, because running out of fields there sets the same
        // fail state.
        EXPECT_FALSE(row.fail()) << "bad line in " << path;
        // Older references end here.
        if (row >> s.width) row >> s.height >> s.sampleRate >> s.channels;
        EXPECT_EQ(num, 1) << path;
        streams.push_back(s);
    }
    return streams;
}

// Fields may hold spaces (mp4box.js writes "raw " for that entry): split at tabs only.
std::vector<RefCodec> ReadCodecs(const std::string& path) {
    std::vector<RefCodec> codecs;
    std::ifstream in(path);
    // Unlike the other tables this one is optional: an absent file means no codec rows, not a test
    // failure.
    if (!in.good()) return codecs;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> fields;
        std::istringstream row(line);
        // An empty field between two tabs is kept, but one after the last tab is not: "1", "a",
        // "b", "c" and a trailing tab give four fields and count as a bad line.
        for (std::string field; std::getline(row, field, '\t');) fields.push_back(field);
        EXPECT_EQ(fields.size(), 5u) << "bad line in " << path;
        if (fields.size() != 5) continue;
        codecs.push_back(
            {static_cast<uint32_t>(std::stoul(fields[0])), fields[1], fields[2], fields[3], fields[4]});
    }
    return codecs;
}

uint64_t BigEndian(const std::vector<uint8_t>& bytes, uint64_t pos, unsigned width) {
    uint64_t value = 0;
    // The caller guarantees pos + width lies within bytes. The bytes 00 00 01 0C give 268.
    for (unsigned i = 0; i < width; ++i) value = (value << 8) | bytes[pos + i];
    return value;
}

// Only 32-bit sizes occur in the fixtures; a walk that meets anything else stops.
std::vector<TopAtom> WalkTopLevel(const std::vector<uint8_t>& bytes) {
    std::vector<TopAtom> atoms;
    uint64_t pos = 0;
    while (bytes.size() - pos >= 8) {
        uint64_t size = BigEndian(bytes, pos, 4);
        // Sizes 0 and 1, which the format reserves for "to the end" and a 64-bit size, stop the
        // walk here too. Since size never exceeds what remains, pos cannot pass the end and the
        // unsigned subtraction in the loop condition cannot wrap.
        if (size < 8 || size > bytes.size() - pos) break;
        atoms.push_back({std::string(bytes.begin() + pos + 4, bytes.begin() + pos + 8), pos, size});
        pos += size;
    }
    return atoms;
}

std::vector<Fragment> PairFragments(const std::vector<TopAtom>& atoms) {
    std::vector<Fragment> fragments;
    const TopAtom* moof = nullptr;
    for (const TopAtom& atom : atoms) {
        // A later moof replaces one still waiting, and an mdat with no waiting moof is left out:
        // moov, mdat, moof, mdat gives one fragment.
        if (atom.type == "moof") moof = &atom;
        if (atom.type == "mdat" && moof != nullptr) {
            fragments.push_back({*moof, atom});
            moof = nullptr;
        }
    }
    return fragments;
}

}  // namespace

size_t Fixture::CompleteFragments(uint64_t length) const {
    // An mdat comes after its moof, so its end being inside the prefix means the whole pair is.
    return std::count_if(fragments.begin(), fragments.end(),
                         [length](const Fragment& f) { return f.mdat.End() <= length; });
}

uint64_t Fixture::CompleteExtent(uint64_t length) const {
    uint64_t extent = 0;
    for (const TopAtom& atom : topLevel) {
        // Atoms are in file order, so the last match reaches furthest: with ends at 100, 250 and
        // 400, a length of 300 gives 250, and a length of 50 gives 0.
        if (atom.End() <= length) extent = atom.End();
    }
    return extent;
}

uint64_t Fixture::IsoExtent(uint64_t length) const {
    for (const Fragment& f : fragments) {
        // A complete moof whose mdat is cut ends the extent before that moof: moof 100 to 180,
        // mdat 180 to 500 and length 300 give 100, where CompleteExtent would give 180.
        if (f.moof.End() <= length && f.mdat.End() > length) return f.moof.start;
    }
    return CompleteExtent(length);
}

const TopAtom* Fixture::FirstMdat() const {
    for (const TopAtom& atom : topLevel) {
        if (atom.type == "mdat") return &atom;
    }
    return nullptr;
}

int Fixture::FragmentOf(uint64_t offset) const {
    for (size_t i = 0; i < fragments.size(); ++i) {
        // The range is half-open and includes the mdat's own header; an offset outside every
        // paired mdat gives -1.
        if (offset >= fragments[i].mdat.start && offset < fragments[i].mdat.End()) return static_cast<int>(i);
    }
    return -1;
}

std::vector<RefFrame> Fixture::TrackFrames(uint32_t trackId) const {
    std::vector<RefFrame> result;
    std::copy_if(frames.begin(), frames.end(), std::back_inserter(result),
                 [trackId](const RefFrame& f) { return f.trackId == trackId; });
    // Stable, so frames with equal dts keep the order of the reference table.
    std::stable_sort(result.begin(), result.end(),
                     [](const RefFrame& a, const RefFrame& b) { return a.dts < b.dts; });
    return result;
}

const RefStream* Fixture::Stream(uint32_t trackId) const {
    for (const RefStream& s : streams) {
        if (s.trackId == trackId) return &s;
    }
    return nullptr;
}

const Fixture& LoadFixture(const std::string& name) {
    static std::map<std::string, Fixture> cache;
    auto found = cache.find(name);
    if (found != cache.end()) return found->second;
    // Filled in place, because moov will point into this entry's own topLevel. Map nodes do not
    // move on later insertions, so returned references stay valid as the cache grows.
    Fixture& f = cache[name];
    f.name = name;
    f.path = DataPath(name + ".mp4");
    f.bytes = ReadBytes(f.path);
    f.frames = ReadFrames(DataPath(name + ".frames.tsv"));
    f.streams = ReadStreams(DataPath(name + ".streams.tsv"));
    f.codecs = ReadCodecs(DataPath(name + ".codecs.tsv"));
    for (RefStream& s : f.streams) {
        for (const RefCodec& c : f.codecs) {
            // No break, so the last codec row for a track wins.
            if (c.trackId == s.trackId) s.entryCodec = c.codec;
        }
    }
    f.topLevel = WalkTopLevel(f.bytes);
    f.fragments = PairFragments(f.topLevel);
    for (const TopAtom& atom : f.topLevel) {
        // The pointer holds only while topLevel is left unchanged, so this step follows the walk.
        if (atom.type == "moov") f.moov = &atom;
    }
    return f;
}

}  // namespace conformance
