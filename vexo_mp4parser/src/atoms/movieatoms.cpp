#include "movieatoms.h"

#include <algorithm>

#include "sampledescriptionatoms.h"

namespace vexo {
namespace mp4parser {

namespace {

// Records where a field lies, then reads it with its width (8 bytes or 4, widened).
uint64_t ReadField(DataSource& source, uint64_t width, bounds_t& bounds) {
    // The place must be taken before the read, which moves the cursor past the field.
    bounds = bounds_t(source.GetCursor(), width);
    return width == 8 ? source.ReadUI64() : source.ReadUI32();
}

// mvhd and mdhd share their leading timing fields.
ErrorCode ReadTimingHeader(DataSource& source, const BaseAtom& atom, version_flags_t& versionFlags,
                           cmtd_t& cmtd) {
    ErrorCode err = StartFullAtom(source, atom, versionFlags);
    if (err != 0) {
        return err;
    }
    const bool wide = versionFlags.version == 1;
    err = CheckFieldsFit(source, atom, wide ? 28 : 16);
    if (err != 0) {
        return err;
    }
    const uint64_t width = wide ? 8 : 4;
    cmtd.creation = ReadField(source, width, cmtd.bounds.creation);
    cmtd.modification = ReadField(source, width, cmtd.bounds.modification);
    cmtd.timescale = static_cast<uint32_t>(ReadField(source, 4, cmtd.bounds.timescale));
    cmtd.duration = ReadField(source, width, cmtd.bounds.duration);
    return 0;
}

ErrorCode ReadTRAKChild(ContainerAtom& container, BaseAtom& child, DataSource& source) {
    auto& trak = static_cast<AtomTRAK&>(child);
    ErrorCode err = trak.Read(source);
    if (err != 0) {
        return err;
    }
    // The key is known only once the track has been read, and tkhd can be dereferenced because
    // AtomTRAK::Read fails without one.
    return InsertByTrackID(static_cast<AtomMOOV&>(container).traks, trak.tkhd->trackID, &trak);
}

ErrorCode ReadTREXChild(ContainerAtom& container, BaseAtom& child, DataSource& source) {
    auto& trex = static_cast<AtomTREX&>(child);
    ErrorCode err = trex.Read(source);
    if (err != 0) {
        return err;
    }
    return InsertByTrackID(static_cast<AtomMVEX&>(container).trexs, trex.trackID, &trex);
}

// Strict rules skip the edit list unread, as they always have.
ErrorCode ReadEDTSChild(ContainerAtom& container, BaseAtom& child, DataSource& source) {
    if (!child.rules->allSampleEntries) {
        return 0;
    }
    return ReadAndStore<&AtomTRAK::edts>(container, child, source);
}

// Single children are stored through a member pointer; trak needs its own handler because tracks
// go into a map keyed by ID.
const ChildRule kMOOVRules[] = {
    {ATOM_MVHD, &ReadAndStore<&AtomMOOV::mvhd>},
    {ATOM_MVEX, &ReadAndStore<&AtomMOOV::mvex>},
    {ATOM_TRAK, &ReadTRAKChild},
};

const ChildRule kMVEXRules[] = {
    {ATOM_TREX, &ReadTREXChild},
};

const ChildRule kTRAKRules[] = {
    {ATOM_TKHD, &ReadAndStore<&AtomTRAK::tkhd>},
    {ATOM_MDIA, &ReadAndStore<&AtomTRAK::mdia>},
    {ATOM_EDTS, &ReadEDTSChild},
};

const ChildRule kEDTSRules[] = {
    {ATOM_ELST, &ReadAndStore<&AtomEDTS::elst>},
};

const ChildRule kMDIARules[] = {
    {ATOM_MDHD, &ReadAndStore<&AtomMDIA::mdhd>},
    {ATOM_HDLR, &ReadAndStore<&AtomMDIA::hdlr>},
    {ATOM_MINF, &ReadAndStore<&AtomMDIA::minf>},
};

// AtomMINF has a field for stbl alone; the rows without a handler name siblings from which nothing
// is kept.
const ChildRule kMINFRules[] = {
    {ATOM_STBL, &ReadAndStore<&AtomMINF::stbl>},
    {ATOM_DINF, nullptr},
    {ATOM_SMHD, nullptr},
    {ATOM_VMHD, nullptr},
};

}  // namespace

ErrorCode AtomMVHD::Read(DataSource& source) {
    return ReadTimingHeader(source, *this, versionFlags, cmtd);
}

ErrorCode AtomMDHD::Read(DataSource& source) {
    // On success the cursor stands just after the duration, where the language begins.
    ErrorCode err = ReadTimingHeader(source, *this, versionFlags, cmtd);
    // The language follows the duration; a header that ends before it is still accepted.
    if (err == 0 && source.GetCursor() <= End() && End() - source.GetCursor() >= 2) {
        language = source.ReadUI16();
    }
    return err;
}

ErrorCode AtomELST::Read(DataSource& source) {
    ErrorCode err = StartFullAtom(source, *this, versionFlags);
    if (err != 0) {
        return err;
    }
    err = CheckFieldsFit(source, *this, 4);
    if (err != 0) {
        return err;
    }
    entryCount = source.ReadUI32();
    if (entryCount == 0) {
        return 0;
    }
    const bool wide = versionFlags.version == 1;
    const uint64_t timing = wide ? 16 : 8;  // segment duration and media time; the rate follows
    // The first entry's timing must be there; a list declaring more entries than its box holds keeps
    // those that fit, as players do, and an entry cut before its rate plays at rate 1.
    err = CheckFieldsFit(source, *this, timing);
    if (err != 0) {
        return err;
    }
    edits.reserve(std::min<uint64_t>(entryCount, (End() - source.GetCursor()) / timing));
    for (uint32_t i = 0; i < entryCount && End() - source.GetCursor() >= timing; ++i) {
        edit_t edit;
        edit.segmentDuration = wide ? source.ReadUI64() : source.ReadUI32();
        edit.mediaTime = wide ? static_cast<int64_t>(source.ReadUI64())
                              : static_cast<int64_t>(static_cast<int32_t>(source.ReadUI32()));
        if (End() - source.GetCursor() >= 4) {
            edit.mediaRate = static_cast<int32_t>(source.ReadUI32());
        }
        edits.push_back(edit);
    }
    return 0;
}

ErrorCode AtomEDTS::Read(DataSource& source) {
    // An empty edit box says nothing, which is no fault.
    return End() == dataStart ? 0 : ReadBody(source);
}

ErrorCode AtomEDTS::AddChild(BaseAtom* child, DataSource& source) {
    return ApplyChildRules(*this, *child, source, kEDTSRules);
}

ErrorCode AtomTKHD::Read(DataSource& source) {
    ErrorCode err = StartFullAtom(source, *this, versionFlags);
    if (err != 0) {
        return err;
    }
    const bool wide = versionFlags.version == 1;
    // Covers the fields up to the track ID; the duration's place is only recorded.
    err = CheckFieldsFit(source, *this, wide ? 20 : 12);
    if (err != 0) {
        return err;
    }
    const uint64_t p = source.GetCursor();
    const uint64_t width = wide ? 8 : 4;
    cmtdBounds.creation = bounds_t(p, width);
    cmtdBounds.modification = bounds_t(p + width, width);
    cmtdBounds.duration = bounds_t(p + (wide ? 24 : 16), width);
    source.SetCursor(p + 2 * width);
    trackID = source.ReadUI32();
    return 0;
}

ErrorCode AtomTREX::Read(DataSource& source) {
    ErrorCode err = StartFullAtom(source, *this, versionFlags);
    if (err != 0) {
        return err;
    }
    err = CheckFieldsFit(source, *this, 20);
    if (err != 0) {
        return err;
    }
    trackID = source.ReadUI32();
    defaultSampleDescriptionIndex = source.ReadUI32();
    defaultSampleDuration = source.ReadUI32();
    defaultSampleSize = source.ReadUI32();
    defaultSampleFlags = source.ReadUI32();
    return 0;
}

ErrorCode AtomHDLR::Read(DataSource& source) {
    ErrorCode err = StartFullAtom(source, *this, versionFlags);
    if (err != 0) {
        return err;
    }
    err = CheckFieldsFit(source, *this, 8);
    if (err != 0) {
        return err;
    }
    preDefined = source.ReadUI32();
    handlerType = source.ReadUI32();
    return 0;
}

ErrorCode AtomMOOV::Read(DataSource& source) {
    ErrorCode err = ReadBody(source);
    // An mvhd and at least one track are required; mvex may be absent and then stays null.
    return err != 0 || (mvhd != nullptr && !traks.empty()) ? err : RAISE(kMissingMandatoryAtom);
}

ErrorCode AtomMOOV::AddChild(BaseAtom* child, DataSource& source) {
    return ApplyChildRules(*this, *child, source, kMOOVRules);
}

// No child is mandatory: fragments of a track without trex fail later, at their tfhd.
ErrorCode AtomMVEX::Read(DataSource& source) {
    return ReadBody(source);
}

ErrorCode AtomMVEX::AddChild(BaseAtom* child, DataSource& source) {
    return ApplyChildRules(*this, *child, source, kMVEXRules);
}

ErrorCode AtomTRAK::Read(DataSource& source) {
    ErrorCode err = ReadBody(source);
    // The movie keys tracks by the tkhd's ID and the index takes its clock from mdhd:
    // a track lacking either is refused here, before anything relies on it.
    const bool complete = mdia != nullptr && tkhd != nullptr && mdia->mdhd != nullptr;
    // An error from the body is passed on unchanged; the missing-atom code is raised only when the
    // body itself read well.
    return err != 0 || complete ? err : RAISE(kMissingMandatoryAtom);
}

ErrorCode AtomTRAK::AddChild(BaseAtom* child, DataSource& source) {
    return ApplyChildRules(*this, *child, source, kTRAKRules);
}

ErrorCode AtomMDIA::Read(DataSource& source) {
    ErrorCode err = ReadBody(source);
    // Only minf is demanded here. A missing mdhd is caught by AtomTRAK::Read, while hdlr may still
    // be null after success.
    return err != 0 || minf != nullptr ? err : RAISE(kMissingMandatoryAtom);
}

ErrorCode AtomMDIA::AddChild(BaseAtom* child, DataSource& source) {
    return ApplyChildRules(*this, *child, source, kMDIARules);
}

ErrorCode AtomMINF::Read(DataSource& source) {
    ErrorCode err = ReadBody(source);
    // AtomSTBL::Read in turn insists on stsd, so the sample description is enforced further down.
    return err != 0 || stbl != nullptr ? err : RAISE(kMissingMandatoryAtom);
}

ErrorCode AtomMINF::AddChild(BaseAtom* child, DataSource& source) {
    return ApplyChildRules(*this, *child, source, kMINFRules);
}

}  // namespace mp4parser
}  // namespace vexo
