// What a forked child inherits from the module: every lock as the parent's
// threads left it, and only the thread that called fork(). A lock that
// another thread held at that moment would stay held for ever in the child.
//
// Objects whose locks outlive a call (a model's lock, its scorer cache)
// attach a ForkHook: in the child, before fork() returns, the hook resets
// what the vanished threads may have held. The synchronisation of a call
// that is running on the forking thread itself (a fork from a signal
// handler or a corpus generator in the middle of a call) is reset through a
// CallForkHook, and that call then fails in the child (see ForkedError):
// the pool threads it had handed work to do not exist there.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace quillrank {

// A call that was spread over pool threads when the process forked, now
// going on in the child, where those threads and their work are gone
// (RuntimeError); also any use of a model that another thread was changing
// at the fork.
struct ForkedError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs in the child with no other thread alive; must not take a lock that
// another thread might have held at the fork, and must not throw.
using ForkReset = void (*)(void* owner) noexcept;

// A process-wide registration, for objects that outlive calls. Attach once
// the owner is fully built (a fork may come at any moment after), and
// detach before it starts to come apart.
class ForkHook {
public:
    ForkHook() = default;
    ~ForkHook() { detach(); }
    ForkHook(const ForkHook&) = delete;
    ForkHook& operator=(const ForkHook&) = delete;

    void attach(ForkReset reset, void* owner);
    void detach() noexcept;

private:
    friend struct ForkHooks;
    ForkReset reset_ = nullptr;
    void* owner_ = nullptr;
    ForkHook* prev_ = nullptr;
    ForkHook* next_ = nullptr;
    bool attached_ = false;
};

// A registration on the calling thread only, for the lifetime of one call's
// use of the pool: reset in the child only if this thread is the one that
// forked.
class CallForkHook {
public:
    CallForkHook(ForkReset reset, void* owner);
    ~CallForkHook();
    CallForkHook(const CallForkHook&) = delete;
    CallForkHook& operator=(const CallForkHook&) = delete;

private:
    friend struct ForkHooks;
    ForkReset reset_;
    void* owner_;
    CallForkHook* below_;  // the registration this thread made before
};

// Counts the forks this process descends from; a child sees it one higher
// than its parent did.
uint64_t fork_generation();

}  // namespace quillrank
