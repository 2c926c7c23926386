// mp4synth [--progressive] OUT_PATH [SECONDS]: writes the synthetic file the benchmarks parse,
// fragmented or (with --progressive) with every sample in the moov's sample tables.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mp4synth.h"

int main(int argc, char** argv) {
    const bool progressive = argc > 1 && strcmp(argv[1], "--progressive") == 0;
    if (progressive) {
        // Dropping the flag lets the rest read fixed positions: for "mp4synth --progressive
        // out.mp4 60", argc goes from 4 to 3, argv[1] is out.mp4 and argv[2] is 60.
        --argc;
        ++argv;
    }
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s [--progressive] OUT_PATH [SECONDS]\n", argv[0]);
        return 2;
    }
    vexo::synth::SynthOptions options;
    if (argc == 3) {
        char* end = nullptr;
        unsigned long seconds = strtoul(argv[2], &end, 10);
        // strtoul stops at the first character it cannot use, so "60s" leaves end on the s and is
        // refused. A number too large for unsigned long comes back as ULONG_MAX and fails the
        // upper bound, which also keeps the cast to uint32_t lossless.
        if (*argv[2] == '\0' || *end != '\0' || seconds == 0 || seconds > 86400) {
            fprintf(stderr, "SECONDS must be a whole number from 1 to 86400\n");
            return 2;
        }
        options.seconds = static_cast<uint32_t>(seconds);
    }
    vexo::synth::SynthSummary summary;
    std::vector<uint8_t> bytes = progressive ? vexo::synth::BuildProgressiveFile(options, &summary)
                                             : vexo::synth::BuildFragmentedFile(options, &summary);
    // Exit status 1 means the write failed; bad arguments give 2.
    if (!vexo::synth::WriteBytes(argv[1], bytes)) {
        fprintf(stderr, "cannot write %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    printf("%s: %zu bytes, %llu fragments, %llu video + %llu audio frames\n", argv[1], bytes.size(),
           static_cast<unsigned long long>(summary.fragments),
           static_cast<unsigned long long>(summary.videoFrames),
           static_cast<unsigned long long>(summary.audioFrames));
    return 0;
}
