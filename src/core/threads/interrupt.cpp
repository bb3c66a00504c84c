#include "core/threads/interrupt.h"

#include <atomic>

namespace quillrank {

namespace {
std::atomic<InterruptHook> interrupt_hook{nullptr};
std::atomic<ReleaseHook> release_hook{nullptr};
std::atomic<ReacquireHook> reacquire_hook{nullptr};
thread_local int deferred = 0;
thread_local const std::atomic<bool>* cancel = nullptr;

void check_cancel() {
    if (cancel && cancel->load(std::memory_order_relaxed)) throw Cancelled();
}
}  // namespace

CancelScope::CancelScope(const std::atomic<bool>& stop) : outer_(cancel) { cancel = &stop; }
CancelScope::~CancelScope() { cancel = outer_; }

void set_interrupt_hook(InterruptHook hook) { interrupt_hook.store(hook); }

void set_blocking_hooks(ReleaseHook release, ReacquireHook reacquire) {
    reacquire_hook.store(reacquire);
    release_hook.store(release);
}

Blocking::Blocking() {
    const ReleaseHook release = release_hook.load(std::memory_order_relaxed);
    state_ = release ? release() : nullptr;
}

Blocking::~Blocking() {
    if (state_) reacquire_hook.load(std::memory_order_relaxed)(state_);
}

DeferInterrupts::DeferInterrupts() { ++deferred; }
DeferInterrupts::~DeferInterrupts() { --deferred; }

void poll_interrupt() {
    if (deferred) return;
    check_cancel();
    if (InterruptHook hook = interrupt_hook.load(std::memory_order_relaxed)) hook();
    // The hook may have run a signal handler that forked: in the child,
    // the call this thread works for has been given up meanwhile.
    check_cancel();
}

}  // namespace quillrank
