#pragma once
// Protection of a sample entry (encv, enca, enct): sinf with the original format and the scheme.
#include <cstdint>

#include "atomframework.h"

namespace vexo {
namespace mp4parser {

class AtomFRMA : public BaseAtom {
  public:
    uint32_t dataFormat = 0;  // the sample entry code the samples had before protection
    ErrorCode Read(DataSource& source) override;
};

class AtomSCHM : public BaseAtom {
  public:
    version_flags_t versionFlags;
    uint32_t schemeType = 0;  // 'cenc', 'cbcs', ...
    uint32_t schemeVersion = 0;
    ErrorCode Read(DataSource& source) override;
};

class AtomSINF : public ContainerAtom {
  public:
    AtomFRMA* frma = nullptr;
    AtomSCHM* schm = nullptr;  // optional: a scheme can be left unnamed
    ErrorCode Read(DataSource& source) override;
    ErrorCode AddChild(BaseAtom* child, DataSource& source) override;
};

}  // namespace mp4parser
}  // namespace vexo
