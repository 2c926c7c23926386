/*
 * Prints a parsed MP4 as text: tab-separated tables of tracks and frames, the rows of a single
 * fragment, or one JSON document. Whole tracks and the merged order are walked in batches through
 * ForEachFrame, while FragmentFrameRows copies one fragment's frames and sorts them. The JSON is
 * appended in order to one string, so a helper has to close the objects and arrays it opens before
 * the next one writes. Timing values are not taken from the parsed structures but read back from
 * the input through a ByteReader over the parser's GetData.
 */
#include "indexprinter.h"

#include <algorithm>
#include <vector>

#include "codecstrings.h"
#include "common/stringutils.h"
#include "fieldvalues.h"
#include "jsonwriter.h"

using namespace vexo::mp4parser;

namespace mp4index {

namespace {

// The sample_is_non_sync_sample bit of the sample flags.
constexpr uint32_t kSampleIsNonSync = 0x00010000;

// The type is an index into the names; values from 4 up give "other" instead of reading past the
// array.
const char* TypeName(const track_t& track) {
    static const char* const kNames[] = {"audio", "video", "text", "other"};
    return track.type < 4 ? kNames[track.type] : "other";
}

// The sample entry's code: the original format of a protected one.
std::string EntryName(const track_t& track) {
    return FourCCText(track.format.sampleEntry);
}

// "WIDTHxHEIGHT" for video, "RATEHz/CHANNELSch" for audio, "-" otherwise.
std::string Shape(const track_format_t& f) {
    // One non-zero dimension is enough, so a width of 640 without a height prints "640x0". The
    // audio fields are looked at just when both are 0.
    if (f.width != 0 || f.height != 0) return FormatString("%ux%u", f.width, f.height);
    if (f.sampleRate != 0 || f.channelCount != 0)
        return FormatString("%uHz/%uch", f.sampleRate, f.channelCount);
    return "-";
}

// A code as text, "" for none.
std::string CodeOrEmpty(uint32_t code) {
    return code == 0 ? std::string() : FourCCText(code);
}

// Two lower-case digits per byte, with the leading zero kept: the bytes 1 and 255 give "01ff". A
// length of 0 gives an empty text and does not touch data.
std::string Hex(const uint8_t* data, uint64_t length) {
    std::string text;
    text.reserve(2 * length);
    for (uint64_t i = 0; i < length; ++i) text += FormatString("%02x", data[i]);
    return text;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    return Hex(bytes.data(), bytes.size());
}

// The boxes of a sample entry; each one it has, as an object, and null for each one it lacks.
template <typename Entry>
void WriteEntryBoxes(JsonWriter& json, const Entry& e) {
    // Writes into the object the caller has open, with the same keys whether or not a box exists.
    // Absence shows in different ways: two zero spacings here, a present flag for the bit rate,
    // mastering display and light level, and a zero colourType for the colour.
    if (e.pixelAspect.hSpacing != 0 || e.pixelAspect.vSpacing != 0) {
        json.Key("pixelAspect").BeginObject().Field("hSpacing", e.pixelAspect.hSpacing);
        json.Field("vSpacing", e.pixelAspect.vSpacing).EndObject();
    } else {
        json.Key("pixelAspect").Null();
    }
    if (e.bitRate.present) {
        json.Key("bitRate").BeginObject().Field("bufferSize", e.bitRate.bufferSize);
        json.Field("maxBitrate", e.bitRate.maxBitrate).Field("avgBitrate", e.bitRate.avgBitrate).EndObject();
    } else {
        json.Key("bitRate").Null();
    }
    if (e.colour.colourType != 0) {
        json.Key("colour").BeginObject().Field("colourType", FourCCText(e.colour.colourType));
        json.Field("primaries", e.colour.primaries).Field("transfer", e.colour.transfer);
        json.Field("matrix", e.colour.matrix).Field("fullRange", e.colour.fullRange);
        json.Field("iccProfile", Hex(e.colour.iccProfile)).EndObject();
    } else {
        json.Key("colour").Null();
    }
    const mastering_display_t& m = e.masteringDisplay;
    if (m.present) {
        json.Key("masteringDisplay").BeginObject().Key("primaries").BeginArray();
        // The coordinates and luminances are written as the structure holds them, without scaling.
        for (int c = 0; c < 3; ++c) {
            json.BeginObject().Field("x", m.primariesX[c]).Field("y", m.primariesY[c]).EndObject();
        }
        json.EndArray().Key("whitePoint").BeginObject().Field("x", m.whitePointX).Field("y", m.whitePointY);
        json.EndObject()
            .Field("maxLuminance", m.maxLuminance)
            .Field("minLuminance", m.minLuminance)
            .EndObject();
    } else {
        json.Key("masteringDisplay").Null();
    }
    if (e.contentLight.present) {
        json.Key("contentLight")
            .BeginObject()
            .Field("maxContentLightLevel", e.contentLight.maxContentLightLevel);
        json.Field("maxPicAverageLightLevel", e.contentLight.maxPicAverageLightLevel).EndObject();
    } else {
        json.Key("contentLight").Null();
    }
}

// Describes the track as a whole; WriteSampleEntries lists its entries separately. Both use
// WriteEntryBoxes, so the box keys have the same form in the two places.
void WriteFormat(JsonWriter& json, const track_format_t& f) {
    json.Key("format").BeginObject();
    json.Field("sampleEntry", FourCCText(f.sampleEntry)).Field("codecString", f.codec);
    json.Field("handlerType", CodeOrEmpty(f.handlerType)).Field("timescale", f.timescale);
    json.Field("language", f.language).Field("duration", f.duration);
    json.Field("width", f.width).Field("height", f.height);
    json.Field("sampleRate", f.sampleRate).Field("channelCount", f.channelCount);
    json.Field("sampleEntryIndex", f.sampleEntryIndex);
    WriteEntryBoxes(json, f);
    json.Field("protectionScheme", CodeOrEmpty(f.protectionScheme)).Field("editMediaTime", f.editMediaTime);
    json.Field("presentationDelay", f.presentationDelay).Field("movieTimescale", f.movieTimescale);
    json.Key("edits").BeginArray();
    for (const edit_t& edit : f.edits) {
        json.BeginObject().Field("segmentDuration", edit.segmentDuration).Field("mediaTime", edit.mediaTime);
        // The rate is 16.16 fixed point: 65536 becomes 1.0 and 32768 becomes 0.5.
        json.Field("mediaRate", static_cast<double>(edit.mediaRate) / 65536.0).EndObject();
    }
    json.EndArray();
    json.EndObject();
}

// Every entry of the track's stsd, with its own codec bytes.
void WriteSampleEntries(JsonWriter& json, const track_format_t& f) {
    json.Key("sampleEntries").BeginArray();
    for (const sample_entry_format_t& e : f.sampleEntries) {
        json.BeginObject().Field("index", e.index).Field("sampleEntry", FourCCText(e.sampleEntry));
        json.Field("codecString", e.codec).Field("width", e.width).Field("height", e.height);
        json.Field("sampleRate", e.sampleRate).Field("channelCount", e.channelCount);
        json.Field("protectionScheme", CodeOrEmpty(e.protectionScheme)).Field("codecData", Hex(e.codecData));
        WriteEntryBoxes(json, e);
        json.EndObject();
    }
    json.EndArray();
}

// Visits a track's frames in its order, or for trackId null the merged order, a batch at a time
// from the parser: the tool never needs the frame lists themselves.
template <typename Visit>
void ForEachFrame(MP4Parser& parser, const uint32_t* trackId, Visit visit) {
    constexpr uint64_t kBatch = 256;
    // One buffer serves the whole walk. The frame passed to visit is overwritten by the next
    // batch, so a visitor that keeps it must copy it.
    std::vector<frame_t> batch(kBatch);
    uint64_t from = 0;
    for (;;) {
        const uint64_t n = trackId != nullptr ? parser.CopyFrames(*trackId, from, kBatch, batch.data())
                                              : parser.CopyMergedFrames(from, kBatch, batch.data());
        // An empty batch is the one way out, and a short batch does not end the walk. With full
        // batches, 600 frames come as 256, 256 and 88, and a fourth call returns 0.
        if (n == 0) return;
        for (uint64_t i = 0; i < n; ++i) visit(batch[i]);
        from += n;
    }
}

// The sum of the frame durations; 0 for a track without frames or without a clock rate.
double DurationSeconds(MP4Parser& parser, uint32_t trackId) {
    // Ticks are summed as integers and divided once at the end, so no rounding builds up over a
    // long track. Three frames of 1024 ticks at 48000 give 3072 / 48000 = 0.064 seconds.
    int64_t ticks = 0;
    int64_t clockRate = 0;
    bool first = true;
    ForEachFrame(parser, &trackId, [&](const frame_t& f) {
        // The clock rate of the first frame is applied to the whole sum. Without frames it stays
        // 0, and the check below returns 0 instead of dividing.
        if (first) clockRate = f.clockRate;
        first = false;
        ticks += f.logicalDuration;
    });
    if (clockRate <= 0) return 0;
    return static_cast<double>(ticks) / static_cast<double>(clockRate);
}

// The bit marks a frame that is not a sync sample, so a clear bit means a key frame: flags
// 0x02000000 are a key, 0x01010000 are not.
bool IsKey(const frame_t& f) {
    return (f.flags & kSampleIsNonSync) == 0;
}

// A missing or negative clock rate gives 0 seconds instead of a division by zero. 45000 ticks at
// 90000 are 0.5.
double Seconds(int64_t ticks, int64_t clockRate) {
    return clockRate <= 0 ? 0 : static_cast<double>(ticks) / static_cast<double>(clockRate);
}

// A range, and for a field (read is set) the value the input holds there, when it can be read.
void WriteBounds(JsonWriter& json, const char* key, const bounds_t& b, const ByteReader* read = nullptr) {
    json.Key(key).BeginObject().Field("offset", b.offset).Field("size", b.size);
    uint64_t value = 0;
    // When the range is empty or cannot be read, the "value" key is left out, not written as 0, so
    // a reader can tell a stored zero from a missing field.
    if (read != nullptr && ReadFieldValue(*read, b, value)) json.Field("value", value);
    json.EndObject();
}

// The movie, track and media headers share this set of four fields, so one function serves them;
// the key names the box.
void WriteCmtd(JsonWriter& json, const char* key, const info_cmtd_t& c, const ByteReader& read) {
    json.Key(key).BeginObject();
    WriteBounds(json, "creation", c.creation, &read);
    WriteBounds(json, "modification", c.modification, &read);
    WriteBounds(json, "timescale", c.timescale, &read);
    WriteBounds(json, "duration", c.duration, &read);
    json.EndObject();
}

// Takes no track selection: the positions of the tracks and fragments in info are written even for
// tracks that the selection drops elsewhere.
void WriteInfo(JsonWriter& json, const info_t& info, const ByteReader& read) {
    json.Key("info").BeginObject();
    // Header and payload are spans of the file, not numbers, so no reader is passed and no value
    // is printed.
    WriteBounds(json, "header", info.header);
    WriteBounds(json, "payload", info.payload);
    json.Key("moov").BeginObject();
    WriteCmtd(json, "mvhd", info.moov.mvhd, read);
    json.Key("tracks").BeginArray();
    for (const auto& entry : info.moov.tracks) {
        json.BeginObject().Field("trackID", entry.second.trackID);
        WriteCmtd(json, "tkhd", entry.second.tkhd, read);
        WriteCmtd(json, "mdhd", entry.second.mdhd, read);
        json.EndObject();
    }
    json.EndArray().EndObject();
    json.Key("moofs").BeginArray();
    for (const vexo::mp4parser::info_moof_t& moof : info.moofs) {
        json.BeginObject();
        WriteBounds(json, "mfhd_sequence_number", moof.mfhd_sequence_number, &read);
        json.Key("trafs").BeginArray();
        for (const auto& entry : moof.trafs) {
            json.BeginObject().Field("trackID", entry.second.trackID);
            WriteBounds(json, "tfdt_baseMediaDecodeTime", entry.second.tfdt_baseMediaDecodeTime, &read);
            // This duration comes from the parsed structure, unlike the tfdt field above, whose
            // value is read from the input.
            json.Field("duration", entry.second.duration).EndObject();
        }
        json.EndArray().EndObject();
    }
    json.EndArray().EndObject();
}

void WriteFrame(JsonWriter& json, const frame_t& f) {
    json.BeginObject().Field("offset", f.data.offset).Field("size", f.data.size).Field("dts", f.dts);
    json.Field("cts", f.cts).Field("clockRate", f.clockRate).Field("duration", f.logicalDuration);
    json.Field("flags", f.flags)
        .Field("sequenceNumber", f.sequenceNumber)
        .Field("sampleIndex", f.sampleIndex);
    json.Field("sampleDescriptionIndex", f.sampleDescriptionIndex);
    // cts is an offset from dts, not a time of its own: dts 3000 with cts 1500 gives pts 4500.
    // AppendFrameRow computes it the same way, and the two must stay in step.
    json.Field("pts", f.dts + f.cts).Field("key", IsKey(f));
    json.EndObject();
}

// Writes one complete object into the open "tracks" array.
void WriteTrack(JsonWriter& json, MP4Parser& parser, const track_t& t) {
    json.BeginObject().Field("id", t.id).Field("type", std::string(TypeName(t)));
    json.Field("codec", EntryName(t)).Field("codecData", Hex(t.codecData, t.codecDataLength));
    json.Field("framesCount", t.framesCount).Field("maxFrameSize", t.maxFrameSize);
    WriteFormat(json, t.format);
    WriteSampleEntries(json, t.format);
    json.Key("frames").BeginArray();
    // Frames go straight from the batch into the text, so a long track needs no list of its frames
    // besides the output itself.
    ForEachFrame(parser, &t.id, [&](const frame_t& f) { WriteFrame(json, f); });
    json.EndArray().EndObject();
}

}  // namespace

// One row per selected track under a fixed header. The duration column walks the frames of the
// track, so the cost grows with their number and not just with the number of tracks.
std::string TrackTable(MP4Parser& parser, const TrackSelection& selection) {
    std::string text = "id\ttype\tcodec\tformat\ttimescale\tframes\tlargest\tduration_s\tcodec_data\n";
    for (const auto& entry : parser.GetTracks()) {
        if (!selection.Includes(entry.first)) continue;
        const track_t& t = *entry.second;
        // The casts match %llu on platforms where uint64_t is unsigned long. The temporary strings
        // behind c_str() live until the whole statement ends, so the pointers stay valid during
        // formatting.
        text += FormatString("%u\t%s\t%s\t%s\t%u\t%llu\t%llu\t%.6f\t%s\n", t.id, TypeName(t),
                             t.format.codec.c_str(), Shape(t.format).c_str(), t.format.timescale,
                             static_cast<unsigned long long>(t.framesCount),
                             static_cast<unsigned long long>(t.maxFrameSize), DurationSeconds(parser, t.id),
                             Hex(t.codecData, t.codecDataLength).c_str());
    }
    return text;
}

// Kept apart from the rows because FragmentFrameRows returns rows without a header, and its caller
// may need to print this line once before them.
std::string FrameTableHeader() {
    // The first seven columns are those of earlier versions; new ones go at the end.
    return "track\toffset\tsize\tdts\tcts\tduration\tflags\tpts\tkey\tdts_s\tpts_s\tduration_s\n";
}

namespace {

// The twelve values must follow the column order of FrameTableHeader; a new column has to be added
// in both places. Times appear first in ticks and then, in the last three columns, in seconds.
void AppendFrameRow(std::string& text, const frame_t* f) {
    const int64_t pts = f->dts + f->cts;
    text += FormatString("%u\t%llu\t%llu\t%lld\t%lld\t%lld\t0x%08x\t%lld\t%d\t%.6f\t%.6f\t%.6f\n", f->trackId,
                         static_cast<unsigned long long>(f->data.offset),
                         static_cast<unsigned long long>(f->data.size), static_cast<long long>(f->dts),
                         static_cast<long long>(f->cts), static_cast<long long>(f->logicalDuration), f->flags,
                         static_cast<long long>(pts), IsKey(*f) ? 1 : 0, Seconds(f->dts, f->clockRate),
                         Seconds(pts, f->clockRate), Seconds(f->logicalDuration, f->clockRate));
}

}  // namespace

std::string FrameTable(MP4Parser& parser, const TrackSelection& selection) {
    std::string text = FrameTableHeader();
    // The null track asks for the merged order of the tracks. Selection is applied afterwards, so
    // frames of unselected tracks are still visited, and the chosen ones keep their merged order.
    ForEachFrame(parser, nullptr, [&](const frame_t& f) {
        if (selection.Includes(f.trackId)) AppendFrameRow(text, &f);
    });
    return text;
}

std::string FragmentFrameRows(MP4Parser& parser, uint64_t fragment, const TrackSelection& selection) {
    // Copied out, so that following a stream builds no frame lists.
    std::map<uint32_t, uint64_t> counts;
    // Gives the number of frames per track in this fragment, which sizes the copies below.
    parser.CountFragmentFrames(fragment, counts);
    std::vector<frame_t> copies;
    for (const auto& entry : counts) {
        if (!selection.Includes(entry.first)) continue;
        const size_t at = copies.size();
        // Grows by the announced count to give the copy room, then shrinks to the number of frames
        // really copied. Otherwise a short copy would leave blank frames at the end that print as
        // rows. If 10 are announced and 8 arrive, the vector ends at + 8.
        copies.resize(at + entry.second);
        copies.resize(at +
                      parser.CopyFragmentFrames(fragment, entry.first, 0, entry.second, copies.data() + at));
    }
    // Pointers are taken after the last resize, since growing the vector moves its elements and
    // would leave earlier pointers dangling.
    std::vector<const frame_t*> frames;
    frames.reserve(copies.size());
    for (const frame_t& f : copies) frames.push_back(&f);
    // Frames that compare equal keep the order they were copied in, by ascending track id and then
    // by position, so the output is the same from run to run.
    std::stable_sort(frames.begin(), frames.end(), CompareFrames);
    std::string text;
    for (const frame_t* f : frames) AppendFrameRow(text, f);
    return text;
}

std::string IndexJson(MP4Parser& parser, const TrackSelection& selection, const std::string& file) {
    std::string text;
    // The writer appends to text, which is a complete document once the last EndObject below has
    // run.
    JsonWriter json(text);
    json.BeginObject();
    // Holds the parser by reference, which is enough because the reader is used just within this
    // call.
    const ByteReader read = [&parser](uint8_t* destination, uint64_t offset, uint64_t length,
                                      ErrorCode& err) {
        return parser.GetData(destination, offset, length, err);
    };
    WriteInfo(json, parser.GetInfo(), read);
    json.Field("file", file);
    json.Key("tracks").BeginArray();
    for (const auto& entry : parser.GetTracks()) {
        // A track that is not selected leaves no entry at all, and with none selected the array is
        // empty.
        if (selection.Includes(entry.first)) WriteTrack(json, parser, *entry.second);
    }
    json.EndArray();
    json.Field("rules",
               std::string(parser.GetInputRules() == vexo::mp4parser::RuleSet::Iso ? "iso" : "strict"));
    json.Field("incompleteTailSize", parser.GetIncompleteTailSize());
    // The largest frame size the parser reports for the whole input, not narrowed to the selected
    // tracks.
    json.Field("maxFrameSize", parser.GetMaxFrameSize()).EndObject();
    return text;
}

}  // namespace mp4index
