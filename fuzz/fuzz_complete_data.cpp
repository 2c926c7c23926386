// FeedCompleteData over the input, then every query. The console log is on here so
// its formatting runs on fuzzed atom types and sizes (run with -close_fd_mask=1).
#include "common/logging.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetInternalLogging(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzOneInput(vexo::fuzzharness::FeedMode::kCompleteData, data, size);
}
