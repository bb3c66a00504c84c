// The reader/writer lock of one model object.
//
// Lock rules (the binding layer follows them for every call):
//  1. A call converts its arguments while it holds the interpreter lock,
//     then releases the interpreter lock, and only then takes the model's
//     lock: nobody ever waits for a model lock while holding the
//     interpreter lock. (A build's corpus lets the interpreter lock go
//     while each converted piece is counted; no model lock is held yet,
//     and the documents are read afresh after it.)
//  2. Readers (queries, attribute reads, saves of either format, pickling)
//     share the model lock; writers (builds, re-weighting, loads, attribute
//     assignment) hold it alone. Every writer starts a new version of the model.
//  3. A call releases the model lock before it takes the interpreter lock
//     back to build its result, from native values that it owns. Two
//     exceptions take the interpreter lock briefly while the model lock is
//     held: an interrupt poll on the main thread, to run signal handlers;
//     and pickling, to create the bytes object its state is written into
//     (no interpreter code runs for that). Rule 1 keeps both from waiting
//     for ever.
//  4. Interpreter code that runs in the middle of a call (a signal handler
//     from such a poll, and whatever it triggers) may read the model the
//     call holds, without locking it again, but gets BusyError if it tries
//     to change it or to read a model the call is changing: waiting would
//     never end. Where the call holds no lock (a build on its new object,
//     the conversion between two batches of rows) such code runs like any
//     other caller: a build it makes is replaced by the interrupted build
//     when that one completes, and a batch of rows notices the new version.
//  5. Work split over the thread pool runs under the lock its calling
//     thread holds; pool threads never take model locks themselves.
//  6. Fork: a forked child has only the thread that forked. Every model's
//     lock is reset there (a ForkHook, fork.h), so the child can read and
//     change models that other threads were reading at the fork. A model
//     that another thread was changing at that moment is half changed in
//     the child: it refuses every call (ForkedError) until a build puts a
//     whole new model in place (Write::replaces_everything).
// A result built across several lock holds (the rows of get_scores) checks
// that the version did not change in between. So does a query that found
// terms without an idf entry, which it enters (idf 0.0) as a writer after
// its read hold: by the ids it found when its writer's hold is the next
// version, else by looking the terms up again (Base::record_missing_idf). Readers write two things into
// a model, each published once through an atomic pointer, so that readers
// that race find the same: the pruning bounds of a row loaded from a file,
// found on its first query (RunBounds); and a shard's index of its absent
// rows by key (Base::absent_row), which every writer drops as it starts
// (on_write), with no reader in.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "core/threads/fork.h"

namespace quillrank {

// A writer call from interpreter code running in the middle of a call on
// the same model (RuntimeError).
struct BusyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class ModelLock {
public:
    ModelLock();
    ~ModelLock();
    ModelLock(const ModelLock&) = delete;
    ModelLock& operator=(const ModelLock&) = delete;

    // Shared hold for a reader (a no-op if this thread already holds it).
    class Read {
    public:
        explicit Read(const ModelLock& lock);
        ~Read();
        Read(const Read&) = delete;
        Read& operator=(const Read&) = delete;

    private:
        const ModelLock* lock_;  // null when this thread held it already
    };

    // Exclusive hold for a writer; starts a new version.
    class Write {
    public:
        explicit Write(const ModelLock& lock) : Write(lock, false) {}
        ~Write();
        Write(const Write&) = delete;
        Write& operator=(const Write&) = delete;

        // For a writer that puts a whole new model in place, which a model
        // left half changed by a fork may take: call replaced() once it is in.
        static Write replacing_everything(const ModelLock& lock) { return Write(lock, true); }
        void replaced() { lock_.torn_ = false; }

    private:
        Write(const ModelLock& lock, bool whole);
        const ModelLock& lock_;
    };

    // Read only under a hold.
    uint64_t version() const { return version_; }

    // hook(owner) runs in every writer's hold as it starts, with no reader
    // in: for what readers derive from the model and keep (dropped there).
    using WriteHook = void (*)(void* owner) noexcept;
    void on_write(WriteHook hook, void* owner) {
        write_hook_ = hook;
        write_owner_ = owner;
    }

private:
    // Writers go first: a steady stream of readers must not keep a rebuild
    // waiting for ever. No thread takes a read hold twice (see Read), so the
    // preference cannot deadlock a thread against itself.
    mutable pthread_rwlock_t rwlock_;
    mutable uint64_t version_ = 0;
    // A writer holds the lock (what a fork must know of it).
    mutable std::atomic<bool> writing_{false};
    // In a forked child: another thread was changing the model at the fork.
    mutable bool torn_ = false;
    ForkHook fork_hook_;
    WriteHook write_hook_ = nullptr;
    void* write_owner_ = nullptr;

    void init();
    static void reset_in_child(void* self) noexcept;
};

}  // namespace quillrank
