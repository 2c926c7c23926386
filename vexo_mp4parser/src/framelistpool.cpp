/*
 * Recycles the storage of large frame lists between callers through one process-wide pool. Give
 * parks an emptied list at the back and evicts from the front; Take hands out the tightest fit.
 * Both move storage by swapping vectors, and a single mutex guards the lists and their byte total.
 */
#include "framelistpool.h"

#include <mutex>

namespace vexo {
namespace mp4parser {
namespace framelistpool {

namespace {

struct pool_t {
    std::mutex lock;
    std::vector<std::vector<frame_t*>> kept;  // oldest first
    // Sum of StorageBytes over kept; changes with it under the lock.
    uint64_t bytes = 0;
};

// Never destroyed: parsers may still be freed while static objects are torn down at exit.
pool_t& Pool() {
    static pool_t* pool = new pool_t;
    return *pool;
}

uint64_t StorageBytes(const std::vector<frame_t*>& list) {
    return list.capacity() * sizeof(frame_t*);
}

}  // namespace

std::vector<frame_t*> Take(uint64_t count) {
    std::vector<frame_t*> list;
    if (count * sizeof(frame_t*) < kMinKeptBytes) return list;
    pool_t& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.lock);
    // An index equal to the size means nothing fits yet.
    size_t pick = pool.kept.size();
    for (size_t i = 0; i < pool.kept.size(); ++i) {
        const uint64_t room = pool.kept[i].capacity();
        // For a count of 200,000, room for 150,000 is too little and 500,000 too much, since half
        // of it exceeds the count; 300,000 fits.
        if (room < count || room / 2 > count) continue;
        if (pick == pool.kept.size() || room < pool.kept[pick].capacity()) pick = i;
    }
    if (pick != pool.kept.size()) {
        list.swap(pool.kept[pick]);
        pool.kept.erase(pool.kept.begin() + pick);
        pool.bytes -= StorageBytes(list);
    }
    return list;
}

void Give(std::vector<frame_t*>& list) {
    list.clear();
    const uint64_t bytes = StorageBytes(list);
    if (bytes < kMinKeptBytes || bytes > kMaxKeptBytes) {
        std::vector<frame_t*>().swap(list);
        return;
    }
    std::vector<std::vector<frame_t*>> freed;  // freed outside the lock
    {
        pool_t& pool = Pool();
        std::lock_guard<std::mutex> guard(pool.lock);
        // Ends at the latest with an empty pool, as bytes alone is within the limit. With 60 MiB
        // kept and 10 MiB arriving, lists go until at most 54 MiB remain.
        while (!pool.kept.empty() &&
               (pool.kept.size() >= kMaxKeptLists || pool.bytes + bytes > kMaxKeptBytes)) {
            pool.bytes -= StorageBytes(pool.kept.front());
            freed.push_back(std::move(pool.kept.front()));
            pool.kept.erase(pool.kept.begin());
        }
        pool.bytes += bytes;
        pool.kept.emplace_back();
        pool.kept.back().swap(list);
    }
}

uint64_t KeptBytes() {
    pool_t& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.lock);
    return pool.bytes;
}

size_t KeptLists() {
    pool_t& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.lock);
    return pool.kept.size();
}

void FreeKept() {
    // Declared before the guard, so it is destroyed after the unlock and other threads don't wait
    // for the freeing.
    std::vector<std::vector<frame_t*>> freed;
    pool_t& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.lock);
    freed.swap(pool.kept);
    pool.bytes = 0;
}

}  // namespace framelistpool
}  // namespace mp4parser
}  // namespace vexo
