// The streaming copy on x86-64, where every processor has SSE2's non-temporal stores.
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "streamcopy.h"

namespace vexo {

void CopyStreaming(void* destination, const void* source, size_t length) {
    if (length < kStreamingCopyMinBytes) {
        memcpy(destination, source, length);
        return;
    }
    uint8_t* to = static_cast<uint8_t*>(destination);
    const uint8_t* from = static_cast<const uint8_t*>(source);
    // Plain stores up to the destination's first 16-byte boundary; the source stays unaligned.
    const size_t head = (16 - (reinterpret_cast<uintptr_t>(to) & 15)) & 15;
    memcpy(to, from, head);
    to += head;
    from += head;
    length -= head;
    for (; length >= 64; length -= 64, to += 64, from += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(to), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + 48), d);
    }
    for (; length >= 16; length -= 16, to += 16, from += 16) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(to),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
    }
    memcpy(to, from, length);
    // Streaming stores are weakly ordered: whoever reads the bytes next, on any thread, sees them.
    _mm_sfence();
}

}  // namespace vexo
