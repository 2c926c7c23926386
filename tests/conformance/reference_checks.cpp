/*
 * Checks a parser's index against the reference lines of a fixture, field by field, through gtest
 * expectations. ExpectIndexMatchesReference counts the fragments complete in the bytes fed, and
 * that count decides which reference frames are expected. It then checks each track's list, the
 * list merged over all tracks, and the box positions in the info structure, whose fields are read
 * back from the fixture's own bytes. ExpectFormatMatchesReferences is separate and compares codec
 * strings, protection, sizes and handlers with two references at once. A failed ASSERT leaves just
 * the helper it stands in, so the caller goes on with its remaining checks.
 */
#include "reference_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

using namespace vexo::mp4parser;

namespace conformance {

namespace {

// Reads the big-endian number the parser's bounds point at, so a wrong offset shows up as a wrong
// value. Bytes 00 00 03 E8 give 3, then 3 * 256 + 232 = 1000. A width other than 4 or 8, including
// 0 for an absent field, fails the test.
uint64_t ReadField(const Fixture& fixture, const bounds_t& field) {
    EXPECT_TRUE(field.size == 4 || field.size == 8) << "field width " << field.size;
    EXPECT_LE(field.offset + field.size, fixture.bytes.size());
    // EXPECT_LE records the failure but does not return, so this guard is what keeps the loop
    // inside the vector.
    if (field.offset + field.size > fixture.bytes.size()) return 0;
    uint64_t value = 0;
    for (uint64_t i = 0; i < field.size; ++i) value = (value << 8) | fixture.bytes[field.offset + i];
    return value;
}

// Times are compared as raw ticks of the track's own timescale, without conversion. The index
// serves the trace message alone.
void ExpectFrameMatches(const frame_t& got, const RefFrame& want, const RefStream& stream, size_t index) {
    SCOPED_TRACE(testing::Message() << "track " << want.trackId << " frame " << index);
    EXPECT_EQ(got.trackId, want.trackId);
    EXPECT_EQ(got.data.offset, want.offset);
    EXPECT_EQ(got.data.size, want.size);
    EXPECT_EQ(got.dts, want.dts);
    EXPECT_EQ(got.cts, want.cts);
    EXPECT_EQ(got.logicalDuration, want.duration);
    EXPECT_EQ(got.clockRate, stream.timescale);
    // ffprobe flags every subtitle packet as a key frame, whatever the trun says.
    if (stream.type != "subtitle") {
        // The trun flag is the inverse of the reference: the non-sync bit clear means a key frame.
        EXPECT_EQ((got.flags & kSampleIsNonSync) == 0, want.key) << std::hex << "flags 0x" << got.flags;
    }
}

void ExpectTrackMatches(MP4Parser& parser, const Fixture& fixture, const RefStream& stream,
                        size_t fragmentCount) {
    SCOPED_TRACE(testing::Message() << "track " << stream.trackId);
    const track_t* track = parser.GetTrack(stream.trackId);
    ASSERT_NE(track, nullptr);
    const uint32_t type = ExpectedTrackType(stream);
    EXPECT_EQ(track->type, type);
    const std::vector<RefFrame> want = ExpectedTrackFrames(fixture, stream.trackId, fragmentCount);
    const frame_list_t& got = parser.GetFrames(stream.trackId);
    // Has to be fatal: the loop below indexes the parser's list by the reference's size.
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(track->framesCount, want.size());
    uint64_t largest = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        ExpectFrameMatches(*got[i], want[i], stream, i);
        EXPECT_EQ(got[i]->trackType, type);
        // Compares pointers: GetFrame must hand out the very object in the list, not an equal one.
        EXPECT_EQ(parser.GetFrame(stream.trackId, i), got[i]);
        largest = std::max(largest, want[i].size);
    }
    // A track without expected frames leaves this at 0, so the parser must report 0 as well.
    EXPECT_EQ(track->maxFrameSize, largest);
}

// Decode time in seconds compared without division; wide enough for any 64-bit dts.
bool GoesBefore(const frame_t& a, const frame_t& b) {
    // a.dts / a.clockRate < b.dts / b.clockRate, multiplied out, which keeps its direction while
    // both rates are positive. 3000 at 90000 and 1600 at 48000 both give 144000000, a tie, so the
    // lower track id goes first.
    const __int128 x = static_cast<__int128>(a.dts) * b.clockRate;
    const __int128 y = static_cast<__int128>(b.dts) * a.clockRate;
    return x != y ? x < y : a.trackId < b.trackId;
}

// Checks that the merged list holds each expected frame once, ordered by time and then by track
// id. The count together with the absence of duplicates rules out a frame that was dropped and
// replaced by a repeat.
void ExpectMergedOrder(MP4Parser& parser, size_t expectedCount) {
    const frame_list_t& all = parser.GetAllFrames();
    ASSERT_EQ(all.size(), expectedCount);
    // Track id and file offset together identify a frame.
    std::set<std::pair<uint32_t, uint64_t>> seen;
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_TRUE(seen.insert({all[i]->trackId, all[i]->data.offset}).second)
            << "merged frame " << i << " twice";
        if (i > 0) {
            // Comparing neighbours is enough for the whole list. The test is "not before" rather
            // than "after", so two frames of one track with equal dts pass in either order.
            EXPECT_FALSE(GoesBefore(*all[i], *all[i - 1])) << "merged frames " << i - 1 << " and " << i;
        }
        EXPECT_EQ(parser.GetFrameAt(i), all[i]);
    }
}

// k numbers both the parser's moofs and the fixture's fragments, so the two lists must run in
// step; the caller has already asserted that their sizes agree.
void ExpectFragmentInfo(const Fixture& fixture, const info_t& info, MP4Parser& parser, size_t k) {
    SCOPED_TRACE(testing::Message() << "fragment " << k);
    const uint64_t sequenceNumber = ReadField(fixture, info.moofs[k].mfhd_sequence_number);
    const auto& trafs = info.moofs[k].trafs;
    if (parser.GetInputRules() == RuleSet::Strict) {
        EXPECT_EQ(trafs.size(), fixture.streams.size());
    }
    for (const RefStream& stream : fixture.streams) {
        // -1 stands for no frame of this track in the fragment.
        int64_t first = -1, duration = 0;
        for (const RefFrame& f : fixture.TrackFrames(stream.trackId)) {
            // Samples listed by the moov give -1 here and so match no fragment.
            if (fixture.FragmentOf(f.offset) != static_cast<int>(k)) continue;
            // The reference frames come in decode order, so the first one found has the decode
            // time the tfdt should state.
            if (first < 0) first = f.dts;
            duration += f.duration;
        }
        auto traf = trafs.find(stream.trackId);
        // Under iso rules a moof may leave out a track that has no frames in it.
        if (traf == trafs.end()) {
            EXPECT_EQ(first, -1) << "track " << stream.trackId << " has frames but no traf";
            continue;
        }
        EXPECT_EQ(traf->second.trackID, stream.trackId);
        // A traf without tfdt (iso rules) has no decode time field to point at.
        if (traf->second.tfdt_baseMediaDecodeTime.size != 0 || parser.GetInputRules() == RuleSet::Strict) {
            // Under strict rules an empty field is read too, and then fails on ReadField's width
            // check.
            EXPECT_EQ(static_cast<int64_t>(ReadField(fixture, traf->second.tfdt_baseMediaDecodeTime)), first);
        }
        // The traf's duration is the sum over its frames: three frames of 1024 make 3072.
        EXPECT_EQ(static_cast<int64_t>(traf->second.duration), duration);
    }
    // Frames of all tracks whose data lies in this fragment's mdat must carry the sequence number
    // of its mfhd.
    for (const frame_t* f : parser.GetAllFrames()) {
        if (fixture.FragmentOf(f->data.offset) == static_cast<int>(k)) {
            EXPECT_EQ(f->sequenceNumber, sequenceNumber);
        }
    }
}

// Checks where the parser places header and payload, then the trak fields and the fragments.
// length is how many bytes of the fixture the parser was given.
void ExpectInfoMatches(MP4Parser& parser, const Fixture& fixture, uint64_t length) {
    const info_t& info = parser.GetInfo();
    ASSERT_NE(fixture.moov, nullptr);
    const TopAtom* media = fixture.FirstMdat();
    if (media != nullptr && media->start < fixture.moov->start) {
        // moov after its media: the header is the moov, the payload the media before it.
        EXPECT_EQ(info.header.offset, fixture.moov->start);
        EXPECT_EQ(info.header.size, fixture.moov->size);
        EXPECT_EQ(info.payload.offset, media->start);
        EXPECT_EQ(info.payload.offset + info.payload.size, fixture.moov->start);
    } else {
        EXPECT_EQ(info.header.offset, 0u);
        EXPECT_EQ(info.header.size, fixture.moov->End());
        EXPECT_EQ(info.payload.offset, fixture.moov->End());
        // The rule sets differ when a moof is in but its mdat is not. With a moof at 1000 to 1200,
        // its mdat ending at 5000 and 3000 bytes fed, strict rules reach 1200 and leave a tail of
        // 1800, while iso rules stop at 1000 and leave 2000.
        const uint64_t extent = parser.GetInputRules() == RuleSet::Strict ? fixture.CompleteExtent(length)
                                                                          : fixture.IsoExtent(length);
        EXPECT_EQ(info.payload.offset + info.payload.size, extent);
        EXPECT_EQ(parser.GetIncompleteTailSize(), length - extent);
    }
    ASSERT_EQ(info.moov.tracks.size(), fixture.streams.size());
    for (const RefStream& stream : fixture.streams) {
        auto trak = info.moov.tracks.find(stream.trackId);
        ASSERT_NE(trak, info.moov.tracks.end()) << "track " << stream.trackId;
        EXPECT_EQ(static_cast<int64_t>(ReadField(fixture, trak->second.mdhd.timescale)), stream.timescale);
        // A tkhd box has no timescale of its own, so its bounds must stay empty.
        EXPECT_EQ(trak->second.tkhd.timescale.size, 0u);
    }
    const size_t fragmentCount = fixture.CompleteFragments(length);
    // Fatal because ExpectFragmentInfo indexes moofs without a check.
    ASSERT_EQ(info.moofs.size(), fragmentCount);
    for (size_t k = 0; k < fragmentCount; ++k) ExpectFragmentInfo(fixture, info, parser, k);
}

// ffprobe's codec names and the codec strings of the sample entries that carry them: a stream
// whose codec is not here has an entry the parser does not know.
struct codec_name_t {
    const char* ffprobe;
    // Alternatives: the codec string has to start with one of them. Four-character codes keep
    // their trailing space, as in "raw ".
    std::vector<std::string> prefixes;
};

// Several names share a code such as ipcm or "raw ", so the table can be read from name to
// prefixes but not back. Adding a row also changes ExpectedTrackType, which expects
// TRACK_TYPE_OTHER for a named stream without one.
const codec_name_t kCodecNames[] = {
    {"h264", {"avc1.", "avc3."}},
    {"hevc", {"hvc1.", "hev1."}},
    {"av1", {"av01."}},
    {"vp9", {"vp09."}},
    {"vp8", {"vp08."}},
    {"aac", {"mp4a.40."}},
    {"mp3", {"mp4a.6B", "mp4a.69", "mp3"}},
    {"opus", {"opus"}},
    {"ac3", {"ac-3"}},
    {"eac3", {"ec-3"}},
    {"flac", {"fLaC"}},
    {"alac", {"alac"}},
    {"pcm_s16le", {"sowt", "ipcm", "lpcm"}},
    {"pcm_s16be", {"twos", "ipcm", "lpcm"}},
    {"pcm_s24le", {"in24", "ipcm", "lpcm"}},
    {"pcm_u8", {"raw "}},
    {"mov_text", {"tx3g"}},
    {"webvtt", {"wvtt"}},
    {"ttml", {"stpp"}},
    {"mpeg4", {"mp4v.20"}},
    {"h263", {"s263"}},
    {"amr_nb", {"samr"}},
    {"amr_wb", {"sawb"}},
    {"mjpeg", {"jpeg"}},
    {"prores", {"apch", "apcn", "apcs", "apco", "ap4h", "ap4x"}},
    {"rawvideo", {"raw ", "2vuy", "yuv2", "v210", "v410", "uncv"}},
};

// Where mp4box.js names the entry alone (mp4v, s263) or cannot read it (an empty av1C), the codec
// string says more; checked by hand against ffprobe's profile and level of the fixture.
struct refined_codec_t {
    const char* fixture;
    uint32_t trackId;
    const char* codec;
};

const refined_codec_t kRefinedCodecs[] = {
    {"codecs/mp4v", 1, "mp4v.20.1"},                  // Simple Profile, level 1
    {"codecs/h263_amr", 1, "s263.0.10"},              // d263: profile 0, level 10 (ffprobe states neither)
    {"codecs/av1_empty_config", 1, "av01.0.00M.08"},  // Main, level 0, 8 bits, 4:2:0, no colour description
};

// Null means there is no refinement, and mp4box.js's string is then compared in full.
const char* RefinedCodec(const std::string& fixture, uint32_t trackId) {
    for (const refined_codec_t& r : kRefinedCodecs) {
        if (fixture == r.fixture && trackId == r.trackId) return r.codec;
    }
    return nullptr;
}

const codec_name_t* FindCodecName(const std::string& ffprobe) {
    for (const codec_name_t& name : kCodecNames) {
        if (ffprobe == name.ffprobe) return &name;
    }
    return nullptr;
}

std::string Lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Highest byte first: 0x61766331 becomes "avc1". A code of 0 becomes four NUL characters, not an
// empty string.
std::string FourCCText(uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<char>((code >> shift) & 0xFF);
    return text;
}

}  // namespace

// The order of the tests matters: subtitles go first whatever their codec, and the unnamed entries
// go before the table lookup, which has no row for "unknown" and would make them TRACK_TYPE_OTHER.
uint32_t ExpectedTrackType(const RefStream& stream) {
    if (stream.type == "subtitle") return vexo::mp4parser::TRACK_TYPE_TEXT;
    // Entries ffprobe 5.1 names no codec for: mp4box.js's entry tells.
    const struct {
        const char* entry;
        uint32_t type;
    } unnamed[] = {{"wvtt", vexo::mp4parser::TRACK_TYPE_TEXT},
                   {"stpp", vexo::mp4parser::TRACK_TYPE_TEXT},
                   {"fpcm", vexo::mp4parser::TRACK_TYPE_AUDIO}};
    for (const auto& u : unnamed) {
        // entryCodec is empty without a codecs table, so such a stream falls through to
        // TRACK_TYPE_OTHER.
        if (stream.codec == "unknown" && stream.entryCodec == u.entry) return u.type;
    }
    if (FindCodecName(stream.codec) == nullptr) return vexo::mp4parser::TRACK_TYPE_OTHER;
    return stream.type == "video" ? vexo::mp4parser::TRACK_TYPE_VIDEO : vexo::mp4parser::TRACK_TYPE_AUDIO;
}

// Needs a fixture with NAME.codecs.tsv. The codec string is checked twice, against mp4box.js's
// string and against the prefixes for ffprobe's codec name.
void ExpectFormatMatchesReferences(MP4Parser& parser, const Fixture& fixture) {
    ASSERT_EQ(fixture.codecs.size(), fixture.streams.size()) << fixture.name << ": one codec line per stream";
    for (const RefStream& stream : fixture.streams) {
        SCOPED_TRACE(testing::Message() << fixture.name << " track " << stream.trackId);
        const track_format_t* format = parser.GetTrackFormat(stream.trackId);
        ASSERT_NE(format, nullptr);
        EXPECT_EQ(static_cast<int64_t>(format->timescale), stream.timescale);
        EXPECT_EQ(format->language, "und");
        const auto ref = std::find_if(fixture.codecs.begin(), fixture.codecs.end(),
                                      [&](const RefCodec& c) { return c.trackId == stream.trackId; });
        ASSERT_NE(ref, fixture.codecs.end());
        // mp4box.js writes hexadecimal digits in lower case and Opus as its entry code.
        const bool isProtected = ref->originalFormat != "-";
        const char* refined = RefinedCodec(fixture.name, stream.trackId);
        if (refined != nullptr) {
            EXPECT_EQ(format->codec, refined);
            // mp4box.js's string, where it has one, is where it starts.
            if (ref->codec.find("undefined") == std::string::npos) {
                // The dot is part of the comparison, so "mp4v" has to be followed by more detail:
                // the first five characters of "mp4v.20.1" are "mp4v.".
                EXPECT_EQ(format->codec.compare(0, ref->codec.size() + 1, ref->codec + "."), 0) << ref->codec;
            }
        } else {
            // For a protected entry the parser must report the codec of the original entry, not
            // that of the encrypted wrapper.
            EXPECT_EQ(Lower(format->codec), Lower(isProtected ? ref->originalCodec : ref->codec));
        }
        // An unprotected track has scheme 0, which FourCCText turns into four NULs; comparing with
        // "" would fail on the length.
        EXPECT_EQ(FourCCText(format->protectionScheme), isProtected ? ref->scheme : std::string(4, '\0'));
        if (isProtected) {
            EXPECT_EQ(FourCCText(format->sampleEntry), ref->originalFormat);
        }
        const codec_name_t* name = FindCodecName(stream.codec);
        if (name != nullptr) {
            const bool matches =
                std::any_of(name->prefixes.begin(), name->prefixes.end(),
                            [&](const std::string& p) { return format->codec.compare(0, p.size(), p) == 0; });
            EXPECT_TRUE(matches) << format->codec << " for ffprobe's " << stream.codec;
        }
        // Every visual entry states its size, in the table or not.
        EXPECT_EQ(format->width, stream.type == "video" ? stream.width : 0u);
        EXPECT_EQ(format->height, stream.type == "video" ? stream.height : 0u);
        EXPECT_EQ(format->sampleRate, stream.sampleRate);
        // MP3 in mp4a has no configuration to say its channels, and ffmpeg's entry holds the template
        // value 2 where ffprobe reads the frames themselves.
        const bool templateChannels = format->codec == "mp4a.6B" && format->channelCount == 2;
        // For such an entry with 2 channels the test expects 2 even if ffprobe counts 1; any other
        // count is held to ffprobe's.
        EXPECT_EQ(format->channelCount, templateChannels ? 2u : stream.channels);
        const std::string handler = FourCCText(format->handlerType);
        if (stream.type == "video" || stream.type == "audio") {
            EXPECT_EQ(handler, stream.type == "video" ? "vide" : "soun");
        } else {
            EXPECT_TRUE(handler == "sbtl" || handler == "text" || handler == "subt") << handler;
        }
    }
}

// Drops the frames of fragments not yet complete and keeps the rest in decode order. With
// fragmentCount 2, frames in fragments 0 and 1 and those outside any fragment stay, and those from
// fragment 2 on go.
std::vector<RefFrame> ExpectedTrackFrames(const Fixture& fixture, uint32_t trackId, size_t fragmentCount) {
    std::vector<RefFrame> frames = fixture.TrackFrames(trackId);
    // Samples outside every fragment are the moov's own (its sample tables): always complete.
    frames.erase(std::remove_if(frames.begin(), frames.end(),
                                [&](const RefFrame& f) {
                                    const int k = fixture.FragmentOf(f.offset);
                                    // The sign is tested before the cast, since -1 as size_t would
                                    // be huge and the moov's own samples would be dropped.
                                    return k >= 0 && static_cast<size_t>(k) >= fragmentCount;
                                }),
                 frames.end());
    return frames;
}

void ExpectIndexMatchesReference(MP4Parser& parser, const Fixture& fixture, uint64_t length) {
    // Equal counts, together with the lookup of each reference track below, rule out extra tracks.
    ASSERT_EQ(parser.GetTracks().size(), fixture.streams.size());
    const size_t fragmentCount = fixture.CompleteFragments(length);
    size_t total = 0;
    uint64_t largest = 0;
    for (const RefStream& stream : fixture.streams) {
        ExpectTrackMatches(parser, fixture, stream, fragmentCount);
        // The totals come from the reference rather than the parser's lists, so a frame missing
        // from both the track list and the merged list is still noticed.
        for (const RefFrame& f : ExpectedTrackFrames(fixture, stream.trackId, fragmentCount)) {
            largest = std::max(largest, f.size);
            ++total;
        }
    }
    EXPECT_EQ(parser.GetMaxFrameSize(), largest);
    ExpectMergedOrder(parser, total);
    ExpectInfoMatches(parser, fixture, length);
}

}  // namespace conformance
