#include "keptmemory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/hugepages.h"

#if defined(__SANITIZE_ADDRESS__)
#define VEXO_KEPT_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXO_KEPT_POISON 1
#endif
#endif
#ifdef VEXO_KEPT_POISON
#include <sanitizer/asan_interface.h>
#endif

#if defined(__SANITIZE_THREAD__)
#define VEXO_KEEP_NOTHING 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEXO_KEEP_NOTHING 1
#endif
#endif

namespace vexo {
namespace keptmemory {

namespace {

// Under ThreadSanitizer nothing is kept unless a caller sets a cap (the tests of the pool do).
#ifdef VEXO_KEEP_NOTHING
constexpr uint64_t kInitialCap = 0;
#else
constexpr uint64_t kInitialCap = kDefaultCapBytes;
#endif

void Poison(const block_t& block) {
#ifdef VEXO_KEPT_POISON
    ASAN_POISON_MEMORY_REGION(block.start, block.length);
#else
    (void)block;
#endif
}

void Unpoison(const block_t& block) {
#ifdef VEXO_KEPT_POISON
    ASAN_UNPOISON_MEMORY_REGION(block.start, block.length);
#else
    (void)block;
#endif
}

uint64_t PageSize() {
    static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return size;
}

void Unmap(const block_t& block) {
    if (block.start != nullptr && block.length != 0) munmap(block.start, block.length);
}

// Everything kept, in every pool, against the cap.
struct budget_t {
    std::atomic<uint64_t> cap{kInitialCap};
    std::atomic<uint64_t> kept{0};
    std::mutex lock;  // guards pools
    std::vector<Pool*> pools;
};

// Never destroyed: parsers may still be freed while static objects are torn down at exit.
budget_t& Budget() {
    static budget_t* budget = new budget_t;
    return *budget;
}

// The pool of blocks: oldest first, the oldest unmapped when a new one needs the room.
class BlockPool final : public Pool {
  public:
    block_t Take(uint64_t length) {
        block_t block;
        {
            std::lock_guard<std::mutex> guard(lock_);
            size_t pick = kept_.size();
            for (size_t i = 0; i < kept_.size(); ++i) {
                if (Fits(kept_[i].length, length, kHugePageSize) &&
                    (pick == kept_.size() || kept_[i].length < kept_[pick].length)) {
                    pick = i;
                }
            }
            if (pick == kept_.size()) return {};
            block = kept_[pick];
            kept_.erase(kept_.begin() + pick);
        }
        Withdraw(block.length);
        Unpoison(block);
        if (block.length > length) {
            Unmap({static_cast<uint8_t*>(block.start) + length, block.length - length});
            block.length = length;
        }
        return block;
    }

    void Give(const block_t& block) {
        // Advised and unmapped outside the lock: both take the kernel's mapping lock.
        AdviseUnused(block.start, block.length);
        Poison(block);
        std::vector<block_t> dropped;
        {
            std::lock_guard<std::mutex> guard(lock_);
            bool admitted = Admit(block.length);
            while (!admitted && !kept_.empty() && block.length <= Cap()) {
                dropped.push_back(kept_.front());
                kept_.erase(kept_.begin());
                Withdraw(dropped.back().length);
                admitted = Admit(block.length);
            }
            if (admitted) {
                kept_.push_back(block);
            } else {
                dropped.push_back(block);
            }
        }
        for (const block_t& d : dropped) {
            Unpoison(d);
            Unmap(d);
        }
    }

    void FreeKept() override {
        std::vector<block_t> dropped;
        {
            std::lock_guard<std::mutex> guard(lock_);
            dropped.swap(kept_);
        }
        for (const block_t& d : dropped) {
            Withdraw(d.length);
            Unpoison(d);
            Unmap(d);
        }
    }

  private:
    std::mutex lock_;
    std::vector<block_t> kept_;
};

BlockPool& Blocks() {
    static BlockPool* pool = [] {
        BlockPool* made = new BlockPool;
        Register(made);
        return made;
    }();
    return *pool;
}

}  // namespace

uint64_t BlockLength(uint64_t bytes) {
    if (bytes < kMappedBytes) return bytes;
    if (bytes >= kHugePageSize) return RoundUpToHugePage(bytes);
    const uint64_t page = PageSize();
    return (bytes + page - 1) / page * page;
}

block_t MapFresh(uint64_t bytes) {
    if (bytes > SIZE_MAX / 2) return {};
    const uint64_t length = BlockLength(bytes < kMappedBytes ? kMappedBytes : bytes);
    const bool huge = length >= kHugePageSize;
    // The slack lets the start move to a huge-page boundary; what lies before and after it is unmapped.
    const uint64_t slack = huge ? kHugePageSize : 0;
    void* p = mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return {};
    uint8_t* start = static_cast<uint8_t*>(p);
    if (!huge) return {start, length};
    uint8_t* aligned = reinterpret_cast<uint8_t*>(RoundUpToHugePage(reinterpret_cast<uintptr_t>(start)));
    if (aligned != start) munmap(start, aligned - start);
    const uint64_t tail = slack - (aligned - start);
    if (tail != 0) munmap(aligned + length, tail);
    AdviseHugePages(aligned, length);
    return {aligned, length};
}

block_t Allocate(uint64_t bytes) {
    if (bytes < kMappedBytes) {
        void* p = ::operator new(bytes == 0 ? 1 : bytes, std::nothrow);
        return {p, p == nullptr ? 0 : bytes};
    }
    if (bytes > SIZE_MAX / 2) return {};
    const block_t kept = Blocks().Take(BlockLength(bytes));
    return kept.start != nullptr ? kept : MapFresh(bytes);
}

namespace {

// Storage from Allocate below kMappedBytes goes back to the heap (true); a mapping's length is
// made the whole length it was given.
bool BackToTheHeap(block_t& block) {
    if (block.start == nullptr) return true;
    if (block.length < kMappedBytes) {
        ::operator delete(block.start);
        return true;
    }
    block.length = BlockLength(block.length);
    return false;
}

}  // namespace

block_t Grow(block_t block, uint64_t used, uint64_t bytes) {
    const block_t grown = Allocate(bytes);
    if (grown.start == nullptr || block.start == nullptr) return grown;
    if (block.length >= kMappedBytes && grown.length >= kMappedBytes) {
        void* p = mremap(block.start, BlockLength(block.length), grown.length, MREMAP_MAYMOVE | MREMAP_FIXED,
                         grown.start);
        if (p != MAP_FAILED) {
            // The moved pages keep the advice of their old block, which may have been too small for it.
            if (grown.length >= kHugePageSize) AdviseHugePages(grown.start, grown.length);
            return grown;
        }
    }
    // Heap blocks, and kernels that cannot move a range of several mappings, copy.
    if (used != 0) std::memcpy(grown.start, block.start, used);
    Release(block);
    return grown;
}

void Release(block_t block) {
    if (!BackToTheHeap(block)) Blocks().Give(block);
}

void Discard(block_t block) {
    if (!BackToTheHeap(block)) Unmap(block);
}

uint64_t Cap() {
    return Budget().cap.load(std::memory_order_relaxed);
}

void SetCap(uint64_t bytes) {
    budget_t& budget = Budget();
    const uint64_t previous = budget.cap.exchange(bytes);
    // Simplest sound trim: a lower cap starts from nothing kept.
    if (bytes < previous && budget.kept.load() > bytes) FreeAll();
}

uint64_t KeptBytes() {
    return Budget().kept.load(std::memory_order_relaxed);
}

void FreeAll() {
    TrimAllocator();
    Blocks();  // registered before the pools are walked
    budget_t& budget = Budget();
    std::vector<Pool*> pools;
    {
        std::lock_guard<std::mutex> guard(budget.lock);
        pools = budget.pools;
    }
    for (Pool* pool : pools) pool->FreeKept();
}

namespace {
std::atomic<uint64_t> users{0};
}  // namespace

void BeginUse() {
    users.fetch_add(1, std::memory_order_relaxed);
}

void EndUse() {
    if (users.fetch_sub(1, std::memory_order_acq_rel) == 1) TrimAllocator();
}

void TrimAllocator() {
    // One trim at a time: a caller that finds one running leaves it to that one.
    static std::atomic<bool> trimming{false};
    if (trimming.exchange(true, std::memory_order_acquire)) return;
    malloc_trim(0);
    trimming.store(false, std::memory_order_release);
}

void Register(Pool* pool) {
    budget_t& budget = Budget();
    std::lock_guard<std::mutex> guard(budget.lock);
    budget.pools.push_back(pool);
}

bool Admit(uint64_t bytes) {
    budget_t& budget = Budget();
    uint64_t kept = budget.kept.load();
    do {
        const uint64_t cap = budget.cap.load();
        if (bytes > cap || kept > cap - bytes) return false;
    } while (!budget.kept.compare_exchange_weak(kept, kept + bytes));
    return true;
}

void Withdraw(uint64_t bytes) {
    Budget().kept.fetch_sub(bytes);
}

}  // namespace keptmemory
}  // namespace vexo
