#include "sampledescriptionatoms.h"

#include "sampletableatoms.h"

namespace vexo {
namespace mp4parser {

namespace {

// esds carries version and flags before its ES descriptor.
constexpr uint64_t kESDSVersionFlagsSize = 4;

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

const ChildRule kSTSDRules[] = {
    {ATOM_AVC1, &ReadAndStore<&AtomSTSD::avc1>},
    {ATOM_MP4A, &ReadAndStore<&AtomSTSD::mp4a>},
};

const ChildRule kAVC1Rules[] = {
    {ATOM_AVCC, &ReadAndStore<&AtomAVC1::avcC>},
};

const ChildRule kMP4ARules[] = {
    {ATOM_ESDS, &ReadAndStore<&AtomMP4A::esds>},
};

}  // namespace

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
    if (!HasBytesLeft(source, 4)) {
        return RAISE(kNeedMoreData);
    }
    entryCount = source.ReadUI32();
    if (entryCount != 1) {
        return RAISE(ParserError(MP4_ERR_INVALID_CODEC_COUNT));
    }
    err = ReadChildren(source);
    return err != 0 || avc1 != nullptr || mp4a != nullptr ? err : RAISE(kMissingMandatoryAtom);
}

ErrorCode AtomSTSD::AddChild(BaseAtom* child, DataSource& source) {
    return ApplyChildRules(*this, *child, source, kSTSDRules);
}

ErrorCode AtomAVC1::Read(DataSource& source) {
    ErrorCode err = ReadBody(source, kVisualSampleEntrySize);
    return err != 0 || avcC != nullptr ? err : RAISE(kMissingMandatoryAtom);
}

ErrorCode AtomAVC1::AddChild(BaseAtom* child, DataSource& source) {
    return ApplyChildRules(*this, *child, source, kAVC1Rules);
}

ErrorCode AtomMP4A::Read(DataSource& source) {
    ErrorCode err = ReadBody(source, kAudioSampleEntrySize);
    return err != 0 || esds != nullptr ? err : RAISE(kMissingMandatoryAtom);
}

ErrorCode AtomMP4A::AddChild(BaseAtom* child, DataSource& source) {
    return ApplyChildRules(*this, *child, source, kMP4ARules);
}

ErrorCode AtomAVCC::Read(DataSource&) {
    payloadOffset = dataStart;
    payloadLength = End() - dataStart;
    if (payloadLength == 0) {
        return RAISE(ParserError(MP4_ERR_INVALID_VIDEO_CODEC));
    }
    return 0;
}

ErrorCode AtomESDS::Read(DataSource&) {
    // A body of up to 4 bytes holds no descriptor; shorter ones would put the payload past the atom's end.
    if (End() - dataStart <= kESDSVersionFlagsSize) {
        return RAISE(ParserError(MP4_ERR_INVALID_AUDIO_CODEC));
    }
    payloadOffset = dataStart + kESDSVersionFlagsSize;
    payloadLength = End() - payloadOffset;
    return 0;
}

}  // namespace mp4parser
}  // namespace vexo
