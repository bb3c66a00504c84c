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

}  // namespace quillrank
