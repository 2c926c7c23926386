// mp4synth [--progressive] [--fragments-per-second N] OUT_PATH [SECONDS]: writes the synthetic file
// the benchmarks parse, fragmented (N fragments a second, 1 by default) or (with --progressive) with
// every sample in the moov's sample tables.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mp4synth.h"

namespace {

// A whole number from 1 to max, or 0 when the text is not one.
unsigned long WholeNumber(const char* text, unsigned long max) {
    char* end = nullptr;
    unsigned long n = strtoul(text, &end, 10);
    // Empty text, trailing characters as in "12x" and values above max give 0. A number too big
    // for strtoul comes back as ULONG_MAX and fails the same bound.
    return *text == '\0' || *end != '\0' || n > max ? 0 : n;
}

int Usage(const char* program) {
    fprintf(stderr, "usage: %s [--progressive] [--fragments-per-second N] OUT_PATH [SECONDS]\n", program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Kept because the loop below moves argv, after which argv[0] may no longer be the program
    // name.
    const char* program = argv[0];
    bool progressive = false;
    vexo::synth::SynthOptions options;
    // Options must come before the path. Each pass drops what it has read, so argv[1] is the next
    // argument.
    for (; argc > 1 && strncmp(argv[1], "--", 2) == 0; --argc, ++argv) {
        if (strcmp(argv[1], "--progressive") == 0) {
            progressive = true;
        } else if (strcmp(argv[1], "--fragments-per-second") == 0 && argc > 2) {
            // Invalid text gives 0, which the check below refuses along with numbers that do not
            // divide 30.
            options.fragmentsPerSecond = static_cast<uint32_t>(WholeNumber(argv[2], 30));
            if (!vexo::synth::ValidFragmentsPerSecond(options.fragmentsPerSecond)) {
                fprintf(stderr, "--fragments-per-second must divide 30\n");
                return 2;
            }
            // An extra step for the option's value, on top of the loop's own.
            --argc;
            ++argv;
        } else {
            return Usage(program);
        }
    }
    // What remains is argv[0], the path and perhaps the seconds.
    if (argc < 2 || argc > 3) return Usage(program);
    if (argc == 3) {
        unsigned long seconds = WholeNumber(argv[2], 86400);
        if (seconds == 0) {
            fprintf(stderr, "SECONDS must be a whole number from 1 to 86400\n");
            return 2;
        }
        options.seconds = static_cast<uint32_t>(seconds);
    }
    vexo::synth::SynthSummary summary;
    std::vector<uint8_t> bytes = progressive ? vexo::synth::BuildProgressiveFile(options, &summary)
                                             : vexo::synth::BuildFragmentedFile(options, &summary);
    // The path is opened only after the whole file is built in memory, so a bad path shows up
    // here, with exit code 1 instead of the 2 for wrong arguments.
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
