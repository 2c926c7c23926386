// Work offered to the pool is done once, whoever takes it: by the caller alone, by pool threads that
// join it, by runs of many callers at once, and while the pool is stopped meanwhile.
#include "common/workerpool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace workerpool = vexo::workerpool;

namespace {

class ThreadsFor {
  public:
    explicit ThreadsFor(unsigned threads) : before_(workerpool::Threads()) {
        workerpool::SetThreads(threads);
    }
    ~ThreadsFor() { workerpool::SetThreads(before_); }

  private:
    unsigned before_;
};

// Items 0..count-1 taken from a shared counter, each marked once; the runs that took part.
unsigned RunItems(unsigned workers, std::vector<std::atomic<int>>& done) {
    std::atomic<size_t> next{0};
    return workerpool::Run(workers, [&] {
        for (size_t i = next++; i < done.size(); i = next++) {
            ++done[i];
            if (i % 64 == 0) std::this_thread::yield();
        }
    });
}

TEST(WorkerPool, EveryItemOnceOnOneWorkerOrMany) {
    ThreadsFor scope(6);
    for (unsigned workers : {0u, 1u, 2u, 6u, 20u}) {
        std::vector<std::atomic<int>> done(20000);
        const unsigned ran = RunItems(workers, done);
        EXPECT_GE(ran, 1u) << workers << " workers";
        EXPECT_LE(ran, std::max(1u, std::min(workers, 6u))) << workers << " workers";
        for (size_t i = 0; i < done.size(); ++i) ASSERT_EQ(done[i].load(), 1) << "item " << i;
    }
}

TEST(WorkerPool, RunsOfManyCallersWhileThePoolIsStopped) {
    ThreadsFor scope(4);
    std::atomic<bool> wrong{false};
    std::vector<std::thread> callers;
    for (int c = 0; c < 8; ++c) {
        callers.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                std::vector<std::atomic<int>> done(2000);
                RunItems(4, done);
                for (const std::atomic<int>& item : done) wrong = wrong || item.load() != 1;
            }
        });
    }
    std::atomic<unsigned> most{0};
    std::thread stopper([&most] {
        for (int i = 0; i < 20; ++i) {
            most = std::max(most.load(), workerpool::LiveThreads());
            workerpool::StopIdleThreads();
            std::this_thread::yield();
        }
    });
    for (std::thread& caller : callers) caller.join();
    stopper.join();
    EXPECT_FALSE(wrong.load());
    EXPECT_LE(most.load(), 3u);
    workerpool::StopIdleThreads();
    EXPECT_EQ(workerpool::LiveThreads(), 0u);
}

// The process's signals (a JVM's among them) go to the threads that expect them, never to the pool's.
TEST(WorkerPool, PoolThreadsBlockEverySignal) {
    ThreadsFor scope(2);
    const pthread_t caller = pthread_self();
    std::atomic<bool> joined{false};
    sigset_t seen;
    sigemptyset(&seen);
    workerpool::Run(2, [&] {
        if (pthread_equal(pthread_self(), caller)) {
            // The offer stays open until a pool thread has taken it.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!joined.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
            return;
        }
        pthread_sigmask(SIG_BLOCK, nullptr, &seen);
        joined = true;
    });
    ASSERT_TRUE(joined.load()) << "no pool thread took the work";
    for (int signal : {SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGSEGV, SIGPIPE, SIGTERM, SIGCHLD, SIGPROF}) {
        EXPECT_EQ(sigismember(&seen, signal), 1) << "signal " << signal;
    }
}

}  // namespace
