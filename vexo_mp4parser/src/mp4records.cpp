#include "mp4records.h"

namespace vexo {
namespace mp4parser {

namespace {

// A decode time in seconds as the fraction dts / clockRate with a positive denominator.
// In 128 bits the sign flip and the cross products below cannot overflow.
struct seconds_t {
    __int128 ticks;
    __int128 rate;
};

seconds_t Seconds(const frame_t* frame) {
    __int128 ticks = frame->dts;
    __int128 rate = frame->clockRate;
    if (rate < 0) {
        return {-ticks, -rate};
    }
    return {ticks, rate};
}

}  // namespace

bool CompareFrames(const frame_t* a, const frame_t* b) {
    // Without a clock rate a frame has no time: such frames go last, by track, then by ticks.
    bool aTimeless = a->clockRate == 0;
    bool bTimeless = b->clockRate == 0;
    if (aTimeless || bTimeless) {
        if (aTimeless != bTimeless) {
            return bTimeless;
        }
        return a->trackId != b->trackId ? a->trackId < b->trackId : a->dts < b->dts;
    }
    if (a->clockRate == b->clockRate && a->clockRate > 0) {
        // One clock (always so within a track): the ticks compare as the products would.
        return a->dts != b->dts ? a->dts < b->dts : a->trackId < b->trackId;
    }
    seconds_t x = Seconds(a);
    seconds_t y = Seconds(b);
    __int128 left = x.ticks * y.rate;
    __int128 right = y.ticks * x.rate;
    if (left != right) {
        return left < right;
    }
    return a->trackId < b->trackId;
}

}  // namespace mp4parser
}  // namespace vexo
