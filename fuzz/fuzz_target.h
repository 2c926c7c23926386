#pragma once
// The body every fuzz target shares: one feed mode over the input, every query, and
// an abort on any broken invariant so libFuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

#include "harness/parserharness.h"

// Each input runs under both rule sets: iso reaches code (sample tables, any box order) that
// strict refuses early.
inline int FuzzOneInput(vexo::fuzzharness::FeedMode mode, const uint8_t* data, size_t size) {
    for (vexo::mp4parser::RuleSet rules : {vexo::mp4parser::RuleSet::Strict, vexo::mp4parser::RuleSet::Iso}) {
        vexo::fuzzharness::Findings findings = vexo::fuzzharness::Exercise(mode, data, size, rules);
        if (!findings.problems.empty()) {
            fprintf(stderr, "broken invariant:\n%s", findings.Text().c_str());
            abort();
        }
    }
    return 0;
}
