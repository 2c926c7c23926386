#pragma once
// How many CPUs this process may use: the CPUs of its affinity mask, fewer where its cgroup's CPU
// quota allows less time than that (cgroup v2 `cpu.max`, v1 `cpu.cfs_quota_us`), on every level up
// to the root. The machine's count alone (hardware_concurrency) ignores both.
#include <cstdint>
#include <functional>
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

// The CPUs the cgroup quotas allow, 0 for none: from the texts of /proc/self/mountinfo and
// /proc/self/cgroup, with `read` giving a file's text ("" when there is none). UsableCpus gives the
// process's own; tests give made-up hierarchies.
using FileReader = std::function<std::string(const std::string& path)>;
unsigned CgroupQuotaCpus(const std::string& mountinfo, const std::string& cgroups, const FileReader& read);

}  // namespace vexo
