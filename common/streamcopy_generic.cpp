// The streaming copy where no non-temporal stores are written by hand (aarch64 and any other
// processor): memcpy, whose large-copy path each C library tunes for its processor already.
#include <cstring>

#include "streamcopy.h"

namespace vexo {

void CopyStreaming(void* destination, const void* source, size_t length) {
    memcpy(destination, source, length);
}

}  // namespace vexo
