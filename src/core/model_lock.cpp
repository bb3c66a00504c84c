/*
 * Wraps a pthread read-write lock with a per-thread list of the locks held, so that code
 * re-entering a model on the same thread gets a nested read or a BusyError instead of waiting on
 * itself. A guard that takes the lock is listed before locking and removed after unlocking.
 */
#include "core/model_lock.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

namespace quillrank {

namespace {

// The model locks this thread holds, and whether alone.
thread_local std::vector<std::pair<const ModelLock*, bool>> held;

const std::pair<const ModelLock*, bool>* holding(const ModelLock* lock) {
    for (const auto& h : held) {
        if (h.first == lock) return &h;
    }
    return nullptr;
}

void forget(const ModelLock* lock) {
    auto it = std::find_if(held.rbegin(), held.rend(), [&](const auto& h) { return h.first == lock; });
    // A reverse iterator's base() lies one element further on, so it is advanced first to erase
    // the element found.
    held.erase(std::next(it).base());
}

void check(int rc) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "model lock");
}

}  // namespace

ModelLock::ModelLock() {
    pthread_rwlockattr_t attr;
    check(pthread_rwlockattr_init(&attr));
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int rc = pthread_rwlock_init(&rwlock_, &attr);
    pthread_rwlockattr_destroy(&attr);
    check(rc);
}

ModelLock::~ModelLock() { pthread_rwlock_destroy(&rwlock_); }

ModelLock::Read::Read(const ModelLock& lock) : lock_(&lock) {
    if (const auto* h = holding(&lock)) {
        if (h->second) throw BusyError("this model is being changed by the call that this code interrupted");
        // The outer Read already holds the lock, and null makes this destructor leave it alone.
        // Locking again could deadlock behind a waiting writer, which this kind of lock prefers.
        lock_ = nullptr;
        return;
    }
    held.emplace_back(&lock, false);
    const int rc = pthread_rwlock_rdlock(&lock.rwlock_);
    if (rc != 0) {
        held.pop_back();
        check(rc);
    }
}

ModelLock::Read::~Read() {
    if (!lock_) return;
    pthread_rwlock_unlock(&lock_->rwlock_);
    forget(lock_);
}

ModelLock::Write::Write(const ModelLock& lock) : lock_(lock) {
    if (holding(&lock)) {
        throw BusyError("cannot change this model while the call that this code interrupted is using it");
    }
    // Listed first, so that a failed allocation throws before the lock is taken.
    held.emplace_back(&lock, true);
    const int rc = pthread_rwlock_wrlock(&lock.rwlock_);
    if (rc != 0) {
        held.pop_back();
        check(rc);
    }
    ++lock.version_;
}

ModelLock::Write::~Write() {
    pthread_rwlock_unlock(&lock_.rwlock_);
    forget(&lock_);
}

}  // namespace quillrank
