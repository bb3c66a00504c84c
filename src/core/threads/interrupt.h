// Long native loops poll for interrupts (Ctrl-C) through a hook that the
// binding layer installs; without one, polling does nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace quillrank {

// The hook returns normally to go on, or throws to abandon the work; the
// exception passes through the core unchanged, and every step it unwinds
// leaves its object as it was.
using InterruptHook = void (*)();

void set_interrupt_hook(InterruptHook hook);
// Runs the hook (only the main thread ever finds an interrupt there), and
// throws Cancelled on a thread whose CancelScope's flag is set.
void poll_interrupt();

// Thrown by poll_interrupt() on a thread working for a call that has been
// given up (another thread of it failed or was interrupted). The call
// reports the failure that gave it up, never this.
struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("work given up: another thread of the call failed") {}
};

// While it lives, polls on this thread throw Cancelled once `stop` is set:
// every thread of a call spread over the pool stops within one poll of the
// call being given up, not only between items.
class CancelScope {
public:
    explicit CancelScope(const std::atomic<bool>& stop);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    const std::atomic<bool>* outer_;
};

// Polls once every `kUnits` units of work, for loops whose steps differ
// widely in cost (a window of a query of 10 tokens or of 10,000): a unit is
// about one addition or comparison, so polls come about every millisecond
// however the work is shaped.
class PollBudget {
public:
    static constexpr uint64_t kUnits = uint64_t{1} << 20;

    void spend(uint64_t units) {
        left_ -= static_cast<int64_t>(units < kUnits ? units : kUnits);
        if (left_ <= 0) {
            left_ = static_cast<int64_t>(kUnits);
            poll_interrupt();
        }
    }

private:
    int64_t left_ = static_cast<int64_t>(kUnits);
};

// Polls inside this scope do nothing: for work that changes a model in
// place, which an interrupt would leave half done. The interrupt is then
// noticed after the call.
class DeferInterrupts {
public:
    DeferInterrupts();
    ~DeferInterrupts();
    DeferInterrupts(const DeferInterrupts&) = delete;
    DeferInterrupts& operator=(const DeferInterrupts&) = delete;
};

// A system call that may wait on something outside the process (a FIFO's
// other end) runs inside a Blocking scope, whose hooks (set by the binding
// layer) let other threads run meanwhile. Only code that touches nothing
// but its own locals may block this way.
using ReleaseHook = void* (*)();
using ReacquireHook = void (*)(void*);
void set_blocking_hooks(ReleaseHook release, ReacquireHook reacquire);

class Blocking {
public:
    Blocking();
    ~Blocking();
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

private:
    void* state_;
};

}  // namespace quillrank
