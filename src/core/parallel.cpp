#include "core/parallel.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <thread_pool/thread_pool.hpp>

#include "core/interrupt.h"

namespace quillrank {

namespace {

using Pool = thread_pool::ThreadPool;

std::mutex config_mutex;
size_t threads_setting = 0;  // 0 until first asked for
std::shared_ptr<Pool> pool;  // threads_setting - 1 threads, made on first use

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
    new std::shared_ptr<Pool>(std::move(pool));  // deliberately never freed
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

std::shared_ptr<Pool> pool_for_call(size_t& threads) {
    std::lock_guard<std::mutex> lock(config_mutex);
    settle_default();
    threads = threads_setting;
    if (threads > 1 && !pool) pool = std::make_shared<Pool>(threads - 1);
    return pool;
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
    std::exception_ptr error;

    void run(size_t worker) {
        try {
            while (!stop.load(std::memory_order_relaxed)) {
                const size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= n) return;
                if (worker == 0) poll_interrupt();
                (*body)(worker, i);
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!error) error = std::current_exception();
            stop.store(true, std::memory_order_relaxed);
        }
    }
};

}  // namespace

size_t num_threads() {
    std::lock_guard<std::mutex> lock(config_mutex);
    settle_default();
    return threads_setting;
}

void set_num_threads(size_t n) {
    if (n == 0) throw std::invalid_argument("the thread count must be at least 1");
    std::shared_ptr<Pool> old;
    {
        std::lock_guard<std::mutex> lock(config_mutex);
        settle_default();
        if (n == threads_setting) return;
        threads_setting = n;
        old.swap(pool);
    }
    // Joins the old threads here, unless a running call still holds them.
}

size_t workers_for(size_t n_items) { return std::min(num_threads(), std::max<size_t>(n_items, 1)); }

void parallel_for(size_t n_items, const std::function<void(size_t, size_t)>& body, size_t max_workers) {
    if (n_items == 0) return;
    size_t threads = 1;
    std::shared_ptr<Pool> workers = pool_for_call(threads);
    threads = std::min({threads, n_items, max_workers});
    if (threads <= 1 || !workers) {
        for (size_t i = 0; i < n_items; ++i) {
            poll_interrupt();
            body(0, i);
        }
        return;
    }
    auto loop = std::make_shared<Loop>();
    loop->body = &body;
    loop->n = n_items;
    try {
        for (size_t w = 1; w < threads; ++w) {
            workers->Submit([loop, w] {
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
        loop->stop.store(true);
        std::lock_guard<std::mutex> lock(loop->mutex);
        if (!loop->error) loop->error = std::current_exception();
    }
    loop->run(0);
    std::unique_lock<std::mutex> lock(loop->mutex);
    loop->closed = true;
    loop->idle.wait(lock, [&] { return loop->active == 0; });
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
    std::exception_ptr error;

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
            if (!error) error = std::current_exception();
            stop = true;
            items.clear();
        }
    }

    void help() {
        std::unique_lock<std::mutex> lock(mutex);
        if (stop || (closed && items.empty())) return;
        ++active;
        std::function<void()> item;
        while (next(lock, item, true)) run_one(item, lock);
        if (--active == 0) changed.notify_all();
    }
};

TaskQueue::TaskQueue() {
    size_t threads = 1;
    std::shared_ptr<Pool> workers = pool_for_call(threads);
    if (threads <= 1 || !workers) return;
    state_ = std::make_shared<State>();
    for (size_t w = 1; w < threads; ++w) {
        auto state = state_;
        workers->Submit([state] { state->help(); });
    }
}

TaskQueue::~TaskQueue() {
    if (!state_) return;
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->stop = true;
    state_->closed = true;
    state_->items.clear();
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return state_->active == 0; });
}

void TaskQueue::push(std::function<void()> item) {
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
    if (!state_) return;
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    std::function<void()> item;
    while (s.items.size() > keep && s.next(lock, item, false)) s.run_one(item, lock);
}

void TaskQueue::finish() {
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
            if (!s.error) s.error = std::current_exception();
            s.stop = true;
            s.items.clear();
            break;
        }
        lock.lock();
        if (s.next(lock, item, false)) s.run_one(item, lock);
    }
    s.changed.wait(lock, [&] { return s.active == 0; });
    std::exception_ptr error = std::move(s.error);
    s.stop = true;
    lock.unlock();
    if (error) std::rethrow_exception(error);
}

}  // namespace quillrank
