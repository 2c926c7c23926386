#include "protectionatoms.h"

namespace vexo {
namespace mp4parser {

namespace {

const ChildRule kSINFRules[] = {
    {ATOM_FRMA, &ReadAndStore<&AtomSINF::frma>},
    {ATOM_SCHM, &ReadAndStore<&AtomSINF::schm>},
    {ATOM_SCHI, nullptr},  // key IDs and the like: not needed to describe the track
};

}  // namespace

ErrorCode AtomFRMA::Read(DataSource& source) {
    source.SetCursor(dataStart);
    ErrorCode err = CheckFieldsFit(source, *this, 4);
    if (err != 0) {
        return err;
    }
    dataFormat = source.ReadUI32();
    return 0;
}

ErrorCode AtomSCHM::Read(DataSource& source) {
    // Version and flags, scheme type and version, all inside the atom.
    ErrorCode err = StartFullAtom(source, *this, versionFlags);
    if (err != 0) {
        return err;
    }
    err = CheckFieldsFit(source, *this, 8);
    if (err != 0) {
        return err;
    }
    schemeType = source.ReadUI32();
    schemeVersion = source.ReadUI32();
    return 0;
}

ErrorCode AtomSINF::Read(DataSource& source) {
    ErrorCode err = ReadBody(source);
    return err != 0 || frma != nullptr ? err : RAISE(kMissingMandatoryAtom);
}

ErrorCode AtomSINF::AddChild(BaseAtom* child, DataSource& source) {
    return ApplyChildRules(*this, *child, source, kSINFRules);
}

}  // namespace mp4parser
}  // namespace vexo
