// The process-wide pool of native threads that batches and builds are split
// over, and the one loop that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace quillrank {

class CallForkHook;
class WorkerThreads;

// The pool's lifecycle (start, use, retirement, fork) is described at
// WorkerThreads in parallel.cpp; the locks' at ModelLock (model_lock.h) and
// in fork.h.

// Threads a call may use, the calling thread included. The default is the
// number of cores this process may run on (its affinity mask); 1 means no
// pool at all.
size_t num_threads();
// Throws std::invalid_argument for 0 or more than kMostThreads, and
// std::runtime_error, with the setting unchanged, when the threads cannot all
// be started. Calls already running keep the pool they started with.
void set_num_threads(size_t n);
// Beyond any machine's cores: a larger count is a mistake, which would
// otherwise start threads until the system refused.
constexpr size_t kMostThreads = 4096;

// Threads a loop of n items would use: never more than there are items.
size_t workers_for(size_t n_items);

// Runs body(worker, i) once for every i in [0, n_items), spread over at
// most max_workers threads (and never more than workers_for(n_items));
// `worker`, always below max_workers, tells a thread's scratch space apart.
// A caller with per-thread scratch sizes it first and passes that size, so
// a thread count changed in between cannot hand out a worker past it. The
// calling thread is worker 0. Every thread polls between items, and a body
// that polls (poll_interrupt) inside a long item stops there too: the first
// exception thrown anywhere (an interrupt on the calling thread included,
// also while it waits for the others) gives up the loop, and is rethrown
// here once every thread has left it. Which thread runs an item is not fixed, so a body must not
// depend on it for its result.
void parallel_for(size_t n_items, const std::function<void(size_t worker, size_t i)>& body,
                  size_t max_workers = SIZE_MAX);

// Items handed over one at a time while the caller goes on producing more
// (a pipeline): pool threads run them as they arrive, in no fixed order,
// and the caller joins in at finish(). With one thread, push() runs the item
// at once. Made, fed and finished on one thread. After a fork on that
// thread, in the child, every method throws ForkedError (fork.h).
class TaskQueue {
public:
    TaskQueue();
    // Items not started are dropped; running ones are waited for.
    ~TaskQueue();
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    void push(std::function<void()> item);
    // Runs waiting items on the calling thread while more than `keep` wait:
    // a producer that outpaces the pool helps it, instead of piling items
    // up. A failure is kept for finish(), as on the pool.
    void work_off(size_t keep);
    // Runs what is left on this thread too (polling for interrupts between
    // items) and waits for the rest; rethrows the first failure.
    void finish();

    struct State;

private:
    void check_usable() const;

    std::shared_ptr<WorkerThreads> pool_;  // held until the queue is gone
    std::shared_ptr<State> state_;
    std::unique_ptr<CallForkHook> fork_hook_;
};

}  // namespace quillrank
