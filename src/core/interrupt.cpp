/*
 * Keeps the installed hooks in process-wide atomics and the deferral depth per thread, so one
 * thread's DeferInterrupts scope does not silence polls on another.
 */
#include "core/interrupt.h"

#include <atomic>

namespace quillrank {

namespace {
std::atomic<InterruptHook> interrupt_hook{nullptr};
std::atomic<ReleaseHook> release_hook{nullptr};
std::atomic<ReacquireHook> reacquire_hook{nullptr};
// A count, so nested scopes keep polls off until the outermost ends.
thread_local int deferred = 0;
}  // namespace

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
    // A null state, from no hook or one that returned null, skips the reacquire.
    if (state_) reacquire_hook.load(std::memory_order_relaxed)(state_);
}

DeferInterrupts::DeferInterrupts() { ++deferred; }
DeferInterrupts::~DeferInterrupts() { --deferred; }

void poll_interrupt() {
    if (deferred) return;
    if (InterruptHook hook = interrupt_hook.load(std::memory_order_relaxed)) hook();
}

}  // namespace quillrank
