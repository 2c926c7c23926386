// The huge-page advice: the kernel's mode texts, the free lists' text, the decision from both, and
// the advice a real mapping gets under this machine's modes.
#include "common/hugepages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr uint64_t kMiB = 1ull << 20;

TEST(HugePagesTest, ParsesTheBracketedMode) {
    struct row_t {
        const char* text;
        thp_mode_t mode;
    };
    const row_t rows[] = {
        {"always [madvise] never\n", thp_mode_t::kMadvise},
        {"[always] madvise never\n", thp_mode_t::kAlways},
        {"always madvise [never]\n", thp_mode_t::kNever},
        {"always defer defer+madvise [madvise] never\n", thp_mode_t::kMadvise},
        {"always defer [defer+madvise] madvise never\n", thp_mode_t::kDeferMadvise},
        {"always [defer] defer+madvise madvise never\n", thp_mode_t::kDefer},
        {"[always] defer defer+madvise madvise never", thp_mode_t::kAlways},
        {"always defer defer+madvise madvise [never]", thp_mode_t::kNever},
        {"", thp_mode_t::kUnknown},
        {"always madvise never\n", thp_mode_t::kUnknown},
        {"always [madvise never\n", thp_mode_t::kUnknown},
        {"[def] never", thp_mode_t::kUnknown},
        {"[defer+madvise+x] never", thp_mode_t::kUnknown},
        {"[] never", thp_mode_t::kUnknown},
    };
    for (const row_t& row : rows) EXPECT_EQ(ParseThpMode(row.text), row.mode) << row.text;
}

TEST(HugePagesTest, CountsFreeBlocksOfAHugePageOrMore) {
    // A busy machine's free lists: orders 0 to 10 for each zone.
    const char* text =
        "Node 0, zone      DMA      0      0      0      0      0      0      0      0      1      1      3 "
        "\n"
        "Node 0, zone    DMA32     15     13     12      9      9      5      6      8      9      8    746 "
        "\n"
        "Node 0, zone   Normal 100461 116019  55101  31343  10195   3982   1234    498    190     42    802 "
        "\n";
    // 4 KiB pages: orders 9 (2 MiB) and 10 (4 MiB).
    EXPECT_EQ(FreeHugeBytes(text, 4096), (1 + 8 + 42) * 2 * kMiB + (3 + 746 + 802) * 4 * kMiB);
    // 64 KiB pages: from order 5 (2 MiB) on.
    uint64_t expected = 0;
    const uint64_t counts[3][6] = {{0, 0, 0, 1, 1, 3}, {5, 6, 8, 9, 8, 746}, {3982, 1234, 498, 190, 42, 802}};
    for (const auto& zone : counts) {
        for (int i = 0; i < 6; ++i) expected += zone[i] * (2 * kMiB << i);
    }
    EXPECT_EQ(FreeHugeBytes(text, 65536), expected);
    // Fragmented: nothing of a huge page free.
    EXPECT_EQ(FreeHugeBytes("Node 0, zone   Normal 197726  10620   5051   3195   2367   1707   1141    708   "
                            " 364      0      0\n",
                            4096),
              0u);
    // A short line, no line end, no zone, an empty text.
    EXPECT_EQ(FreeHugeBytes("Node 0, zone   Normal 1 1 1 1 1 1 1 1 1 2", 4096), 4 * kMiB);
    EXPECT_EQ(FreeHugeBytes("Node 0, zone   Normal 1 1 1", 4096), 0u);
    EXPECT_EQ(FreeHugeBytes("garbage 1 2 3 4 5 6 7 8 9 10 11\n", 4096), 0u);
    EXPECT_EQ(FreeHugeBytes("", 4096), 0u);
    // Counts that would overflow saturate.
    EXPECT_EQ(FreeHugeBytes("Node 0, zone Normal 0 0 0 0 0 0 0 0 0 0 18446744073709551615\n", 4096),
              UINT64_MAX);
}

TEST(HugePagesTest, AdvisesOnlyWhereTheFaultsNeedNotCompact) {
    using m = thp_mode_t;
    struct row_t {
        huge_use_t use;
        m enabled;
        m defrag;
        uint64_t freeHuge;
        uint64_t length;
        bool advise;
    };
    const uint64_t plenty = 1024 * kMiB;
    const huge_use_t once = huge_use_t::kWrittenOnce;
    const huge_use_t refilled = huge_use_t::kRefilled;
    const row_t rows[] = {
        // Huge pages come unadvised, or not at all: no advice.
        {once, m::kAlways, m::kMadvise, plenty, 20 * kMiB, false},
        {once, m::kAlways, m::kDefer, plenty, 20 * kMiB, false},
        {once, m::kNever, m::kDefer, plenty, 20 * kMiB, false},
        // Advised faults never wait for compaction: always advised.
        {once, m::kMadvise, m::kDefer, 0, 20 * kMiB, true},
        {once, m::kMadvise, m::kNever, 0, 20 * kMiB, true},
        // Advised faults compact on the spot: advised while twice the range is free in huge blocks.
        {once, m::kMadvise, m::kMadvise, 40 * kMiB, 20 * kMiB, true},
        {once, m::kMadvise, m::kMadvise, 40 * kMiB - 1, 20 * kMiB, false},
        {once, m::kMadvise, m::kMadvise, 0, 2 * kMiB, false},
        {once, m::kMadvise, m::kAlways, plenty, 20 * kMiB, true},
        {once, m::kMadvise, m::kAlways, 10 * kMiB, 20 * kMiB, false},
        {once, m::kMadvise, m::kDeferMadvise, 10 * kMiB, 20 * kMiB, false},
        {once, m::kMadvise, m::kDeferMadvise, plenty, 20 * kMiB, true},
        // Unread settings (no such files): taken as advice that may compact; unread free lists as plenty.
        {once, m::kUnknown, m::kUnknown, UINT64_MAX, 20 * kMiB, true},
        {once, m::kUnknown, m::kUnknown, 0, 20 * kMiB, false},
        {once, m::kMadvise, m::kUnknown, 10 * kMiB, 20 * kMiB, false},
        {once, m::kMadvise, m::kMadvise, UINT64_MAX, UINT64_MAX / 2, true},
        // A refilled buffer is advised whenever the advice matters: one wait, then recycled huge pages.
        {refilled, m::kMadvise, m::kMadvise, 0, 20 * kMiB, true},
        {refilled, m::kMadvise, m::kDeferMadvise, 0, 20 * kMiB, true},
        {refilled, m::kUnknown, m::kUnknown, 0, 20 * kMiB, true},
        {refilled, m::kAlways, m::kMadvise, 0, 20 * kMiB, false},
        {refilled, m::kNever, m::kMadvise, plenty, 20 * kMiB, false},
    };
    for (const row_t& row : rows) {
        EXPECT_EQ(WantsHugeAdvice(row.use, row.enabled, row.defrag, row.freeHuge, row.length), row.advise)
            << static_cast<int>(row.use) << " " << static_cast<int>(row.enabled) << " "
            << static_cast<int>(row.defrag) << " " << row.freeHuge << " " << row.length;
    }
}

std::string ReadFile(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The VmFlags of the mapping that starts at start, from /proc/self/smaps.
std::string VmFlags(const void* start) {
    std::istringstream smaps(ReadFile("/proc/self/smaps"));
    char prefix[32];
    snprintf(prefix, sizeof(prefix), "%lx-", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(start)));
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        if (line.rfind(prefix, 0) == 0) inside = true;
        if (inside && line.rfind("VmFlags:", 0) == 0) return line + " ";
    }
    return "";
}

// Under "always" and "never" a range gets no advice either way (a withheld advice there would
// keep huge pages the kernel grants unadvised); under "madvise" it gets one of the two.
TEST(HugePagesTest, AdvisesARealMappingAsTheModesSay) {
    const thp_mode_t enabled = ParseThpMode(ReadFile("/sys/kernel/mm/transparent_hugepage/enabled").c_str());
    if (enabled == thp_mode_t::kUnknown) GTEST_SKIP() << "no transparent huge pages here";
    const uint64_t length = 3 * kHugePageSize;
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    void* start = reinterpret_cast<void*>(RoundUpToHugePage(reinterpret_cast<uintptr_t>(p)));
    // Advise the whole middle huge page: its own mapping once the flags differ from the rest.
    AdviseHugePages(start, kHugePageSize);
    const std::string flags = VmFlags(start);
    const bool huge = flags.find(" hg ") != std::string::npos;
    const bool withheld = flags.find(" nh ") != std::string::npos;
    if (enabled == thp_mode_t::kMadvise) {
        EXPECT_NE(huge, withheld) << flags;
    } else {
        EXPECT_FALSE(huge) << flags;
        EXPECT_FALSE(withheld) << flags;
    }
    munmap(p, length);
}

}  // namespace
