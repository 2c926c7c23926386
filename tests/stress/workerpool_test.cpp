// The index threads come from one pool for the whole process: however many large progressive
// files are indexed at once, the process runs at most Threads() - 1 of them; a process that may use
// one CPU starts none; a thread that cannot be started (a test hook, a process limit) leaves the
// work to the caller's thread, with the same index.
#include "common/workerpool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "atoms/sampletableindex.h"
#include "common/usablecpus.h"
#include "mp4synth.h"
#include "parserfeeds.h"

using namespace vexo::mp4parser;
namespace workerpool = vexo::workerpool;

namespace {

// Ten minutes of tiny samples (46,125 in the tables): small to hold sixteen times, cut into a
// dozen tasks of 4,096 samples so that every parse asks for every worker there is.
const std::vector<uint8_t>& Progressive() {
    static const std::vector<uint8_t> bytes = [] {
        vexo::synth::SynthOptions options;
        options.seconds = 600;
        options.keyframeBytes = 8;
        options.deltaFrameBytes = 4;
        options.audioFrameBytes = 2;
        return vexo::synth::BuildProgressiveFile(options);
    }();
    return bytes;
}

// Tables of any size go on threads, in small tasks, for the life of the object.
class SmallTasks {
  public:
    SmallTasks() : before_(GetTableThreads()), threads_(workerpool::Threads()) {
        table_threads_t setting;
        setting.minSamples = 0;
        setting.taskSamples = 4096;
        SetTableThreads(setting);
    }
    ~SmallTasks() {
        SetTableThreads(before_);
        workerpool::SetThreads(threads_);
        workerpool::FailThreadStarts(false);
    }

  private:
    table_threads_t before_;
    unsigned threads_;
};

std::string Index(const std::vector<uint8_t>& bytes) {
    testsupport::ParserPtr parser = testsupport::NewParser();
    parser->SetInputRules(static_cast<uint32_t>(RuleSet::Iso));
    const ErrorCode code = parser->FeedCompleteData(bytes.data(), bytes.size());
    return std::to_string(code) + "\n" + testsupport::DumpIndex(*parser);
}

// The index as the caller's thread alone builds it.
const std::string& Reference() {
    static const std::string index = [] {
        SmallTasks scope;
        workerpool::SetThreads(1);
        return Index(Progressive());
    }();
    return index;
}

TEST(WorkerPool, SixteenLargeParsesAtOnceNeverRunMoreThreadsThanTheBound) {
    constexpr unsigned kParses = 16;
    const std::string& reference = Reference();
    SmallTasks scope;
    // A sanitizer's runtime starts its own thread with the first other thread.
    std::thread([] {}).join();
    for (unsigned bound : {4u, workerpool::DefaultThreads()}) {
        SCOPED_TRACE(testing::Message() << "bound " << bound);
        workerpool::StopIdleThreads();
        workerpool::SetThreads(bound);
        const unsigned before = testsupport::TasksNow();
        std::atomic<bool> done{false};
        std::atomic<unsigned> most{0};
        std::thread sampler([&] {
            while (!done.load()) {
                most = std::max(most.load(), testsupport::TasksNow());
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        std::atomic<unsigned> same{0};
        std::vector<std::thread> parses;
        for (unsigned p = 0; p < kParses; ++p) {
            parses.emplace_back([&] {
                for (int round = 0; round < 4; ++round) same += Index(Progressive()) == reference;
            });
        }
        for (std::thread& parse : parses) parse.join();
        done = true;
        sampler.join();
        EXPECT_EQ(same.load(), kParses * 4);
        // This thread's others: the sampler and the parses.
        EXPECT_LE(most.load(), before + 1 + kParses + (bound - 1));
        EXPECT_LE(workerpool::PeakThreads(), std::max(bound, 4u) - 1);
        EXPECT_GE(workerpool::PeakThreads(), bound > 1 ? 1u : 0u) << "the parses ran on no pool thread";
    }
}

TEST(WorkerPool, IdleThreadsEndAndASmallerSettingEndsThoseAboveIt) {
    SmallTasks scope;
    workerpool::SetThreads(4);
    EXPECT_EQ(Index(Progressive()), Reference());
    EXPECT_LE(workerpool::LiveThreads(), 3u);
    workerpool::SetThreads(1);
    for (int wait = 0; wait < 300 && workerpool::LiveThreads() != 0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(workerpool::LiveThreads(), 0u);
}

TEST(WorkerPool, AThreadThatCannotStartLeavesTheWorkToTheCaller) {
    const std::string& reference = Reference();
    SmallTasks scope;
    workerpool::StopIdleThreads();
    workerpool::SetThreads(8);
    workerpool::FailThreadStarts(true);
    const unsigned before = testsupport::TasksNow();
    EXPECT_EQ(Index(Progressive()), reference);
    EXPECT_EQ(workerpool::LiveThreads(), 0u);
    EXPECT_EQ(testsupport::TasksNow(), before);
}

// In a child process: why it failed on standard error, exit code 1; 0 when all held.
#define CHILD_CHECK(condition)                                 \
    do {                                                       \
        if (!(condition)) {                                    \
            fprintf(stderr, "child: failed %s\n", #condition); \
            _exit(1);                                          \
        }                                                      \
    } while (0)

// Pins the calling thread, the only one of a fresh child process, to one CPU; then the pool starts
// no thread, however large the tables.
void IndexOnOneCpu() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    CHILD_CHECK(sched_getaffinity(0, sizeof(mask), &mask) == 0);
    int first = 0;
    while (!CPU_ISSET(first, &mask)) ++first;
    CPU_ZERO(&mask);
    CPU_SET(first, &mask);
    CHILD_CHECK(sched_setaffinity(0, sizeof(mask), &mask) == 0);
    CHILD_CHECK(vexo::UsableCpus() == 1);
    CHILD_CHECK(workerpool::DefaultThreads() == 1);
    const std::string& reference = Reference();
    const unsigned before = testsupport::TasksNow();
    SmallTasks scope;
    workerpool::SetThreads(workerpool::DefaultThreads());
    CHILD_CHECK(Index(Progressive()) == reference);
    CHILD_CHECK(workerpool::PeakThreads() == 0);
    CHILD_CHECK(testsupport::TasksNow() == before);
    _exit(0);
}

TEST(WorkerPoolDeathTest, AProcessOnOneCpuStartsNoThread) {
    // A fresh process, where nothing before the mask is narrowed works out the default.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(IndexOnOneCpu(), testing::ExitedWithCode(0), "");
}

// A child process limited to the one process it is: no thread can start, as under a pids limit.
// Root is not held to the limit; its child runs as nobody.
void IndexUnderAProcessLimit(const std::string& reference) {
    const std::vector<uint8_t>& bytes = Progressive();
    rlimit one = {1, 1};
    CHILD_CHECK(setrlimit(RLIMIT_NPROC, &one) == 0);
    if (getuid() == 0) {
        CHILD_CHECK(setgid(65534) == 0 && setuid(65534) == 0);
    }
    pthread_t thread;
    const int refused = pthread_create(
        &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
    CHILD_CHECK(refused == EAGAIN);
    SmallTasks scope;
    workerpool::SetThreads(8);
    CHILD_CHECK(Index(bytes) == reference);
    CHILD_CHECK(workerpool::LiveThreads() == 0);
    _exit(0);
}

TEST(WorkerPoolDeathTest, UnderAProcessLimitTheCallersThreadBuildsTheSameIndex) {
    const std::string reference = Reference();
    Progressive();
    // Forked from this process, threads and all: the pool starts afresh in the child.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(IndexUnderAProcessLimit(reference), testing::ExitedWithCode(0), "");
}

TEST(UsableCpus, CgroupQuotasRoundUpToWholeCpus) {
    struct Case {
        const char* cpuMax;
        unsigned cpus;
    } cases[] = {
        {"max 100000\n", 0},
        {"150000 100000\n", 2},
        {"100000 100000\n", 1},
        {"50000 100000\n", 1},
        {"400000 100000", 4},
        {"", 0},
        {"max", 0},
        {"12x 100000", 0},
        {"100000 0", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vexo::CpusOfCpuMax(c.cpuMax), c.cpus) << "cpu.max \"" << c.cpuMax << "\"";
    }
    EXPECT_EQ(vexo::CpusOfQuota(-1, 100000), 0u);  // v1: no quota
    EXPECT_EQ(vexo::CpusOfQuota(250000, 100000), 3u);
    EXPECT_EQ(vexo::CpusOfQuota(1000, 100000), 1u);
}

// Made-up hierarchies: the fewest CPUs any level grants, under the mount that holds the controller.
TEST(UsableCpus, TheQuotaOfEveryLevelUpCounts) {
    const std::string v2Mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
    const std::string containerMount = "30 25 0:26 /a/b /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
    const std::string v1Mounts =
        "31 25 0:27 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
        "32 25 0:28 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n";
    struct Case {
        const char* what;
        std::string mountinfo;
        std::string cgroups;
        std::map<std::string, std::string> files;
        unsigned cpus;
    } cases[] = {
        {"v2, a parent's quota",
         v2Mount,
         "0::/a/b\n",
         {{"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/a/cpu.max", "250000 100000\n"}},
         3},
        {"v2, the smaller of two levels",
         v2Mount,
         "0::/a/b\n",
         {{"/sys/fs/cgroup/a/b/cpu.max", "100000 100000\n"}, {"/sys/fs/cgroup/a/cpu.max", "250000 100000\n"}},
         1},
        {"v2, no quota anywhere", v2Mount, "0::/a/b\n", {{"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}}, 0},
        {"v2 in a container that sees its cgroup as the root",
         containerMount,
         "0::/a/b\n",
         {{"/sys/fs/cgroup/cpu.max", "150000 100000\n"}},
         2},
        {"v1, cpu beside cpuacct",
         v1Mounts,
         "5:memory:/svc\n4:cpu,cpuacct:/svc\n",
         {{"/sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_quota_us", "50000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_period_us", "100000\n"}},
         1},
        {"v1, no quota",
         v1Mounts,
         "4:cpu,cpuacct:/svc\n",
         {{"/sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1 and v2 both: the fewer",
         v2Mount + v1Mounts,
         "4:cpu,cpuacct:/svc\n0::/svc\n",
         {{"/sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_quota_us", "400000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/svc/cpu.max", "200000 100000\n"}},
         2},
        {"a cpu line without its mount",
         "31 25 0:27 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
         "4:cpu,cpuacct:/svc\n",
         {{"/sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_quota_us", "50000\n"}},
         0},
        {"no cgroup at all", v2Mount, "", {}, 0},
    };
    for (const Case& c : cases) {
        const auto read = [&c](const std::string& path) {
            auto file = c.files.find(path);
            return file == c.files.end() ? std::string() : file->second;
        };
        EXPECT_EQ(vexo::CgroupQuotaCpus(c.mountinfo, c.cgroups, read), c.cpus) << c.what;
    }
}

// The quota of a real cgroup (v1's cpu controller here, where this machine lets a test make one).
void CountCpusInCgroup(const std::string& folder) {
    std::ofstream(folder + "/cgroup.procs") << getpid() << std::endl;
    std::ifstream mine("/proc/self/cgroup");
    std::string text((std::istreambuf_iterator<char>(mine)), std::istreambuf_iterator<char>());
    CHILD_CHECK(text.find(folder.substr(folder.rfind('/'))) != std::string::npos);
    cpu_set_t mask;
    CHILD_CHECK(sched_getaffinity(0, sizeof(mask), &mask) == 0);
    const unsigned affinity = static_cast<unsigned>(CPU_COUNT(&mask));
    CHILD_CHECK(vexo::UsableCpus() == std::min(affinity, 2u));
    CHILD_CHECK(workerpool::DefaultThreads() == std::min(affinity, 2u));
    _exit(0);
}

TEST(UsableCpusDeathTest, ACgroupCpuQuotaBoundsTheDefault) {
    const std::string folder = "/sys/fs/cgroup/cpu/vexo-workerpool-" + std::to_string(getpid());
    if (access("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", F_OK) != 0 || mkdir(folder.c_str(), 0755) != 0) {
        GTEST_SKIP() << "no cgroup v1 cpu controller this test may make a group in";
    }
    std::ofstream(folder + "/cpu.cfs_period_us") << 100000 << std::endl;
    std::ofstream(folder + "/cpu.cfs_quota_us") << 150000 << std::endl;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CountCpusInCgroup(folder), testing::ExitedWithCode(0), "");
    rmdir(folder.c_str());
}

}  // namespace
