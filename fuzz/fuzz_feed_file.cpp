// The input as a temporary file through FeedFile, then every query and GetData into a buffer.
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzOneInput(vexo::fuzzharness::FeedMode::kFile, data, size);
}
