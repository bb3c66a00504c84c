#include "core/threads/parallel.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/threads/fork.h"
#include "core/threads/interrupt.h"

namespace quillrank {

// A fixed set of threads serving one queue in order.
//
// Lifecycle:
//  - start: the constructor starts up to n threads and keeps the ones that
//    started (size() tells); it never throws once a thread runs.
//  - use: every call holds a shared_ptr to the pool it hands work to until
//    that work is over, so a pool is never retired under a call, whatever
//    set_num_threads does meanwhile.
//  - retire: the last shared_ptr goes when no call uses the pool any more;
//    its threads are idle then, or about to leave work already given up,
//    so the join in the destructor waits for nothing a caller feeds. Tasks
//    never hold the pool themselves: no thread joins itself.
//  - fork: the child has none of these threads. Its copy of the pool takes
//    no more work (see after_fork_in_child) and is never retired (start()).
class WorkerThreads {
    explicit WorkerThreads(size_t n) : generation_(fork_generation()) {
        threads_.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            try {
                threads_.emplace_back([this] { serve(); });
            } catch (...) {
                break;  // out of threads or memory: keep those that started
            }
        }
    }

public:
    ~WorkerThreads() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
            dropped.swap(tasks_);
        }
        ready_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    // Makes a pool, and retires it when the last call lets go. In a forked
    // child the pool is left behind instead, untouched: its threads do not
    // exist there (a join would wait for ever), and its mutex and condition
    // variable may be held or waited on by them.
    static std::shared_ptr<WorkerThreads> start(size_t n) {
        return std::shared_ptr<WorkerThreads>(new WorkerThreads(n), [](WorkerThreads* pool) {
            if (fork_generation() == pool->generation_) delete pool;
        });
    }

    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    size_t size() const { return threads_.size(); }

    // A task must not throw (each catches and keeps its own failures).
    void submit(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        ready_.notify_one();
    }

private:
    void serve() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [&] { return done_ || !tasks_.empty(); });
                if (done_) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool done_ = false;
    const uint64_t generation_;
    std::vector<std::thread> threads_;  // last: the threads use the members above
};

namespace {

// How often a caller waiting for pool threads looks for an interrupt.
constexpr auto kWaitPoll = std::chrono::milliseconds(5);

const char* const kForkedCall =
    "the process forked while this call was spread over several threads; the threads and "
    "their work do not exist in the child, so the call cannot finish here";

std::mutex config_mutex;
size_t threads_setting = 0;     // 0 until first asked for
std::shared_ptr<WorkerThreads> pool;  // up to threads_setting - 1 threads, made on first use

size_t affinity_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<size_t>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

// A forked child has only the thread that forked: the pool's threads are
// gone, so the child starts a pool of its own when it needs one. The old
// object is left alone (its threads cannot be joined, its locks may be held).
void before_fork() { config_mutex.lock(); }
void after_fork_in_parent() { config_mutex.unlock(); }
void after_fork_in_child() {
    new std::shared_ptr<WorkerThreads>(std::move(pool));  // deliberately never freed
    config_mutex.unlock();
}

// Must be called with config_mutex held.
void settle_default() {
    static bool fork_handlers = false;
    if (!fork_handlers) {
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        fork_handlers = true;
    }
    if (threads_setting == 0) threads_setting = affinity_cores();
}

// The pool a call hands its work to, and the threads it may use, itself
// included: fewer than the setting when the pool could not start them all
// (a pool made here, on first use or in a forked child, keeps what started).
std::shared_ptr<WorkerThreads> pool_for_call(size_t& threads) {
    std::lock_guard<std::mutex> lock(config_mutex);
    settle_default();
    threads = threads_setting;
    if (threads > 1 && !pool) pool = WorkerThreads::start(threads - 1);
    threads = pool ? std::min(threads, pool->size() + 1) : 1;
    return threads > 1 ? pool : nullptr;
}

// Waits on `cv` until done(), looking for an interrupt every few
// milliseconds meanwhile (with `lock` let go): a caller waiting for pool
// threads still answers Ctrl-C. An interrupt goes to on_interrupt, and the
// wait goes on, for threads that stop at their next poll.
template <class Done, class OnInterrupt>
void wait_polling(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Done done, OnInterrupt on_interrupt) {
    while (!cv.wait_for(lock, kWaitPoll, done)) {
        lock.unlock();
        try {
            poll_interrupt();
        } catch (...) {
            lock.lock();
            on_interrupt(std::current_exception());
            continue;
        }
        lock.lock();
    }
}

// What the threads of one loop share. Helpers hold it by shared_ptr: one
// that starts only after the loop has ended (its pool threads were busy
// with other calls) finds it closed and leaves without touching the body.
struct Loop {
    const std::function<void(size_t, size_t)>* body = nullptr;
    size_t n = 0;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable idle;
    size_t active = 0;
    bool closed = false;
    bool forked = false;
    std::exception_ptr error;

    // Keeps the first failure and stops every thread of the loop. With
    // `mutex` held.
    void fail(std::exception_ptr e) {
        if (!error) error = std::move(e);
        stop.store(true);
    }

    void run(size_t worker) {
        CancelScope cancel(stop);
        try {
            while (!stop.load(std::memory_order_relaxed)) {
                const size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= n) return;
                poll_interrupt();
                (*body)(worker, i);
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            fail(std::current_exception());
        }
    }

    // In a forked child, on the calling thread: the helpers are gone (and
    // may have held the mutex), and so are the items they had taken.
    static void reset_in_child(void* self) noexcept {
        Loop& loop = *static_cast<Loop*>(self);
        new (&loop.mutex) std::mutex();
        new (&loop.idle) std::condition_variable();
        new (&loop.error) std::exception_ptr();  // a failure being kept is left behind
        loop.active = 0;
        loop.forked = true;
        loop.stop.store(true);
    }
};

}  // namespace

size_t num_threads() {
    std::lock_guard<std::mutex> lock(config_mutex);
    settle_default();
    return threads_setting;
}

void set_num_threads(size_t n) {
    if (n == 0 || n > kMostThreads) {
        throw std::invalid_argument("the thread count must be from 1 to " + std::to_string(kMostThreads) + ", got " +
                                    std::to_string(n));
    }
    {
        std::lock_guard<std::mutex> lock(config_mutex);
        settle_default();
        if (n == threads_setting) return;
    }
    // The new threads start before anything changes: a count the process
    // cannot start is refused and leaves the pool as it was.
    std::shared_ptr<WorkerThreads> fresh;
    if (n > 1) {
        fresh = WorkerThreads::start(n - 1);
        if (fresh->size() < n - 1) {
            const size_t started = fresh->size();
            fresh.reset();  // joins the ones that started
            throw std::runtime_error("cannot start " + std::to_string(n - 1) + " threads (the system allowed " +
                                     std::to_string(started) + "); the thread count stays as it was");
        }
    }
    std::shared_ptr<WorkerThreads> old;
    {
        std::lock_guard<std::mutex> lock(config_mutex);
        threads_setting = n;
        old = std::move(pool);
        pool = std::move(fresh);
    }
    // The old pool is retired here, unless a running call still holds it:
    // then when that call lets go.
}

size_t workers_for(size_t n_items) { return std::min(num_threads(), std::max<size_t>(n_items, 1)); }

void parallel_for(size_t n_items, const std::function<void(size_t, size_t)>& body, size_t max_workers) {
    if (n_items == 0) return;
    size_t threads = 1;
    std::shared_ptr<WorkerThreads> workers = pool_for_call(threads);
    threads = std::min({threads, n_items, max_workers});
    if (threads <= 1) {
        for (size_t i = 0; i < n_items; ++i) {
            poll_interrupt();
            body(0, i);
        }
        return;
    }
    auto loop = std::make_shared<Loop>();
    loop->body = &body;
    loop->n = n_items;
    CallForkHook fork_hook(Loop::reset_in_child, loop.get());
    try {
        for (size_t w = 1; w < threads; ++w) {
            workers->submit([loop, w] {
                {
                    std::lock_guard<std::mutex> lock(loop->mutex);
                    if (loop->closed) return;
                    ++loop->active;
                }
                loop->run(w);
                std::lock_guard<std::mutex> lock(loop->mutex);
                if (--loop->active == 0) loop->idle.notify_all();
            });
        }
    } catch (...) {
        // Could not hand out every helper: the ones handed out stop early.
        std::lock_guard<std::mutex> lock(loop->mutex);
        loop->fail(std::current_exception());
    }
    loop->run(0);
    std::unique_lock<std::mutex> lock(loop->mutex);
    loop->closed = true;
    wait_polling(
        lock, loop->idle, [&] { return loop->active == 0; }, [&](std::exception_ptr e) { loop->fail(std::move(e)); });
    if (loop->forked) throw ForkedError(kForkedCall);
    // Taken out of the loop, which a helper that has yet to start still
    // holds: the exception (an interpreter one, from an interrupt) must end
    // its life on this thread.
    std::exception_ptr error = std::move(loop->error);
    lock.unlock();
    if (error) std::rethrow_exception(error);
}

struct TaskQueue::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> items;
    size_t active = 0;    // helpers inside run()
    bool closed = false;  // no more items will come
    bool stop = false;    // a failure or the end: drop what is queued
    bool forked = false;  // see reset_in_child
    std::atomic<bool> cancelled{false};  // stop, for polls inside items
    std::exception_ptr error;

    void halt() {
        stop = true;
        cancelled.store(true);
        items.clear();
    }

    void fail(std::exception_ptr e) {
        if (!error) error = std::move(e);
        halt();
    }

    // Takes the next item, waiting for one unless the queue is closed.
    bool next(std::unique_lock<std::mutex>& lock, std::function<void()>& item, bool wait) {
        if (wait) changed.wait(lock, [&] { return stop || closed || !items.empty(); });
        if (stop || items.empty()) return false;
        item = std::move(items.front());
        items.pop_front();
        return true;
    }

    void run_one(std::function<void()>& item, std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        try {
            item();
            item = nullptr;
            lock.lock();
        } catch (...) {
            item = nullptr;
            lock.lock();
            fail(std::current_exception());
        }
    }

    void help() {
        CancelScope cancel(cancelled);
        std::unique_lock<std::mutex> lock(mutex);
        if (stop || (closed && items.empty())) return;
        ++active;
        std::function<void()> item;
        while (next(lock, item, true)) run_one(item, lock);
        if (--active == 0) changed.notify_all();
    }

    // As Loop::reset_in_child.
    static void reset_in_child(void* self) noexcept {
        State& s = *static_cast<State*>(self);
        new (&s.mutex) std::mutex();
        new (&s.changed) std::condition_variable();
        // What a vanished helper may have been changing is left behind.
        new (&s.items) std::deque<std::function<void()>>();
        new (&s.error) std::exception_ptr();
        s.active = 0;
        s.forked = true;
        s.stop = true;
        s.cancelled.store(true);
    }
};

TaskQueue::TaskQueue() {
    size_t threads = 1;
    pool_ = pool_for_call(threads);
    if (threads <= 1) return;
    state_ = std::make_shared<State>();
    fork_hook_ = std::make_unique<CallForkHook>(State::reset_in_child, state_.get());
    for (size_t w = 1; w < threads; ++w) {
        auto state = state_;
        pool_->submit([state] { state->help(); });
    }
}

TaskQueue::~TaskQueue() {
    if (!state_) return;
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->closed = true;
    state_->halt();
    state_->changed.notify_all();
    // Helpers stop at their next poll.
    state_->changed.wait(lock, [&] { return state_->active == 0; });
}

void TaskQueue::check_usable() const {
    // Read without the mutex: only a forked child, on this very thread, sets it.
    if (state_ && state_->forked) throw ForkedError(kForkedCall);
}

void TaskQueue::push(std::function<void()> item) {
    check_usable();
    if (!state_) {
        item();
        return;
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stop) return;  // finish() reports the failure
    state_->items.push_back(std::move(item));
    state_->changed.notify_one();
}

void TaskQueue::work_off(size_t keep) {
    check_usable();
    if (!state_) return;
    State& s = *state_;
    CancelScope cancel(s.cancelled);
    std::unique_lock<std::mutex> lock(s.mutex);
    std::function<void()> item;
    while (s.items.size() > keep && s.next(lock, item, false)) s.run_one(item, lock);
}

void TaskQueue::finish() {
    check_usable();
    if (!state_) return;
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.closed = true;
    s.changed.notify_all();
    std::function<void()> item;
    while (!s.stop && !s.items.empty()) {
        lock.unlock();
        try {
            poll_interrupt();
        } catch (...) {
            lock.lock();
            s.fail(std::current_exception());
            break;
        }
        lock.lock();
        if (s.next(lock, item, false)) {
            CancelScope cancel(s.cancelled);
            s.run_one(item, lock);
        }
    }
    wait_polling(
        lock, s.changed, [&] { return s.active == 0; }, [&](std::exception_ptr e) { s.fail(std::move(e)); });
    check_usable();
    std::exception_ptr error = std::move(s.error);
    s.halt();
    lock.unlock();
    if (error) std::rethrow_exception(error);
}

}  // namespace quillrank
