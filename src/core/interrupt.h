// Long native loops poll for interrupts (Ctrl-C) through a hook that the
// binding layer installs; without one, polling does nothing.
#pragma once

namespace quillrank {

// The hook returns normally to go on, or throws to abandon the work; the
// exception passes through the core unchanged, and every step it unwinds
// leaves its object as it was.
using InterruptHook = void (*)();

void set_interrupt_hook(InterruptHook hook);
void poll_interrupt();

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
