#include "indexprinter.h"

#include <vector>

#include "common/stringutils.h"
#include "jsonwriter.h"

using namespace vexo::mp4parser;

namespace mp4index {

namespace {

const char* TypeName(const track_t& track) {
    return track.type == vexo::mp4parser::TRACK_TYPE_VIDEO ? "video" : "audio";
}

const char* CodecName(const track_t& track) {
    return track.type == vexo::mp4parser::TRACK_TYPE_VIDEO ? "avc1" : "mp4a";
}

std::string Hex(const uint8_t* data, uint64_t length) {
    std::string text;
    text.reserve(2 * length);
    for (uint64_t i = 0; i < length; ++i) text += FormatString("%02x", data[i]);
    return text;
}

// The sum of the frame durations; 0 for a track without frames or without a clock rate.
double DurationSeconds(const std::vector<frame_t*>& frames) {
    int64_t ticks = 0;
    for (const frame_t* f : frames) ticks += f->logicalDuration;
    if (frames.empty() || frames.front()->clockRate <= 0) return 0;
    return static_cast<double>(ticks) / static_cast<double>(frames.front()->clockRate);
}

void WriteBounds(JsonWriter& json, const char* key, const bounds_t& b) {
    json.Key(key).BeginObject().Field("offset", b.offset).Field("size", b.size).EndObject();
}

void WriteCmtd(JsonWriter& json, const char* key, const info_cmtd_t& c) {
    json.Key(key).BeginObject();
    WriteBounds(json, "creation", c.creation);
    WriteBounds(json, "modification", c.modification);
    WriteBounds(json, "timescale", c.timescale);
    WriteBounds(json, "duration", c.duration);
    json.EndObject();
}

void WriteInfo(JsonWriter& json, const info_t& info) {
    json.Key("info").BeginObject();
    WriteBounds(json, "header", info.header);
    WriteBounds(json, "payload", info.payload);
    json.Key("moov").BeginObject();
    WriteCmtd(json, "mvhd", info.moov.mvhd);
    json.Key("tracks").BeginArray();
    for (const auto& entry : info.moov.tracks) {
        json.BeginObject().Field("trackID", entry.second.trackID);
        WriteCmtd(json, "tkhd", entry.second.tkhd);
        WriteCmtd(json, "mdhd", entry.second.mdhd);
        json.EndObject();
    }
    json.EndArray().EndObject();
    json.Key("moofs").BeginArray();
    for (const vexo::mp4parser::info_moof_t& moof : info.moofs) {
        json.BeginObject();
        WriteBounds(json, "mfhd_sequence_number", moof.mfhd_sequence_number);
        json.Key("trafs").BeginArray();
        for (const auto& entry : moof.trafs) {
            json.BeginObject().Field("trackID", entry.second.trackID);
            WriteBounds(json, "tfdt_baseMediaDecodeTime", entry.second.tfdt_baseMediaDecodeTime);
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
    json.EndObject();
}

void WriteTrack(JsonWriter& json, MP4Parser& parser, const track_t& t) {
    json.BeginObject().Field("id", t.id).Field("type", std::string(TypeName(t)));
    json.Field("codec", std::string(CodecName(t))).Field("codecData", Hex(t.codecData, t.codecDataLength));
    json.Field("framesCount", t.framesCount).Field("maxFrameSize", t.maxFrameSize);
    json.Key("frames").BeginArray();
    for (const frame_t* f : parser.GetFrames(t.id)) WriteFrame(json, *f);
    json.EndArray().EndObject();
}

}  // namespace

std::string TrackTable(MP4Parser& parser) {
    std::string text = "id\ttype\tcodec\tframes\tlargest\tduration_s\tcodec_data\n";
    for (const auto& entry : parser.GetTracks()) {
        const track_t& t = *entry.second;
        text += FormatString(
            "%u\t%s\t%s\t%llu\t%llu\t%.6f\t%s\n", t.id, TypeName(t), CodecName(t),
            static_cast<unsigned long long>(t.framesCount), static_cast<unsigned long long>(t.maxFrameSize),
            DurationSeconds(parser.GetFrames(t.id)), Hex(t.codecData, t.codecDataLength).c_str());
    }
    return text;
}

std::string FrameTable(MP4Parser& parser) {
    std::string text = "track\toffset\tsize\tdts\tcts\tduration\tflags\n";
    for (const frame_t* f : parser.GetAllFrames()) {
        text += FormatString("%u\t%llu\t%llu\t%lld\t%lld\t%lld\t0x%08x\n", f->trackId,
                             static_cast<unsigned long long>(f->data.offset),
                             static_cast<unsigned long long>(f->data.size), static_cast<long long>(f->dts),
                             static_cast<long long>(f->cts), static_cast<long long>(f->logicalDuration),
                             f->flags);
    }
    return text;
}

std::string IndexJson(MP4Parser& parser) {
    std::string text;
    JsonWriter json(text);
    json.BeginObject();
    WriteInfo(json, parser.GetInfo());
    json.Key("tracks").BeginArray();
    for (const auto& entry : parser.GetTracks()) WriteTrack(json, parser, *entry.second);
    json.EndArray();
    json.Field("maxFrameSize", parser.GetMaxFrameSize()).EndObject();
    return text;
}

}  // namespace mp4index
