#pragma once
// How many CPUs this process may use: the CPUs of its affinity mask, fewer where its cgroup's CPU
// quota allows less time than that (cgroup v2 `cpu.max`, v1 `cpu.cfs_quota_us`), on every level up
// to the root. The machine's count alone (hardware_concurrency) ignores both.
#include <cstdint>
#include <string>

namespace vexo {

// At least 1.
unsigned UsableCpus();

// The CPUs a quota of `quota` microseconds per `period` gives, rounded up; 0 for no limit (a
// negative quota, as v1 writes it, or a zero period).
unsigned CpusOfQuota(int64_t quota, int64_t period);

// The CPUs a v2 `cpu.max` text gives ("max 100000", "150000 100000"); 0 for no limit or an
// unreadable text.
unsigned CpusOfCpuMax(const std::string& text);

}  // namespace vexo
