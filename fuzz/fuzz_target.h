#pragma once
// The body every fuzz target shares: one feed mode over the input, every query, and
// an abort on any broken invariant so libFuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

#include "harness/parserharness.h"

inline int FuzzOneInput(vexo::fuzzharness::FeedMode mode, const uint8_t* data, size_t size) {
    vexo::fuzzharness::Findings findings = vexo::fuzzharness::Exercise(mode, data, size);
    if (!findings.problems.empty()) {
        fprintf(stderr, "broken invariant:\n%s", findings.Text().c_str());
        abort();
    }
    return 0;
}
