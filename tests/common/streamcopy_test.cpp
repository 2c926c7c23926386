// The streaming copy gives exactly memcpy's bytes for every length and alignment, and writes
// nothing outside the destination.
#include "common/streamcopy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using vexo::CopyStreaming;
using vexo::kStreamingCopyMinBytes;

TEST(StreamingCopyTest, EqualsMemcpyForEveryLengthAndMisalignment) {
    // Lengths sit just below, on and just above 16, 64 and kStreamingCopyMinBytes, where a
    // block-wise copy would most easily go wrong at its tail. Length 0 must leave the destination
    // untouched.
    const size_t lengths[] = {0,
                              1,
                              15,
                              16,
                              17,
                              63,
                              64,
                              65,
                              4095,
                              kStreamingCopyMinBytes - 1,
                              kStreamingCopyMinBytes,
                              kStreamingCopyMinBytes + 1,
                              kStreamingCopyMinBytes + 15,
                              kStreamingCopyMinBytes + 17,
                              kStreamingCopyMinBytes + 63,
                              52 * 1024 + 7,
                              (1u << 20) + 3};
    const size_t misalignments[] = {0, 1, 7, 8, 15};
    constexpr size_t kGuard = 64;
    for (size_t length : lengths) {
        // The spare 64 bytes keep the read inside the vector at the largest source offset, 15.
        std::vector<uint8_t> source(length + 64);
        // The i >> 8 term breaks the 256-byte period of i * 131: byte 0 is 7 but byte 256 is 8, so
        // data taken from 256 bytes away is noticed.
        for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 131 + 7 + (i >> 8));
        for (size_t from : misalignments) {
            for (size_t to : misalignments) {
                // 64-byte aligned storage, so each misalignment is what the case says.
                std::vector<uint8_t> storage(length + 2 * kGuard + 128);
                // Adding 127 and rounding down puts base 64 to 127 bytes into storage. With to at
                // 15, at least 114 guard bytes remain behind the copy.
                uint8_t* base = reinterpret_cast<uint8_t*>(
                    (reinterpret_cast<uintptr_t>(storage.data()) + kGuard + 63) & ~uintptr_t{63});
                std::vector<uint8_t> expected(storage);
                // The second vector may be aligned differently, so the offset is reused, not
                // rounded again; the two can then be compared whole, guards included.
                uint8_t* expectedBase = expected.data() + (base - storage.data());
                memset(storage.data(), 0xA5, storage.size());
                memset(expected.data(), 0xA5, expected.size());
                memcpy(expectedBase + to, source.data() + from, length);
                CopyStreaming(base + to, source.data() + from, length);
                ASSERT_EQ(storage, expected)
                    << "length " << length << ", source +" << from << ", destination +" << to;
            }
        }
    }
}

}  // namespace
