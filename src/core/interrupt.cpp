#include "core/interrupt.h"

#include <atomic>

namespace quillrank {

namespace {
std::atomic<InterruptHook> interrupt_hook{nullptr};
}

void set_interrupt_hook(InterruptHook hook) { interrupt_hook.store(hook); }

void poll_interrupt() {
    if (InterruptHook hook = interrupt_hook.load(std::memory_order_relaxed)) hook();
}

}  // namespace quillrank
