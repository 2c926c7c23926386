#pragma once
// The library's worker threads: one pool for the whole process, so however many parses run at
// once, at most Threads() - 1 threads are started in all (the caller of each parse works too).
// Work is offered, never handed over: the caller runs it itself and pool threads that are free
// join in, so a thread that cannot be started, or a pool busy with other parses, costs speed only.
#include <functional>
#include <memory>

namespace vexo {
namespace workerpool {

// The most threads that work on one index at once, the caller's among them, and one more than the
// most threads the pool starts. The default is the CPUs the process may use, up to 8: more gain
// little, as an index's stores then wait on memory.
constexpr unsigned kMostDefaultThreads = 8;
unsigned DefaultThreads();
// 0 or 1: every job on the caller's thread (the pool starts none, and ends those it has once they
// are idle); SetThreads(DefaultThreads()) goes back to the default.
void SetThreads(unsigned threads);
unsigned Threads();

// Runs work() on the caller's thread and on up to `workers` - 1 (and Threads() - 1) pool threads
// at once, and returns once every run of it has returned, with how many ran it. work() takes its
// jobs from state it shares with the others until none is left, so it ends however many run it,
// and a pool thread that comes late finds nothing to do.
unsigned Run(unsigned workers, const std::function<void()>& work);

// What the pool holds: its threads now, and the most it ever held at once.
unsigned LiveThreads();
unsigned PeakThreads();

// Ends the pool's idle threads and waits for them; the next Run starts threads again. Before the
// library is unloaded, so that no thread runs its code afterwards.
void StopIdleThreads();

// A thread of its own for work that waits on input rather than computes (a pull source's reads
// ahead): apart from the pool, so it never holds a slot an index's work needs, yet bounded by the
// same setting: at most Threads() - 1 of them run in all, however many sources read ahead, and none
// at 0 or 1. Started as the pool's threads are (every signal blocked, a small stack). Start runs
// nothing and returns false when the bound is reached or the thread cannot start: the work is then
// left to the caller's thread. A thread counts against the bound until it is joined.
class WaitingThread {
  public:
    WaitingThread();
    ~WaitingThread();  // joins
    WaitingThread(WaitingThread&&) noexcept;
    WaitingThread& operator=(WaitingThread&&) noexcept;

    bool Start(std::function<void()> work);
    void Join();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The waiting threads now, and the most ever at once.
unsigned LiveWaitingThreads();
unsigned PeakWaitingThreads();

// For tests: every thread start fails as it does under a process or cgroup limit.
void FailThreadStarts(bool fail);

}  // namespace workerpool
}  // namespace vexo
