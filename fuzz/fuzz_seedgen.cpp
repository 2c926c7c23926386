// fuzz_seedgen OUT_DIR: writes small synthetic files as fuzz seeds, fragmented and progressive.
#include <cstdio>
#include <string>

#include "mp4synth.h"

namespace {

struct Seed {
    const char* name;
    vexo::synth::SynthOptions options;
    bool progressive = false;  // every sample in the moov's sample tables
};

// Shrinks the frame sizes to a few bytes so that the seeds stay small; options not set here keep
// the defaults of SynthOptions.
vexo::synth::SynthOptions Tiny(uint32_t seconds, bool video, bool audio, bool wide) {
    vexo::synth::SynthOptions o;
    o.seconds = seconds;
    o.video = video;
    o.audio = audio;
    o.keyframeBytes = 48;
    o.deltaFrameBytes = 12;
    o.audioFrameBytes = 6;
    o.wideDecodeTimes = wide;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    // Between them the seeds cover video alone, audio alone and both together, wide and narrow
    // decode times, and one progressive file. An entry that leaves out progressive gets false and
    // is built fragmented.
    const Seed seeds[] = {
        {"synth_av_2s.mp4", Tiny(2, true, true, true)},
        {"synth_video_1s.mp4", Tiny(1, true, false, false)},
        {"synth_audio_1s.mp4", Tiny(1, false, true, true)},
        {"synth_av_3s_narrow.mp4", Tiny(3, true, true, false)},
        {"synth_av_2s_progressive.mp4", Tiny(2, true, true, true), true},
    };
    for (const Seed& seed : seeds) {
        std::string path = std::string(argv[1]) + "/" + seed.name;
        const std::vector<uint8_t> bytes = seed.progressive ? vexo::synth::BuildProgressiveFile(seed.options)
                                                            : vexo::synth::BuildFragmentedFile(seed.options);
        // The first failed write ends the run with 1; seeds written before it stay in place.
        if (!vexo::synth::WriteBytes(path, bytes)) {
            perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
