#pragma once
// Builds MP4 boxes for tests: a case reads like the box it makes. Sizes and offsets are
// computed; marks name positions so tests never type an offset by hand.
//
//   Box mvhd = Box("mvhd", 1, 0).Mark("creation").U64(7).U64(8).U32(1000).U64(9);
//   Box file = Box::File().Add(Ftyp()).Add(MovieBox({VideoTrack(1)})).Add(FragmentPair(fragment));
//   file.Offset("creation");  // where the creation time landed
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexo_test {

using ByteVector = std::vector<uint8_t>;

class Box {
  public:
    explicit Box(const std::string& type) : _type(type) {
        if (_type.size() != 4) throw std::invalid_argument("a box type has four characters: " + type);
    }
    // A full box: version and flags open the body.
    Box(const std::string& type, uint8_t version, uint32_t flags) : Box(type) {
        U32((static_cast<uint32_t>(version) << 24) | (flags & 0xFFFFFF));
    }
    // A headerless run of boxes (a whole file, or a moof with its mdat).
    static Box File() { return Box(); }

    Box& U8(uint8_t value) { return BigEndian(value, 1); }
    Box& U16(uint16_t value) { return BigEndian(value, 2); }
    Box& U32(uint32_t value) { return BigEndian(value, 4); }
    Box& U64(uint64_t value) { return BigEndian(value, 8); }
    Box& Raw(const ByteVector& bytes) {
        _body.insert(_body.end(), bytes.begin(), bytes.end());
        return *this;
    }
    Box& Zeros(size_t count) { return Raw(ByteVector(count, 0)); }

    // Appends a child; its marks and name become offsets in this box.
    Box& Add(const Box& child) {
        const uint64_t at = HeaderSize() + _body.size();
        for (const auto& mark : child._marks) _marks[mark.first] = at + mark.second;
        if (!child._name.empty()) _marks[child._name] = at;
        return Raw(child.Bytes());
    }
    // Names the position of the next body byte.
    Box& Mark(const std::string& name) {
        _marks[name] = HeaderSize() + _body.size();
        return *this;
    }
    // Names this box's first byte in whatever contains it.
    Box& Name(const std::string& name) {
        _name = name;
        return *this;
    }

    // Writes `size` into the 32-bit size field instead of the real size.
    Box& DeclaredSize(uint32_t size) {
        _declaredSize = size;
        _hasDeclaredSize = true;
        return *this;
    }
    // Uses the 64-bit form: size field 1, then `largesize` (the real size when omitted).
    Box& LargeSize() { return SetLarge(false, 0); }
    Box& LargeSize(uint64_t largesize) { return SetLarge(true, largesize); }

    uint64_t HeaderSize() const { return _type.empty() ? 0 : (_large ? 16 : 8); }
    uint64_t Size() const { return HeaderSize() + _body.size(); }
    uint64_t Offset(const std::string& name) const {
        auto found = _marks.find(name);
        if (found == _marks.end()) throw std::out_of_range("no mark " + name);
        return found->second;
    }

    ByteVector Bytes() const {
        Box out;
        if (!_type.empty()) {
            out.U32(_hasDeclaredSize ? _declaredSize : (_large ? 1 : static_cast<uint32_t>(Size())));
            for (char c : _type) out.U8(static_cast<uint8_t>(c));
            if (_large) out.U64(_hasLargeSize ? _largeSize : Size());
        }
        return out.Raw(_body)._body;
    }

  private:
    Box() = default;
    Box& BigEndian(uint64_t value, int width) {
        for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
            _body.push_back(static_cast<uint8_t>(value >> shift));
        return *this;
    }
    Box& SetLarge(bool explicitSize, uint64_t largesize) {
        if (!_body.empty() || !_marks.empty()) throw std::logic_error("choose the size form before the body");
        _large = true;
        _hasLargeSize = explicitSize;
        _largeSize = largesize;
        return *this;
    }

    std::string _type;  // empty for a headerless run
    std::string _name;
    ByteVector _body;
    std::map<std::string, uint64_t> _marks;
    bool _large = false;
    bool _hasLargeSize = false;
    uint64_t _largeSize = 0;
    bool _hasDeclaredSize = false;
    uint32_t _declaredSize = 0;
};

// ---- A minimal valid fragmented file, piece by piece. Every piece is a Box that a test may
// ---- replace or alter before assembling its own file.

constexpr uint32_t kTfhdDefaultBaseIsMoof = 0x020000;
constexpr uint32_t kTrunDataOffset = 0x000001;
constexpr uint32_t kTrunFirstSampleFlags = 0x000004;
constexpr uint32_t kTrunDuration = 0x000100;
constexpr uint32_t kTrunSize = 0x000200;
constexpr uint32_t kTrunFlags = 0x000400;
constexpr uint32_t kTrunCompositionOffset = 0x000800;

struct TrackSpec {
    uint32_t trackID = 1;
    bool video = true;
    uint32_t timescale = 90000;
    ByteVector codecConfig;  // the avcC body, or the ES descriptor after the esds version and flags
    ByteVector entryBox;     // a whole sample entry to use instead of avc1 or mp4a, when not empty
    std::string handler;     // the hdlr handler type; "vide" or "soun" by `video` when empty
    uint16_t language = 0;   // mdhd's packed ISO 639-2/T code
    ByteVector editBox;      // an edts box put after the tkhd, when not empty
    uint32_t defaultSampleDuration = 3000;
    uint32_t defaultSampleSize = 0;
    uint32_t defaultSampleFlags = 0;
    uint32_t entryCount = 1;                     // the stsd's entry count (entryBox may hold several)
    uint32_t defaultSampleDescriptionIndex = 1;  // trex
};

inline TrackSpec VideoTrack(uint32_t trackID) {
    TrackSpec track;
    track.trackID = trackID;
    track.codecConfig = {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x00, 0x01, 0x00, 0x00};
    return track;
}

inline TrackSpec AudioTrack(uint32_t trackID) {
    TrackSpec track;
    track.trackID = trackID;
    track.video = false;
    track.timescale = 48000;
    track.defaultSampleDuration = 1024;
    // ES descriptor, decoder configuration (MPEG-4 audio) and AudioSpecificConfig (AAC LC, 48 kHz, stereo).
    track.codecConfig = {0x03, 0x16, 0x00, 0x02, 0x00, 0x04, 0x11, 0x40, 0x15, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x02, 0x11, 0x90};
    return track;
}

struct SampleSpec {
    uint32_t duration = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
    uint32_t compositionTimeOffset = 0;
};

struct RunSpec {
    uint32_t trackID = 1;
    uint64_t baseMediaDecodeTime = 0;
    uint32_t trunFlags = kTrunDataOffset | kTrunSize;
    uint32_t firstSampleFlags = 0;
    std::vector<SampleSpec> samples;
};

struct FragmentSpec {
    uint32_t sequenceNumber = 1;
    std::vector<RunSpec> runs;  // one traf each, in this order
};

inline Box Ftyp() {
    return Box("ftyp").U32(0x69736F6D).U32(0x200).U32(0x69736F6D).U32(0x61766331);
}

// Version 0 movie header; version 1 widens creation, modification and duration.
inline Box Mvhd(uint8_t version = 0, uint32_t timescale = 1000) {
    const bool wide = version == 1;
    Box mvhd("mvhd", version, 0);
    auto time = [&](uint64_t value) { wide ? mvhd.U64(value) : mvhd.U32(static_cast<uint32_t>(value)); };
    time(1);
    time(2);
    mvhd.U32(timescale);
    time(0);
    return mvhd.U32(0x00010000).U16(0x0100).Zeros(10 + 36 + 24).U32(0xFFFFFFFF);
}

inline Box Trex(const TrackSpec& track) {
    return Box("trex", 0, 0)
        .U32(track.trackID)
        .U32(track.defaultSampleDescriptionIndex)
        .U32(track.defaultSampleDuration)
        .U32(track.defaultSampleSize)
        .U32(track.defaultSampleFlags);
}

inline Box Tkhd(uint32_t trackID) {
    return Box("tkhd", 0, 3).U32(1).U32(2).U32(trackID).U32(0).U32(0).Zeros(8 + 8 + 36 + 8);
}

inline Box Mdhd(uint32_t timescale, uint16_t language = 0) {
    return Box("mdhd", 0, 0).U32(1).U32(2).U32(timescale).U32(0).U16(language).U16(0);
}

inline Box Hdlr(bool video, const std::string& handler = "") {
    const std::string type = !handler.empty() ? handler : video ? "vide" : "soun";
    return Box("hdlr", 0, 0).U32(0).Raw(ByteVector(type.begin(), type.end())).Zeros(13);
}

// avc1 with its avcC, or mp4a with its esds.
inline Box SampleEntry(const TrackSpec& track) {
    if (!track.entryBox.empty()) return Box::File().Raw(track.entryBox);
    if (track.video) {
        return Box("avc1").Zeros(6).U16(1).Zeros(16).U16(640).U16(360).Zeros(50).Add(
            Box("avcC").Raw(track.codecConfig));
    }
    return Box("mp4a")
        .Zeros(6)
        .U16(1)
        .Zeros(8)
        .U16(2)
        .U16(16)
        .Zeros(4)
        .U32(48000u << 16)
        .Add(Box("esds", 0, 0).Raw(track.codecConfig));
}

inline Box Stbl(const Box& sampleEntry, uint32_t entryCount = 1) {
    return Box("stbl")
        .Add(Box("stsd", 0, 0).U32(entryCount).Add(sampleEntry))
        .Add(Box("stts", 0, 0).U32(0))
        .Add(Box("stsc", 0, 0).U32(0))
        .Add(Box("stsz", 0, 0).U32(0).U32(0))
        .Add(Box("stco", 0, 0).U32(0));
}

inline Box Minf(const TrackSpec& track) {
    Box mediaHeader = track.video ? Box("vmhd", 0, 1).Zeros(8) : Box("smhd", 0, 0).Zeros(4);
    Box dinf = Box("dinf").Add(Box("dref", 0, 0).U32(1).Add(Box("url ", 0, 1)));
    return Box("minf").Add(mediaHeader).Add(dinf).Add(Stbl(SampleEntry(track), track.entryCount));
}

inline Box Mdia(const TrackSpec& track) {
    return Box("mdia")
        .Add(Mdhd(track.timescale, track.language))
        .Add(Hdlr(track.video, track.handler))
        .Add(Minf(track));
}

inline Box Trak(const TrackSpec& track) {
    Box trak = Box("trak").Add(Tkhd(track.trackID));
    if (!track.editBox.empty()) trak.Add(Box::File().Raw(track.editBox));
    return trak.Add(Mdia(track));
}

inline Box Moov(const std::vector<TrackSpec>& tracks) {
    Box mvex("mvex");
    Box moov("moov");
    moov.Add(Mvhd());
    for (const TrackSpec& track : tracks) {
        moov.Add(Trak(track));
        mvex.Add(Trex(track));
    }
    return moov.Add(mvex);
}

// A trun writing, per sample, the fields its flags select.
inline Box Trun(uint32_t flags, uint32_t dataOffset, const std::vector<SampleSpec>& samples,
                uint32_t firstSampleFlags = 0, uint8_t version = 0) {
    Box trun("trun", version, flags);
    trun.U32(static_cast<uint32_t>(samples.size()));
    if (flags & kTrunDataOffset) trun.U32(dataOffset);
    if (flags & kTrunFirstSampleFlags) trun.U32(firstSampleFlags);
    for (const SampleSpec& sample : samples) {
        if (flags & kTrunDuration) trun.U32(sample.duration);
        if (flags & kTrunSize) trun.U32(sample.size);
        if (flags & kTrunFlags) trun.U32(sample.flags);
        if (flags & kTrunCompositionOffset) trun.U32(sample.compositionTimeOffset);
    }
    return trun;
}

inline Box Tfhd(uint32_t trackID) {
    return Box("tfhd", 0, kTfhdDefaultBaseIsMoof).U32(trackID);
}

inline Box Tfdt(uint64_t baseMediaDecodeTime) {
    return Box("tfdt", 1, 0).U64(baseMediaDecodeTime);
}

inline Box Moof(const FragmentSpec& fragment, const std::vector<uint32_t>& dataOffsets) {
    Box moof = Box("moof").Add(Box("mfhd", 0, 0).U32(fragment.sequenceNumber));
    for (size_t i = 0; i < fragment.runs.size(); ++i) {
        const RunSpec& run = fragment.runs[i];
        moof.Add(Box("traf")
                     .Add(Tfhd(run.trackID))
                     .Add(Tfdt(run.baseMediaDecodeTime))
                     .Add(Trun(run.trunFlags, dataOffsets[i], run.samples, run.firstSampleFlags)));
    }
    return moof;
}

// The moof and its mdat. Each run's data offset points at its samples in the mdat, counted from
// the moof's first byte; sample bytes are filled with their index within the run.
inline Box FragmentPair(const FragmentSpec& fragment) {
    std::vector<uint32_t> offsets(fragment.runs.size(), 0);
    const uint64_t moofSize = Moof(fragment, offsets).Size();
    Box mdat("mdat");
    for (size_t i = 0; i < fragment.runs.size(); ++i) {
        offsets[i] = static_cast<uint32_t>(moofSize + mdat.Size());
        for (size_t s = 0; s < fragment.runs[i].samples.size(); ++s) {
            mdat.Raw(ByteVector(fragment.runs[i].samples[s].size, static_cast<uint8_t>(s)));
        }
    }
    return Box::File().Add(Moof(fragment, offsets).Name("moof")).Add(mdat.Name("mdat"));
}

// Sample sizes 100, 101, ... with the track's default duration.
inline RunSpec SimpleRun(uint32_t trackID, uint64_t baseMediaDecodeTime, size_t count) {
    RunSpec run;
    run.trackID = trackID;
    run.baseMediaDecodeTime = baseMediaDecodeTime;
    for (size_t i = 0; i < count; ++i) run.samples.push_back({0, static_cast<uint32_t>(100 + i), 0, 0});
    return run;
}

// ftyp, moov and one moof/mdat pair with `samplesPerTrack` samples for every track.
inline Box MinimalFragmentedFile(const std::vector<TrackSpec>& tracks, size_t samplesPerTrack = 2) {
    FragmentSpec fragment;
    for (const TrackSpec& track : tracks)
        fragment.runs.push_back(SimpleRun(track.trackID, 0, samplesPerTrack));
    return Box::File().Add(Ftyp()).Add(Moov(tracks).Name("moov")).Add(FragmentPair(fragment));
}

}  // namespace vexo_test
