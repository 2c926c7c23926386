#pragma once
// Where the fragments lie before the scan reaches them: the positions a sidx or the mfra lists,
// handed to a source that fetches ahead (a remote input). Sources that read locally are not asked.
#include <cstdint>
#include <vector>

#include "atomframework.h"

namespace vexo {
namespace mp4parser {

class FragmentPlanner {
  public:
    // Called by the top-level scan with each header it read; leaves the cursor where it was.
    void AtTopLevel(DataSource& source, const BaseAtom& header);

  private:
    void PlanFromSidx(DataSource& source, const BaseAtom& header);
    void PlanFromMfra(DataSource& source);

    bool planned_ = false;
    bool triedMfra_ = false;
    std::vector<uint64_t> starts_;
};

}  // namespace mp4parser
}  // namespace vexo
