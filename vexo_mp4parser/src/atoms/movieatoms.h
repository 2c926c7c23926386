#pragma once
// Movie and track headers: moov, mvhd, mvex, trex, trak, tkhd, edts, elst, mdia, mdhd, hdlr, minf.
#include <cstdint>
#include <map>
#include <vector>

#include "atomframework.h"

namespace vexo {
namespace mp4parser {

class AtomSTBL;

// Timing header values and where each lies in the input.
struct cmtd_t {
    uint64_t creation = 0;
    uint64_t modification = 0;
    uint32_t timescale = 0;
    uint64_t duration = 0;
    info_cmtd_t bounds;
    virtual ~cmtd_t() {}
};

class AtomMVHD : public BaseAtom {
  public:
    version_flags_t versionFlags;
    cmtd_t cmtd;
    ErrorCode Read(DataSource& source) override;
};

class AtomMDHD : public BaseAtom {
  public:
    version_flags_t versionFlags;
    cmtd_t cmtd;
    uint32_t language = 0;  // packed ISO 639-2/T code; 0 when the header ends before it
    ErrorCode Read(DataSource& source) override;
};

// The edit list, whole: where each segment of the movie's timeline takes the track's media from.
class AtomELST : public BaseAtom {
  public:
    version_flags_t versionFlags;
    uint32_t entryCount = 0;    // as declared
    std::vector<edit_t> edits;  // the entries that lie within the box
    ErrorCode Read(DataSource& source) override;
};

class AtomEDTS : public ContainerAtom {
  public:
    AtomELST* elst = nullptr;
    ErrorCode Read(DataSource& source) override;
    ErrorCode AddChild(BaseAtom* child, DataSource& source) override;
};

class AtomTREX : public BaseAtom {
  public:
    version_flags_t versionFlags;
    uint32_t trackID = 0;
    uint32_t defaultSampleDescriptionIndex = 0;
    uint32_t defaultSampleDuration = 0;
    uint32_t defaultSampleSize = 0;
    uint32_t defaultSampleFlags = 0;
    ErrorCode Read(DataSource& source) override;
};

class AtomTKHD : public BaseAtom {
  public:
    version_flags_t versionFlags;
    info_cmtd_t cmtdBounds;  // a track header has no timescale: those bounds stay zero
    uint32_t trackID = 0;
    ErrorCode Read(DataSource& source) override;
};

class AtomHDLR : public BaseAtom {
  public:
    version_flags_t versionFlags;
    uint32_t preDefined = 0;
    uint32_t handlerType = 0;
    ErrorCode Read(DataSource& source) override;
};

class AtomMVEX : public ContainerAtom {
  public:
    std::map<uint32_t, AtomTREX*> trexs;
    ErrorCode Read(DataSource& source) override;
    ErrorCode AddChild(BaseAtom* child, DataSource& source) override;
};

class AtomMINF : public ContainerAtom {
  public:
    AtomSTBL* stbl = nullptr;
    ErrorCode Read(DataSource& source) override;
    ErrorCode AddChild(BaseAtom* child, DataSource& source) override;
};

class AtomMDIA : public ContainerAtom {
  public:
    AtomMDHD* mdhd = nullptr;
    AtomHDLR* hdlr = nullptr;
    AtomMINF* minf = nullptr;
    ErrorCode Read(DataSource& source) override;
    ErrorCode AddChild(BaseAtom* child, DataSource& source) override;
};

class AtomTRAK : public ContainerAtom {
  public:
    AtomTKHD* tkhd = nullptr;
    AtomMDIA* mdia = nullptr;
    AtomEDTS* edts = nullptr;  // read under rules that know sample entries beyond avc1 and mp4a
    ErrorCode Read(DataSource& source) override;
    ErrorCode AddChild(BaseAtom* child, DataSource& source) override;
};

class AtomMOOV : public ContainerAtom {
  public:
    AtomMVHD* mvhd = nullptr;
    AtomMVEX* mvex = nullptr;
    std::map<uint32_t, AtomTRAK*> traks;
    ErrorCode Read(DataSource& source) override;
    ErrorCode AddChild(BaseAtom* child, DataSource& source) override;
};

}  // namespace mp4parser
}  // namespace vexo
