#include "workerpool.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <vector>

#include "usablecpus.h"

namespace vexo {
namespace workerpool {

namespace {

// Small stacks: the C library keeps them for the next threads, so starting one maps no memory,
// which would wait behind the page faults of the threads already running. The jobs recurse nowhere.
constexpr size_t kStackBytes = 512 * 1024;
// A thread idle this long ends, so a service between bursts of parses holds none; starting one
// again costs tens of microseconds against milliseconds for the index that wants it.
constexpr std::chrono::milliseconds kIdleLinger{1000};

std::atomic<unsigned> threadsSetting{0};  // 0: not set, the default
std::atomic<bool> failStarts{false};

// One Run's offer of work to the pool, on the caller's stack until every pool thread that took it
// is done.
struct offer_t {
    const std::function<void()>* work;
    unsigned wanted;  // pool threads that may still join
    unsigned running = 0;
    unsigned joined = 0;
};

bool StartNamedThread(void* (*body)(void*), void* argument, const char* name, pthread_t* thread) {
    if (failStarts.load()) return false;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, kStackBytes);
    // Every signal blocked in it, so the process's signals (a JVM's among them) go to the threads
    // that expect them.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);  // the new thread starts with this mask
    const bool started = pthread_create(thread, &attributes, body, argument) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    if (started) pthread_setname_np(*thread, name);
    return started;
}

// The waiting threads started and not yet joined; a forked child has none of them.
std::atomic<unsigned> waitingLive{0};
std::atomic<unsigned> waitingPeak{0};

// Takes a place for one waiting thread, if the setting leaves one.
bool TakeWaitingPlace() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { waitingLive = 0; }); });
    unsigned live = waitingLive.load();
    do {
        if (live + 1 >= Threads()) return false;
    } while (!waitingLive.compare_exchange_weak(live, live + 1));
    unsigned peak = waitingPeak.load();
    while (peak < live + 1 && !waitingPeak.compare_exchange_weak(peak, live + 1)) {
    }
    return true;
}

class Pool {
  public:
    unsigned Run(unsigned helpers, const std::function<void()>& work) {
        offer_t offer{&work, helpers};
        Reap();
        unsigned toStart = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            offers_.push_back(&offer);
            const unsigned waking = std::min(idle_, helpers);
            for (unsigned i = 0; i < waking; ++i) wake_.notify_one();
            const unsigned most = Threads() - 1;
            if (stops_ == 0 && live_ < most) toStart = std::min(helpers - waking, most - live_);
            live_ += toStart;  // counted before they start, so concurrent runs keep to the bound
        }
        for (unsigned i = 0; i < toStart; ++i) {
            if (!StartThread()) {
                // As under a pids or process limit: the jobs run on the threads there are.
                std::lock_guard<std::mutex> lock(mutex_);
                live_ -= toStart - i;
                done_.notify_all();
                break;
            }
        }
        work();
        std::unique_lock<std::mutex> lock(mutex_);
        offers_.remove(&offer);
        done_.wait(lock, [&offer] { return offer.running == 0; });
        return 1 + offer.joined;
    }

    void Stop() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++stops_;
        wake_.notify_all();
        while (live_ != 0) {
            done_.wait(lock, [this] { return !ended_.empty() || live_ == 0; });
            lock.unlock();
            Reap();
            lock.lock();
        }
        --stops_;
    }

    // A smaller setting ends the threads above it once they are idle.
    void Shrink() {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_.notify_all();
    }

    unsigned Live() {
        std::lock_guard<std::mutex> lock(mutex_);
        return running_;
    }
    unsigned Peak() {
        std::lock_guard<std::mutex> lock(mutex_);
        return peak_;
    }

  private:
    bool StartThread() {
        pthread_t thread;
        auto serve = [](void* pool) -> void* {
            static_cast<Pool*>(pool)->Serve();
            return nullptr;
        };
        return StartNamedThread(serve, this, "vexo-worker", &thread);
    }

    offer_t* Open() const {
        for (offer_t* offer : offers_) {
            if (offer->wanted != 0) return offer;
        }
        return nullptr;
    }

    // Reaps the threads that ended: only once joined do they leave the count, so a thread started
    // in the place of one that ended idle never runs beside it.
    void Reap() {
        std::vector<pthread_t> ended;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended.swap(ended_);
        }
        for (pthread_t thread : ended) pthread_join(thread, nullptr);
        if (ended.empty()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        live_ -= static_cast<unsigned>(ended.size());
        done_.notify_all();
    }

    bool Surplus() const { return stops_ != 0 || live_ - ended_.size() > Threads() - 1; }

    void Serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        peak_ = std::max(peak_, ++running_);
        while (!Surplus()) {
            offer_t* offer = Open();
            if (offer != nullptr) {
                --offer->wanted;
                ++offer->running;
                ++offer->joined;
                lock.unlock();
                (*offer->work)();
                lock.lock();
                if (--offer->running == 0) done_.notify_all();
                continue;
            }
            ++idle_;
            const bool woken =
                wake_.wait_for(lock, kIdleLinger, [this] { return Surplus() || Open() != nullptr; });
            --idle_;
            if (!woken) break;
        }
        --running_;
        ended_.push_back(pthread_self());
        done_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable wake_;  // idle threads: an offer, a smaller setting, a stop
    std::condition_variable done_;  // callers: an offer's runs ended, a thread ended
    std::list<offer_t*> offers_;
    unsigned live_ = 0;     // starting, running, and ended but not joined
    unsigned running_ = 0;  // running
    unsigned idle_ = 0;
    unsigned peak_ = 0;
    unsigned stops_ = 0;            // Stop calls under way
    std::vector<pthread_t> ended_;  // to join, still in live_
};

Pool* pool = nullptr;

Pool& ThePool() {
    static std::once_flag once;
    std::call_once(once, [] {
        pool = new Pool;
        // A forked child has none of the parent's threads and may have copied the pool in use:
        // it starts afresh. The old pool is left as it is.
        pthread_atfork(nullptr, nullptr, [] { pool = new Pool; });
        // The pool itself outlives every static object, as a parse may still run while they go;
        // its threads end and are joined at exit, after the jobs they run.
        std::atexit([] { pool->Stop(); });
    });
    return *pool;
}

}  // namespace

unsigned DefaultThreads() {
    static const unsigned threads = std::min(UsableCpus(), kMostDefaultThreads);
    return threads;
}

void SetThreads(unsigned threads) {
    threadsSetting = std::max(threads, 1u);
    ThePool().Shrink();
}

unsigned Threads() {
    const unsigned threads = threadsSetting.load();
    return threads != 0 ? threads : DefaultThreads();
}

unsigned Run(unsigned workers, const std::function<void()>& work) {
    const unsigned helpers = std::min(std::max(workers, 1u), Threads()) - 1;
    if (helpers == 0) {
        work();
        return 1;
    }
    return ThePool().Run(helpers, work);
}

unsigned LiveThreads() {
    return ThePool().Live();
}

unsigned PeakThreads() {
    return ThePool().Peak();
}

void StopIdleThreads() {
    ThePool().Stop();
}

struct WaitingThread::State {
    std::function<void()> work;
    pthread_t thread;
};

WaitingThread::WaitingThread() = default;
WaitingThread::~WaitingThread() {
    Join();
}
WaitingThread::WaitingThread(WaitingThread&&) noexcept = default;
WaitingThread& WaitingThread::operator=(WaitingThread&& other) noexcept {
    if (this != &other) {
        Join();
        state_ = std::move(other.state_);
    }
    return *this;
}

bool WaitingThread::Start(std::function<void()> work) {
    Join();
    if (!TakeWaitingPlace()) return false;
    std::unique_ptr<State> state(new State{std::move(work), pthread_t()});
    auto body = [](void* started) -> void* {
        static_cast<State*>(started)->work();
        return nullptr;
    };
    if (!StartNamedThread(body, state.get(), "vexo-readahead", &state->thread)) {
        --waitingLive;
        return false;
    }
    state_ = std::move(state);
    return true;
}

void WaitingThread::Join() {
    if (state_ == nullptr) return;
    pthread_join(state_->thread, nullptr);
    state_.reset();
    --waitingLive;
}

unsigned LiveWaitingThreads() {
    return waitingLive.load();
}

unsigned PeakWaitingThreads() {
    return waitingPeak.load();
}

void FailThreadStarts(bool fail) {
    failStarts = fail;
}

}  // namespace workerpool
}  // namespace vexo
