// FeedDataBegin, chunks cut where the input says, early and final FeedDataEnd, then
// every query; compared with one FeedCompleteData of the same bytes.
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzOneInput(vexo::fuzzharness::FeedMode::kChunked, data, size);
}
