/*
 * Works out how many CPUs the process may use by combining its scheduler affinity with the CPU
 * quotas of its cgroups. UsableCpus reads mountinfo and the cgroup list from /proc and hands them
 * to CgroupQuotaCpus, which finds the mount behind each relevant cgroup line and walks from the
 * process's folder up to the mount point. Each level's text becomes a CPU count through
 * CpusOfQuota, and the smallest count wins. Throughout, 0 means "no limit known", so it has to be
 * kept out of every minimum.
 */
#include "usablecpus.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vexo {

namespace {

// The CPUs of the affinity mask, on a mask large enough for any machine; 0 when it cannot be read.
unsigned AffinityCpus() {
    // The kernel refuses a mask smaller than its own, so a failed read is retried with 4096, 16384
    // and finally 65536 CPUs.
    for (int cpus = 1024; cpus <= (1 << 16); cpus *= 4) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 0;
        const size_t bytes = CPU_ALLOC_SIZE(cpus);
        const bool read = sched_getaffinity(0, bytes, set) == 0;
        const unsigned count = read ? static_cast<unsigned>(CPU_COUNT_S(bytes, set)) : 0;
        CPU_FREE(set);
        if (read) return count;
    }
    return 0;
}

// A file that cannot be opened gives the empty string, as FileReader requires.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// `read` tells a missing or non-numeric text from a real number; "-1" counts as read.
int64_t NumberOf(const std::string& text, bool& read) {
    std::istringstream in(text);
    int64_t value = 0;
    read = static_cast<bool>(in >> value);
    return value;
}

struct cgroup_mount_t {
    std::string root;   // the cgroup path mounted there
    std::string point;  // where
};

// The mount of the cgroup v2 hierarchy, or of the v1 hierarchy that holds the cpu controller,
// from mountinfo's lines: "id parent major:minor root point options - type source super".
bool FindMount(const std::string& mountinfo, bool v2, cgroup_mount_t& mount) {
    std::istringstream in(mountinfo);
    std::string line;
    while (std::getline(in, line)) {
        // The number of optional fields before the dash varies, so the line is split there and
        // each half is parsed from its own start.
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream before(line.substr(0, dash));
        std::istringstream after(line.substr(dash + 3));
        std::string id, parent, device, root, point, type, source, super;
        before >> id >> parent >> device >> root >> point;
        after >> type >> source >> super;
        bool match = v2 ? type == "cgroup2" : false;
        // Whole options are compared: "rw,cpu,cpuacct" matches, while "rw,cpuset" does not.
        if (!v2 && type == "cgroup") {
            std::istringstream options(super);
            std::string option;
            while (std::getline(options, option, ',')) match = match || option == "cpu";
        }
        if (match) {
            mount = {root, point};
            return true;
        }
    }
    return false;
}

// The folder of cgroup `path` under its mount; a container sees its own cgroup as the root.
std::string FolderOf(const cgroup_mount_t& mount, const std::string& path) {
    if (mount.root == "/") return mount.point + path;
    // With root "/box" mounted at "/cg", path "/box/job" becomes "/cg/job".
    if (path.compare(0, mount.root.size(), mount.root) == 0)
        return mount.point + path.substr(mount.root.size());
    return mount.point;
}

// The fewest CPUs any level of the process's cgroup from `folder` up to the mount grants; 0 for none.
template <typename LevelCpus>
unsigned QuotaUpwards(const cgroup_mount_t& mount, std::string folder, LevelCpus levelCpus) {
    unsigned fewest = 0;
    while (true) {
        const unsigned cpus = levelCpus(folder);
        if (cpus != 0) fewest = fewest == 0 ? cpus : std::min(fewest, cpus);
        // Tested after the level is read, so the mount point's own quota counts too: "/cg/a/b",
        // "/cg/a", then "/cg".
        if (folder.size() <= mount.point.size()) return fewest;
        folder.erase(folder.rfind('/'));
    }
}

}  // namespace

unsigned CgroupQuotaCpus(const std::string& mountinfo, const std::string& cgroups, const FileReader& read) {
    std::istringstream in(cgroups);
    std::string line;
    unsigned fewest = 0;
    // Merges the results of several lines, as v1 and v2 hierarchies can be mounted side by side.
    auto take = [&fewest](unsigned cpus) {
        if (cpus != 0) fewest = fewest == 0 ? cpus : std::min(fewest, cpus);
    };
    while (std::getline(in, line)) {
        // "id:controllers:path"; v2 has id 0 and no controllers.
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        // Everything after the second colon, so a path containing colons stays whole.
        const std::string path = line.substr(second + 1);
        cgroup_mount_t mount;
        if (controllers.empty() && FindMount(mountinfo, true, mount)) {
            take(QuotaUpwards(mount, FolderOf(mount, path), [&read](const std::string& folder) {
                return CpusOfCpuMax(read(folder + "/cpu.max"));
            }));
        }
        std::istringstream names(controllers);
        std::string name;
        bool cpu = false;
        while (std::getline(names, name, ',')) cpu = cpu || name == "cpu";
        if (cpu && FindMount(mountinfo, false, mount)) {
            take(QuotaUpwards(mount, FolderOf(mount, path), [&read](const std::string& folder) {
                bool quotaRead = false;
                bool periodRead = false;
                const int64_t quota = NumberOf(read(folder + "/cpu.cfs_quota_us"), quotaRead);
                const int64_t period = NumberOf(read(folder + "/cpu.cfs_period_us"), periodRead);
                // Both files must be readable; otherwise this level sets no limit.
                return quotaRead && periodRead ? CpusOfQuota(quota, period) : 0u;
            }));
        }
    }
    return fewest;
}

unsigned CpusOfQuota(int64_t quota, int64_t period) {
    if (quota <= 0 || period <= 0) return 0;
    // 150000 / 100000 is 1 with a remainder, so 2 CPUs. Rounding by the remainder avoids the
    // overflow that adding to a huge quota could cause.
    const int64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
    // The cap keeps the narrowing cast in range.
    return static_cast<unsigned>(std::min<int64_t>(cpus, 1 << 16));
}

unsigned CpusOfCpuMax(const std::string& text) {
    std::istringstream in(text);
    std::string quota;
    int64_t period = 0;
    if (!(in >> quota >> period) || quota == "max") return 0;
    char* end = nullptr;
    const long long value = std::strtoll(quota.c_str(), &end, 10);
    // Trailing characters, as in "12x", make the quota unreadable and so no limit.
    return end != nullptr && *end == '\0' ? CpusOfQuota(value, period) : 0;
}

unsigned UsableCpus() {
    unsigned cpus = AffinityCpus();
    const unsigned quota =
        CgroupQuotaCpus(ReadText("/proc/self/mountinfo"), ReadText("/proc/self/cgroup"), ReadText);
    // Affinity 8 with quota 2 gives 2; affinity 4 with quota 6 stays 4. If both are 0, the last
    // line still returns 1.
    if (cpus == 0 || (quota != 0 && quota < cpus)) cpus = quota;
    return std::max(cpus, 1u);
}

}  // namespace vexo
