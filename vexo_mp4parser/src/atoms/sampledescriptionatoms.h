#pragma once
// Sample description: stbl, stsd and the two recognised sample entries with their configuration atoms.
#include <cstdint>

#include "atomframework.h"

namespace vexo {
namespace mp4parser {

// Fixed sample-entry fields skipped before the entry's child atoms.
constexpr uint64_t kVisualSampleEntrySize = 78;
constexpr uint64_t kAudioSampleEntrySize = 28;

// The codec configuration is [payloadOffset, payloadOffset + payloadLength) of the input.
class AtomAVCC : public BaseAtom {
  public:
    uint64_t payloadOffset = 0;
    uint64_t payloadLength = 0;
    ErrorCode Read(DataSource& source) override;
};

class AtomESDS : public BaseAtom {
  public:
    uint64_t payloadOffset = 0;
    uint64_t payloadLength = 0;
    ErrorCode Read(DataSource& source) override;
};

class AtomAVC1 : public ContainerAtom {
  public:
    AtomAVCC* avcC = nullptr;
    ErrorCode Read(DataSource& source) override;
    ErrorCode AddChild(BaseAtom* child, DataSource& source) override;
};

class AtomMP4A : public ContainerAtom {
  public:
    AtomESDS* esds = nullptr;
    ErrorCode Read(DataSource& source) override;
    ErrorCode AddChild(BaseAtom* child, DataSource& source) override;
};

class AtomSTSD : public ContainerAtom {
  public:
    version_flags_t versionFlags;
    uint32_t entryCount = 0;
    AtomAVC1* avc1 = nullptr;
    AtomMP4A* mp4a = nullptr;
    ErrorCode Read(DataSource& source) override;
    ErrorCode AddChild(BaseAtom* child, DataSource& source) override;
};

class AtomSTTS;
class AtomCTTS;
class AtomSTSC;
class AtomSTSZ;
class AtomSTCO;
class AtomSTSS;

class AtomSTBL : public ContainerAtom {
  public:
    AtomSTSD* stsd = nullptr;
    // The sample tables, read only where the rules index them; each null when absent.
    AtomSTTS* stts = nullptr;
    AtomCTTS* ctts = nullptr;
    AtomSTSC* stsc = nullptr;
    AtomSTSZ* stsz = nullptr;  // stsz or stz2
    AtomSTCO* stco = nullptr;  // stco or co64
    AtomSTSS* stss = nullptr;
    ErrorCode Read(DataSource& source) override;
    ErrorCode AddChild(BaseAtom* child, DataSource& source) override;
};

}  // namespace mp4parser
}  // namespace vexo
