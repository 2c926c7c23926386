#include "parserregistry.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "common/logging.h"
#include "logsink.h"

using vexo::mp4parser::MP4Parser;

namespace parserregistry {

// A handle is (tag << 32) | (slot index + 1). The tag changes on every free, so a freed handle never
// matches again, and it starts from a per-process random value, so a made-up number hardly ever does.
// Slots are never freed: a stale handle may always lock its slot safely and look.
// Held for the length of one native call. Contention is rare (the Java Parser serialises its own calls),
// so a waiter spins briefly, then sleeps in short steps; unlocking is a plain release store.
class CallLock {
  public:
    void lock() {
        for (int spins = 0; busy_.exchange(true, std::memory_order_acquire); ++spins) {
            if (spins > 64) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    void unlock() { busy_.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> busy_{false};
};

struct Slot {
    CallLock lock;
    MP4Parser* parser = nullptr;  // null while the slot is free
    uint32_t tag = 0;
};

namespace {

constexpr uint32_t kChunkSlots = 256;
constexpr uint32_t kMaxChunks = 1u << 16;  // 16 Mi parsers at once

struct Table {
    // Chunks are published before the count that covers them, so a reader that sees an index below
    // the count sees its chunk.
    std::atomic<Slot*> chunks[kMaxChunks] = {};
    std::atomic<uint32_t> slotCount{0};
    std::mutex growLock;  // guards the free list, growth and live
    std::vector<uint32_t> freeSlots;
    size_t live = 0;
    uint32_t salt = 0;

    Table() {
        std::random_device random;
        salt = random();
    }
};

Table& table() {
    // Never destroyed: a late call during unload still finds it.
    static Table* instance = new Table();
    return *instance;
}

Slot* SlotAt(Table& t, uint32_t index) {
    return &t.chunks[index / kChunkSlots].load(std::memory_order_acquire)[index % kChunkSlots];
}

// The slot a handle names, or null when its index was never handed out.
Slot* Find(jlong handle, uint32_t& tag) {
    const uint64_t bits = static_cast<uint64_t>(handle);
    const uint32_t index = static_cast<uint32_t>(bits) - 1;
    tag = static_cast<uint32_t>(bits >> 32);
    Table& t = table();
    if (static_cast<uint32_t>(bits) == 0 || index >= t.slotCount.load(std::memory_order_acquire))
        return nullptr;
    return SlotAt(t, index);
}

void Refuse(jlong handle, const char* caller) {
    FATAL("%s: refused the parser handle 0x%llx, which is not a live parser", caller,
          static_cast<unsigned long long>(handle));
}

}  // namespace

jlong Add(MP4Parser* parser) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.growLock);
    uint32_t index;
    if (!t.freeSlots.empty()) {
        index = t.freeSlots.back();
        t.freeSlots.pop_back();
    } else {
        index = t.slotCount.load(std::memory_order_relaxed);
        if (index == kChunkSlots * kMaxChunks) return 0;
        if (index % kChunkSlots == 0) {
            t.chunks[index / kChunkSlots].store(new Slot[kChunkSlots], std::memory_order_release);
        }
        t.slotCount.store(index + 1, std::memory_order_release);
    }
    Slot* slot = SlotAt(t, index);
    std::lock_guard<CallLock> slotGuard(slot->lock);
    if (slot->tag == 0) slot->tag = t.salt | 1;  // first use of the slot; 0 never names a parser
    slot->parser = parser;
    ++t.live;
    return static_cast<jlong>((static_cast<uint64_t>(slot->tag) << 32) | (index + 1));
}

MP4Parser* Remove(jlong handle, const char* caller) {
    uint32_t tag;
    Slot* slot = Find(handle, tag);
    MP4Parser* parser = nullptr;
    if (slot != nullptr) {
        std::lock_guard<CallLock> slotGuard(slot->lock);
        if (slot->parser != nullptr && slot->tag == tag) {
            parser = slot->parser;
            slot->parser = nullptr;
            slot->tag += 2;  // stays odd, so never 0
        }
    }
    if (parser == nullptr) {
        Refuse(handle, caller);
        return nullptr;
    }
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.growLock);
    t.freeSlots.push_back(static_cast<uint32_t>(static_cast<uint64_t>(handle)) - 1);
    --t.live;
    return parser;
}

size_t LiveCount() {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.growLock);
    return t.live;
}

}  // namespace parserregistry

ParserCall::ParserCall(JNIEnv* env, jlong handle, const char* entryPoint) : env_(env) {
    uint32_t tag;
    parserregistry::Slot* slot = parserregistry::Find(handle, tag);
    if (slot != nullptr) {
        slot->lock.lock();
        if (slot->parser != nullptr && slot->tag == tag) {
            slot_ = slot;
            parser_ = slot->parser;
            return;
        }
        slot->lock.unlock();
    }
    parserregistry::Refuse(handle, entryPoint);
}

ParserCall::~ParserCall() {
    // Unlocked first: a sink may call the library, on this parser too.
    if (slot_ != nullptr) slot_->lock.unlock();
    DeliverLogLines(env_);
}
