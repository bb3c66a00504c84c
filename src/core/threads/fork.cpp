#include "core/threads/fork.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>

namespace quillrank {

struct ForkHooks {
    // Held only for a few pointer updates, never around a call out; the
    // forking thread takes it before fork() so that the list is whole then.
    std::mutex mutex;
    ForkHook* first = nullptr;
    std::atomic<uint64_t> generation{0};

    static ForkHooks& get() {
        // Never destroyed: a hook may detach during static destruction.
        static ForkHooks* hooks = new ForkHooks();
        return *hooks;
    }

    static void before() { get().mutex.lock(); }
    static void in_parent() { get().mutex.unlock(); }
    static void in_child();
};

namespace {

thread_local CallForkHook* calls = nullptr;

void install_handlers() {
    static const bool installed = [] {
        pthread_atfork(ForkHooks::before, ForkHooks::in_parent, ForkHooks::in_child);
        return true;
    }();
    (void)installed;
}

}  // namespace

void ForkHooks::in_child() {
    ForkHooks& hooks = get();
    hooks.generation.fetch_add(1);
    for (ForkHook* h = hooks.first; h; h = h->next_) h->reset_(h->owner_);
    for (CallForkHook* c = calls; c; c = c->below_) c->reset_(c->owner_);
    hooks.mutex.unlock();  // taken by this thread in before()
}

void ForkHook::attach(ForkReset reset, void* owner) {
    install_handlers();
    ForkHooks& hooks = ForkHooks::get();
    std::lock_guard<std::mutex> lock(hooks.mutex);
    reset_ = reset;
    owner_ = owner;
    prev_ = nullptr;
    next_ = hooks.first;
    if (next_) next_->prev_ = this;
    hooks.first = this;
    attached_ = true;
}

void ForkHook::detach() noexcept {
    if (!attached_) return;
    ForkHooks& hooks = ForkHooks::get();
    std::lock_guard<std::mutex> lock(hooks.mutex);
    if (prev_) prev_->next_ = next_;
    else hooks.first = next_;
    if (next_) next_->prev_ = prev_;
    attached_ = false;
}

CallForkHook::CallForkHook(ForkReset reset, void* owner) : reset_(reset), owner_(owner), below_(calls) {
    install_handlers();
    calls = this;
}

CallForkHook::~CallForkHook() {
    // Usually the newest registration; unlinked wherever it is.
    for (CallForkHook** at = &calls; *at; at = &(*at)->below_) {
        if (*at == this) {
            *at = below_;
            return;
        }
    }
}

uint64_t fork_generation() { return ForkHooks::get().generation.load(); }

}  // namespace quillrank
