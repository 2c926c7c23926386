#include "sampledescriptionatoms.h"

#include <cstring>

#include "movieatoms.h"
#include "protectionatoms.h"

namespace vexo {
namespace mp4parser {

namespace {

constexpr uint64_t kTimedTextSampleEntrySize = 38;  // tx3g: display flags, justification, colour, box, style
constexpr uint64_t kPlainSampleEntrySize = 8;       // reserved and data reference index only
// QuickTime sound descriptions of version 1 and 2 carry more fixed fields than ISO's.
constexpr uint64_t kSoundDescriptionV1Extra = 16;
constexpr uint64_t kSoundDescriptionV2Extra = 36;
// Sample entries one stsd may list: far more than any file spliced from several encodings holds,
// and a bound on what an stsd of tiny entries costs (each is described in the track format).
constexpr size_t kMaxSampleEntries = 4096;

// The one table of sample entries. A new entry is one row here (and, when its configuration
// needs reading, one describer in codecstrings).
const sample_entry_type_t kSampleEntryTypes[] = {
    // type, kind, configuration box, fixed bytes, strings, strict, protected, codec string
    {ATOM_AVC1, SampleKind::Video, ATOM_AVCC, kVisualSampleEntrySize, 0, true, false, &DescribeAVC},
    {ATOM_AVC3, SampleKind::Video, ATOM_AVCC, kVisualSampleEntrySize, 0, false, false, &DescribeAVC},
    {ATOM_HVC1, SampleKind::Video, ATOM_HVCC, kVisualSampleEntrySize, 0, false, false, &DescribeHEVC},
    {ATOM_HEV1, SampleKind::Video, ATOM_HVCC, kVisualSampleEntrySize, 0, false, false, &DescribeHEVC},
    {ATOM_AV01, SampleKind::Video, ATOM_AV1C, kVisualSampleEntrySize, 0, false, false, &DescribeAV1,
     &DescribeAV1Sample},
    {ATOM_VP08, SampleKind::Video, ATOM_VPCC, kVisualSampleEntrySize, 0, false, false, &DescribeVP},
    {ATOM_VP09, SampleKind::Video, ATOM_VPCC, kVisualSampleEntrySize, 0, false, false, &DescribeVP},
    {ATOM_MP4V, SampleKind::Video, ATOM_ESDS, kVisualSampleEntrySize, 0, false, false, &DescribeMP4V},
    {ATOM_S263, SampleKind::Video, ATOM_D263, kVisualSampleEntrySize, 0, false, false, &DescribeH263, nullptr,
     true},
    // Motion JPEG, Motion JPEG 2000, ProRes and uncompressed video: no configuration a codec string reads.
    {ATOM_JPEG, SampleKind::Video, 0, kVisualSampleEntrySize, 0, false, false, &DescribeByEntryType},
    {ATOM_MJP2, SampleKind::Video, 0, kVisualSampleEntrySize, 0, false, false, &DescribeByEntryType},
    {ATOM_APCH, SampleKind::Video, 0, kVisualSampleEntrySize, 0, false, false, &DescribeByEntryType},
    {ATOM_APCN, SampleKind::Video, 0, kVisualSampleEntrySize, 0, false, false, &DescribeByEntryType},
    {ATOM_APCS, SampleKind::Video, 0, kVisualSampleEntrySize, 0, false, false, &DescribeByEntryType},
    {ATOM_APCO, SampleKind::Video, 0, kVisualSampleEntrySize, 0, false, false, &DescribeByEntryType},
    {ATOM_AP4H, SampleKind::Video, 0, kVisualSampleEntrySize, 0, false, false, &DescribeByEntryType},
    {ATOM_AP4X, SampleKind::Video, 0, kVisualSampleEntrySize, 0, false, false, &DescribeByEntryType},
    {ATOM_2VUY, SampleKind::Video, 0, kVisualSampleEntrySize, 0, false, false, &DescribeByEntryType},
    {ATOM_YUV2, SampleKind::Video, 0, kVisualSampleEntrySize, 0, false, false, &DescribeByEntryType},
    {ATOM_V210, SampleKind::Video, 0, kVisualSampleEntrySize, 0, false, false, &DescribeByEntryType},
    {ATOM_V410, SampleKind::Video, 0, kVisualSampleEntrySize, 0, false, false, &DescribeByEntryType},
    {ATOM_UNCV, SampleKind::Video, 0, kVisualSampleEntrySize, 0, false, false, &DescribeByEntryType},
    // QuickTime's 'raw ' is RGB video in a video track, 8-bit PCM elsewhere (the row further down).
    {ATOM_RAW, SampleKind::Video, 0, kVisualSampleEntrySize, 0, false, false, &DescribeByEntryType, nullptr,
     false, FourCC("vide")},
    {ATOM_ENCV, SampleKind::Video, 0, kVisualSampleEntrySize, 0, false, true, nullptr},
    {ATOM_MP4A, SampleKind::Audio, ATOM_ESDS, kAudioSampleEntrySize, 0, true, false, &DescribeMP4A},
    {ATOM_SAMR, SampleKind::Audio, ATOM_DAMR, kAudioSampleEntrySize, 0, false, false, &DescribeAMR, nullptr,
     true},
    {ATOM_SAWB, SampleKind::Audio, ATOM_DAMR, kAudioSampleEntrySize, 0, false, false, &DescribeAMR, nullptr,
     true},
    {ATOM_DOT_MP3, SampleKind::Audio, 0, kAudioSampleEntrySize, 0, false, false, &DescribeByEntryType},
    {ATOM_OPUS, SampleKind::Audio, ATOM_DOPS, kAudioSampleEntrySize, 0, false, false, &DescribeOpus},
    {ATOM_AC_3, SampleKind::Audio, ATOM_DAC3, kAudioSampleEntrySize, 0, false, false, &DescribeAC3},
    {ATOM_EC_3, SampleKind::Audio, ATOM_DEC3, kAudioSampleEntrySize, 0, false, false, &DescribeEAC3},
    {ATOM_FLAC, SampleKind::Audio, ATOM_DFLA, kAudioSampleEntrySize, 0, false, false, &DescribeFLAC},
    {ATOM_ALAC, SampleKind::Audio, ATOM_ALAC, kAudioSampleEntrySize, 0, false, false, &DescribeALAC},
    {ATOM_IPCM, SampleKind::Audio, 0, kAudioSampleEntrySize, 0, false, false, &DescribeByEntryType},
    {ATOM_FPCM, SampleKind::Audio, 0, kAudioSampleEntrySize, 0, false, false, &DescribeByEntryType},
    {ATOM_LPCM, SampleKind::Audio, 0, kAudioSampleEntrySize, 0, false, false, &DescribeByEntryType},
    {ATOM_SOWT, SampleKind::Audio, 0, kAudioSampleEntrySize, 0, false, false, &DescribeByEntryType},
    {ATOM_TWOS, SampleKind::Audio, 0, kAudioSampleEntrySize, 0, false, false, &DescribeByEntryType},
    {ATOM_RAW, SampleKind::Audio, 0, kAudioSampleEntrySize, 0, false, false, &DescribeByEntryType},
    // QuickTime's other PCM entries.
    {ATOM_IN24, SampleKind::Audio, 0, kAudioSampleEntrySize, 0, false, false, &DescribeByEntryType},
    {ATOM_IN32, SampleKind::Audio, 0, kAudioSampleEntrySize, 0, false, false, &DescribeByEntryType},
    {ATOM_FL32, SampleKind::Audio, 0, kAudioSampleEntrySize, 0, false, false, &DescribeByEntryType},
    {ATOM_FL64, SampleKind::Audio, 0, kAudioSampleEntrySize, 0, false, false, &DescribeByEntryType},
    {ATOM_ENCA, SampleKind::Audio, 0, kAudioSampleEntrySize, 0, false, true, nullptr},
    {ATOM_TX3G, SampleKind::Text, 0, kTimedTextSampleEntrySize, 0, false, false, &DescribeByEntryType},
    {ATOM_WVTT, SampleKind::Text, ATOM_VTTC, kPlainSampleEntrySize, 0, false, false, &DescribeByEntryType},
    // namespace, schema location, auxiliary MIME types
    {ATOM_STPP, SampleKind::Text, 0, kPlainSampleEntrySize, 3, false, false, &DescribeByEntryType},
    {ATOM_ENCT, SampleKind::Text, 0, kTimedTextSampleEntrySize, 0, false, true, nullptr},
};

const config_box_type_t kConfigBoxTypes[] = {
    // type, version and flags, code when empty, may be empty, strict
    {ATOM_AVCC, 0, MP4_ERR_INVALID_VIDEO_CODEC, false, true},
    {ATOM_ESDS, 4, MP4_ERR_INVALID_AUDIO_CODEC, false, true},
    {ATOM_HVCC, 0, MP4_ERR_INVALID_VIDEO_CODEC, false, false},
    // ffmpeg's fragmented AV1 writes the movie before the first packet: an empty av1C, whose
    // sample entry reads its codec string from the first sample instead.
    {ATOM_AV1C, 0, MP4_ERR_INVALID_VIDEO_CODEC, true, false},
    {ATOM_D263, 0, MP4_ERR_INVALID_VIDEO_CODEC, false, false},
    {ATOM_DAMR, 0, MP4_ERR_INVALID_AUDIO_CODEC, false, false},
    {ATOM_VPCC, 4, MP4_ERR_INVALID_VIDEO_CODEC, false, false},
    {ATOM_DOPS, 0, MP4_ERR_INVALID_AUDIO_CODEC, false, false},
    {ATOM_DAC3, 0, MP4_ERR_INVALID_AUDIO_CODEC, false, false},
    {ATOM_DEC3, 0, MP4_ERR_INVALID_AUDIO_CODEC, false, false},
    {ATOM_DFLA, 4, MP4_ERR_INVALID_AUDIO_CODEC, false, false},
    {ATOM_ALAC, 4, MP4_ERR_INVALID_AUDIO_CODEC, false, false},
    {ATOM_VTTC, 0, MP4_ERR_INVALID_PARAMETERS, true, false},
};

template <typename Row, size_t N>
const Row* FindRow(const Row (&rows)[N], uint32_t type, const InputRules& rules) {
    for (const Row& row : rows) {
        if (row.type == type) return row.strict || rules.allSampleEntries ? &row : nullptr;
    }
    return nullptr;
}

// The payload of a configuration box, from its header alone (the alac box shares its code with its
// entry, so it is never read as an atom of its own).
ErrorCode ConfigPayload(const BaseAtom& box, const config_box_type_t& row, uint64_t& offset,
                        uint64_t& length) {
    const uint64_t body = box.End() - box.dataStart;
    // A body no longer than the full-box header holds nothing; shorter ones would start past the end.
    if (body < row.bodySkip || (body == row.bodySkip && !row.mayBeEmpty)) {
        return RAISE(ParserError(row.invalidCode));
    }
    offset = box.dataStart + row.bodySkip;
    length = box.End() - offset;
    return 0;
}

// True when a plausible atom header starts at pos: a size that fits before end and a printable type.
bool LooksLikeAtomAt(DataSource& source, uint64_t pos, uint64_t end) {
    if (pos > end || end - pos < 8) return false;
    source.SetCursor(pos);
    const uint64_t size = source.ReadUI32();
    const uint32_t type = source.ReadUI32();
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t c = (type >> shift) & 0xFF;
        if (c < 0x20 || c > 0x7E) return false;
    }
    return size >= 8 && size <= end - pos;
}

// A visual entry's width and height (the entry has its 78 fixed bytes).
void ReadVisualFields(DataSource& source, const BaseAtom& entry, entry_fields_t& fields) {
    source.SetCursor(entry.dataStart + 24);
    fields.width = source.ReadUI16();
    fields.height = source.ReadUI16();
}

// An audio entry's channels, sample size and rate (the entry has its 28 fixed bytes). Under iso
// rules a QuickTime sound description of version 1 or 2 has more fields where ISO's children
// begin; fixed grows by them. Such a description cut short fails with code 7.
ErrorCode ReadAudioFields(DataSource& source, const BaseAtom& entry, const InputRules& rules,
                          entry_fields_t& fields, uint64_t& fixed) {
    const uint64_t start = entry.dataStart;
    const uint64_t end = entry.End();
    source.SetCursor(start + 8);
    const uint32_t version = source.ReadUI16();
    source.SetCursor(start + 16);
    fields.channelCount = source.ReadUI16();
    fields.sampleSize = source.ReadUI16();
    source.SetCursor(start + 24);
    fields.sampleRate = source.ReadUI32() >> 16;
    const bool quickTime = rules.allSampleEntries && (version == 1 || version == 2) &&
                           !LooksLikeAtomAt(source, start + fixed, end);
    if (!quickTime) {
        return 0;
    }
    const uint64_t extra = version == 1 ? kSoundDescriptionV1Extra : kSoundDescriptionV2Extra;
    if (end - start < fixed + extra) {
        return RAISE(ParserError(MP4_ERR_INCORRECT_ATOM_STRUCTURE));
    }
    if (version == 2) {
        // Version 2 states the rate as a double and the channels as a 32-bit count.
        source.SetCursor(start + fixed + 4);
        const uint64_t bits = source.ReadUI64();
        double rate = 0;
        static_assert(sizeof(rate) == sizeof(bits), "IEEE double");
        std::memcpy(&rate, &bits, sizeof(rate));
        fields.sampleRate = rate >= 1 && rate < 4294967296.0 ? static_cast<uint32_t>(rate) : 0;
        fields.channelCount = source.ReadUI32();
    }
    fixed += extra;
    return 0;
}

const ChildRule kSTBLRules[] = {
    {ATOM_STSD, &ReadAndStore<&AtomSTBL::stsd>},
    {ATOM_STTS, nullptr},
    {ATOM_STSC, nullptr},
    {ATOM_STSZ, nullptr},
    {ATOM_STCO, nullptr},
};

// Where the sample tables are indexed: each is read and kept.
const ChildRule kSTBLSampleTableRules[] = {
    {ATOM_STSD, &ReadAndStore<&AtomSTBL::stsd>}, {ATOM_STTS, &ReadAndStore<&AtomSTBL::stts>},
    {ATOM_CTTS, &ReadAndStore<&AtomSTBL::ctts>}, {ATOM_STSC, &ReadAndStore<&AtomSTBL::stsc>},
    {ATOM_STSZ, &ReadAndStore<&AtomSTBL::stsz>}, {ATOM_STZ2, &ReadAndStore<&AtomSTBL::stsz>},
    {ATOM_STCO, &ReadAndStore<&AtomSTBL::stco>}, {ATOM_CO64, &ReadAndStore<&AtomSTBL::stco>},
    {ATOM_STSS, &ReadAndStore<&AtomSTBL::stss>},
};

}  // namespace

const sample_entry_type_t* FindSampleEntryType(uint32_t type, const InputRules& rules, uint32_t handler) {
    for (const sample_entry_type_t& row : kSampleEntryTypes) {
        if (row.type != type || (row.handler != 0 && row.handler != handler)) continue;
        return row.strict || rules.allSampleEntries ? &row : nullptr;
    }
    return nullptr;
}

const config_box_type_t* FindConfigBoxType(uint32_t type, const InputRules& rules) {
    return FindRow(kConfigBoxTypes, type, rules);
}

uint32_t TrackTypeOf(SampleKind kind) {
    switch (kind) {
        case SampleKind::Video:
            return TRACK_TYPE_VIDEO;
        case SampleKind::Audio:
            return TRACK_TYPE_AUDIO;
        case SampleKind::Text:
            break;
    }
    return TRACK_TYPE_TEXT;
}

ErrorCode AtomSTBL::Read(DataSource& source) {
    ErrorCode err = ReadBody(source);
    return err != 0 || stsd != nullptr ? err : RAISE(kMissingMandatoryAtom);
}

ErrorCode AtomSTBL::AddChild(BaseAtom* child, DataSource& source) {
    return rules->sampleTables ? ApplyChildRules(*this, *child, source, kSTBLSampleTableRules)
                               : ApplyChildRules(*this, *child, source, kSTBLRules);
}

ErrorCode AtomSTSD::Read(DataSource& source) {
    ErrorCode err = StartFullAtom(source, *this, versionFlags);
    if (err != 0) {
        return err;
    }
    err = CheckFieldsFit(source, *this, 4);
    if (err != 0) {
        return err;
    }
    entryCount = source.ReadUI32();
    if (entryCount != 1 && (!rules->allSampleEntries || entryCount == 0 || entryCount > kMaxSampleEntries)) {
        return RAISE(ParserError(MP4_ERR_INVALID_CODEC_COUNT));
    }
    err = ReadChildren(source);
    if (err != 0) {
        return err;
    }
    // An stsd that announces more entries than it holds: the frames could name one that is not there.
    if (rules->allSampleEntries && entries.size() < entryCount) {
        return RAISE(ParserError(MP4_ERR_INVALID_CODEC_COUNT));
    }
    const bool described = entry != nullptr || (rules->unknownSampleEntries && unknownEntryType != 0);
    return described ? 0 : RAISE(kMissingMandatoryAtom);
}

ErrorCode AtomSTSD::AddChild(BaseAtom* child, DataSource& source) {
    // The count may understate the entries: the entries themselves are counted too.
    if (entries.size() == kMaxSampleEntries) {
        return RAISE(ParserError(MP4_ERR_INVALID_CODEC_COUNT));
    }
    stsd_entry_t listed;
    listed.type = child->type;
    if (FindSampleEntryType(child->type, *rules) == nullptr) {
        ReportUnexpectedChild(*this, *child);
        if (!rules->unknownSampleEntries) {
            return 0;
        }
        if (unknownEntryType == 0) unknownEntryType = child->type;
        // Its fields both ways; an entry too short for them states none.
        const uint64_t body = child->End() - child->dataStart;
        source.SetCursor(child->dataStart);
        if (body >= kVisualSampleEntrySize && HasBytesLeft(source, kVisualSampleEntrySize)) {
            ReadVisualFields(source, *child, listed.visual);
        }
        uint64_t fixed = kAudioSampleEntrySize;
        source.SetCursor(child->dataStart);
        if (body >= fixed && HasBytesLeft(source, body) &&
            ReadAudioFields(source, *child, *rules, listed.audio, fixed) != 0) {
            listed.audio = entry_fields_t();
        }
        entries.push_back(listed);
        return 0;
    }
    // The factory built the entry's class from the same table and rules.
    auto& read = static_cast<AtomSampleEntry&>(*child);
    ErrorCode err = read.Read(source);
    if (err != 0) {
        return err;
    }
    listed.entry = &read;
    entries.push_back(listed);
    // The first entry describes the track; a video entry after another kind still wins, as it always has.
    const bool video = read.entryType->kind == SampleKind::Video;
    if (entry == nullptr || (video && entry->entryType->kind != SampleKind::Video)) entry = &read;
    return 0;
}

ErrorCode AtomSampleEntry::ReadFixedFields(DataSource& source, uint64_t& childrenStart) {
    source.SetCursor(dataStart);
    uint64_t fixed = entryType->fixedSize;
    if (!HasBytesLeft(source, fixed)) {
        return RAISE(kNeedMoreData);
    }
    const uint64_t end = End();
    if (entryType->kind == SampleKind::Video) {
        ReadVisualFields(source, *this, fields);
    } else if (entryType->kind == SampleKind::Audio) {
        ErrorCode err = ReadAudioFields(source, *this, *rules, fields, fixed);
        if (err != 0) {
            return err;
        }
    } else if (entryType->isProtected && !LooksLikeAtomAt(source, dataStart + fixed, end) &&
               LooksLikeAtomAt(source, dataStart + kPlainSampleEntrySize, end)) {
        // Protected text: the fixed fields are those of its original format, tx3g's or WebVTT's.
        fixed = kPlainSampleEntrySize;
    }
    uint64_t pos = dataStart + fixed;
    for (uint32_t s = 0; s < entryType->strings && pos < end; ++s) {
        source.SetCursor(pos);
        while (pos < end && source.ReadUI8() != 0) ++pos;
        pos = pos < end ? pos + 1 : end;
    }
    // Fixed fields that run past the entry: the same code its children would get.
    if (pos > end) {
        return RAISE(ParserError(MP4_ERR_INCORRECT_ATOM_STRUCTURE));
    }
    childrenStart = pos;
    return 0;
}

// The handler type of the track an entry belongs to (stsd, stbl, minf, mdia above it); 0 when the
// hdlr is absent or not yet read.
uint32_t HandlerOf(const BaseAtom& entry) {
    const BaseAtom* mdia = &entry;
    for (int up = 0; up < 4 && mdia != nullptr; ++up) mdia = mdia->parent;
    if (mdia == nullptr || mdia->type != ATOM_MDIA) return 0;
    const AtomHDLR* hdlr = static_cast<const AtomMDIA*>(mdia)->hdlr;
    return hdlr == nullptr ? 0 : hdlr->handlerType;
}

ErrorCode AtomSampleEntry::Read(DataSource& source) {
    const uint32_t handler = HandlerOf(*this);
    entryType = FindSampleEntryType(type, *rules, handler);
    if (entryType == nullptr) {
        return RAISE(ParserError(MP4_ERR_INVALID_PARAMETERS));
    }
    format = entryType->isProtected ? nullptr : entryType;
    originalFormat = type;
    uint64_t childrenStart = 0;
    ErrorCode err = ReadFixedFields(source, childrenStart);
    if (err != 0) {
        return err;
    }
    source.SetCursor(childrenStart);
    // Entries that need no child may have none; the others must tile their rest with atoms.
    const bool needsChildren =
        (entryType->configBox != 0 && !entryType->configOptional) || entryType->isProtected;
    if (needsChildren || childrenStart < End()) {
        err = ReadChildren(source);
        if (err != 0) {
            return err;
        }
    }
    if (entryType->isProtected) {
        if (sinf == nullptr) {
            return RAISE(kMissingMandatoryAtom);
        }
        originalFormat = sinf->frma->dataFormat;
        format = FindSampleEntryType(originalFormat, *rules, handler);
        if (format != nullptr && format->isProtected) format = nullptr;
    }
    if (format == nullptr || format->configBox == 0) {
        return 0;
    }
    // The last one counts, as the child tables have always kept it.
    for (auto seen = configs.rbegin(); seen != configs.rend(); ++seen) {
        if (seen->box->type == format->configBox) {
            config = seen->box;
            configOffset = seen->offset;
            configLength = seen->length;
            return 0;
        }
    }
    return format->configOptional ? 0 : RAISE(kMissingMandatoryAtom);
}

ErrorCode AtomSampleEntry::AddChild(BaseAtom* child, DataSource& source) {
    if (entryType->isProtected && child->type == ATOM_SINF) {
        return ReadAndStore<&AtomSampleEntry::sinf>(*this, *child, source);
    }
    // The factory gives wave its class only where these rules read it.
    if (child->type == ATOM_WAVE && rules->allSampleEntries && entryType->kind == SampleKind::Audio) {
        auto& wave = static_cast<AtomWAVE&>(*child);
        ErrorCode err = wave.Read(source);
        if (err != 0) {
            return err;
        }
        configs.insert(configs.end(), wave.configs.begin(), wave.configs.end());
        return 0;
    }
    if (rules->allSampleEntries && ReadEntryBox(*child, source)) {
        return 0;
    }
    // A protected entry learns its format only from its sinf, so any configuration box may be its own.
    const config_box_type_t* box = FindConfigBoxType(child->type, *rules);
    if (box != nullptr && (entryType->isProtected || child->type == entryType->configBox)) {
        config_box_t seen = {child, 0, 0};
        ErrorCode err = ConfigPayload(*child, *box, seen.offset, seen.length);
        if (err != 0) {
            return err;
        }
        configs.push_back(seen);
        return 0;
    }
    ReportUnexpectedChild(*this, *child);
    return 0;
}

// The boxes a player asks for beside the codec configuration. Each is read only when it holds its
// fields; a shorter one is passed over, as they only add to what the track says.
bool AtomSampleEntry::ReadEntryBox(const BaseAtom& box, DataSource& source) {
    const bool visual = entryType->kind == SampleKind::Video;
    const uint64_t body = box.End() - box.dataStart;
    source.SetCursor(box.dataStart);
    switch (box.type) {
        case ATOM_BTRT:
            if (body >= 12) {
                bitRate.present = true;
                bitRate.bufferSize = source.ReadUI32();
                bitRate.maxBitrate = source.ReadUI32();
                bitRate.avgBitrate = source.ReadUI32();
            }
            return true;
        case ATOM_PASP:
            if (!visual) return false;
            if (body >= 8) {
                pixelAspect.hSpacing = source.ReadUI32();
                pixelAspect.vSpacing = source.ReadUI32();
            }
            return true;
        case ATOM_COLR:
            if (!visual) return false;
            ReadColour(box, source);
            return true;
        case ATOM_MDCV:
            if (!visual) return false;
            if (body >= 24) {
                masteringDisplay.present = true;
                for (int c = 0; c < 3; ++c) {
                    masteringDisplay.primariesX[c] = source.ReadUI16();
                    masteringDisplay.primariesY[c] = source.ReadUI16();
                }
                masteringDisplay.whitePointX = source.ReadUI16();
                masteringDisplay.whitePointY = source.ReadUI16();
                masteringDisplay.maxLuminance = source.ReadUI32();
                masteringDisplay.minLuminance = source.ReadUI32();
            }
            return true;
        case ATOM_CLLI:
            if (!visual) return false;
            if (body >= 4) {
                contentLight.present = true;
                contentLight.maxContentLightLevel = source.ReadUI16();
                contentLight.maxPicAverageLightLevel = source.ReadUI16();
            }
            return true;
        default:
            return false;
    }
}

// colr: colour type, then for 'nclx' the primaries, transfer, matrix and the full-range bit
// (QuickTime's 'nclc' without the bit), for 'rICC' and 'prof' an ICC profile. The first colr
// describes the entry; an 'nclx' one also gives the codec string its colour.
void AtomSampleEntry::ReadColour(const BaseAtom& colr, DataSource& source) {
    const uint64_t body = colr.End() - colr.dataStart;
    if (body < 4) {
        return;
    }
    source.SetCursor(colr.dataStart);
    const uint32_t colourType = source.ReadUI32();
    const bool first = colourInfo.colourType == 0;
    if ((colourType == FourCC("nclx") && body >= 11) || (colourType == FourCC("nclc") && body >= 10)) {
        colour_info_t read;
        read.colourType = colourType;
        read.primaries = source.ReadUI16();
        read.transfer = source.ReadUI16();
        read.matrix = source.ReadUI16();
        read.fullRange = colourType == FourCC("nclx") && (source.ReadUI8() >> 7) != 0;
        if (colourType == FourCC("nclx")) {
            colour.primaries = read.primaries;
            colour.transfer = read.transfer;
            colour.matrix = read.matrix;
            colour.fullRange = read.fullRange ? 1 : 0;
            hasColour = true;
        }
        if (first) colourInfo = read;
    } else if ((colourType == FourCC("rICC") || colourType == FourCC("prof")) && first) {
        colourInfo.colourType = colourType;
        colourProfile.offset = colr.dataStart + 4;
        colourProfile.length = body - 4;
    }
}

ErrorCode AtomWAVE::Read(DataSource& source) {
    return End() == dataStart ? 0 : ReadBody(source);
}

ErrorCode AtomWAVE::AddChild(BaseAtom* child, DataSource&) {
    const config_box_type_t* box = FindConfigBoxType(child->type, *rules);
    if (box == nullptr) {
        // frma, a stub of the entry, the zero terminator atom: nothing the track needs.
        return 0;
    }
    config_box_t seen = {child, 0, 0};
    ErrorCode err = ConfigPayload(*child, *box, seen.offset, seen.length);
    if (err == 0) configs.push_back(seen);
    return err;
}

ErrorCode AtomCodecConfig::Read(DataSource&) {
    const config_box_type_t* box = FindConfigBoxType(type, *rules);
    if (box == nullptr) {
        return RAISE(ParserError(MP4_ERR_INVALID_PARAMETERS));
    }
    return ConfigPayload(*this, *box, payloadOffset, payloadLength);
}

}  // namespace mp4parser
}  // namespace vexo
