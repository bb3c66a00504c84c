#include "core/threads/model_lock.h"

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
    held.erase(std::next(it).base());
}

void check(int rc) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "model lock");
}

const char* const kTorn =
    "this model was being changed by another thread when the process forked, so this copy of it "
    "is incomplete; build it again with set_model";

}  // namespace

void ModelLock::init() {
    pthread_rwlockattr_t attr;
    check(pthread_rwlockattr_init(&attr));
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int rc = pthread_rwlock_init(&rwlock_, &attr);
    pthread_rwlockattr_destroy(&attr);
    check(rc);
}

ModelLock::ModelLock() {
    init();
    fork_hook_.attach(reset_in_child, this);
}

ModelLock::~ModelLock() {
    fork_hook_.detach();
    pthread_rwlock_destroy(&rwlock_);
}

// A lock that was free at the fork is left as it is. One that threads held
// is made anew: readers only read, so the model is whole; a writer of
// another thread may have left it half changed (torn_). The forking
// thread's own holds are taken again, as its call will let them go.
void ModelLock::reset_in_child(void* self) noexcept {
    ModelLock& lock = *static_cast<ModelLock*>(self);
    if (pthread_rwlock_trywrlock(&lock.rwlock_) == 0) {
        pthread_rwlock_unlock(&lock.rwlock_);
        return;
    }
    const auto* mine = holding(&lock);
    if (lock.writing_.load() && !(mine && mine->second)) lock.torn_ = true;
    try {
        lock.init();
    } catch (...) {
        // pthread_rwlock_init of glibc cannot fail for these attributes.
    }
    if (mine) {
        if (mine->second) pthread_rwlock_wrlock(&lock.rwlock_);
        else pthread_rwlock_rdlock(&lock.rwlock_);
    }
    lock.writing_.store(mine && mine->second);
}

ModelLock::Read::Read(const ModelLock& lock) : lock_(&lock) {
    if (const auto* h = holding(&lock)) {
        if (h->second) throw BusyError("this model is being changed by the call that this code interrupted");
        lock_ = nullptr;
        return;
    }
    held.emplace_back(&lock, false);
    const int rc = pthread_rwlock_rdlock(&lock.rwlock_);
    if (rc != 0) {
        held.pop_back();
        check(rc);
    }
    if (lock.torn_) {
        pthread_rwlock_unlock(&lock.rwlock_);
        held.pop_back();
        throw ForkedError(kTorn);
    }
}

ModelLock::Read::~Read() {
    if (!lock_) return;
    pthread_rwlock_unlock(&lock_->rwlock_);
    forget(lock_);
}

ModelLock::Write::Write(const ModelLock& lock, bool whole) : lock_(lock) {
    if (holding(&lock)) {
        throw BusyError("cannot change this model while the call that this code interrupted is using it");
    }
    held.emplace_back(&lock, true);
    const int rc = pthread_rwlock_wrlock(&lock.rwlock_);
    if (rc != 0) {
        held.pop_back();
        check(rc);
    }
    if (lock.torn_ && !whole) {
        pthread_rwlock_unlock(&lock.rwlock_);
        held.pop_back();
        throw ForkedError(kTorn);
    }
    lock.writing_.store(true);
    ++lock.version_;
    if (lock.write_hook_) lock.write_hook_(lock.write_owner_);
}

ModelLock::Write::~Write() {
    lock_.writing_.store(false);
    pthread_rwlock_unlock(&lock_.rwlock_);
    forget(&lock_);
}

}  // namespace quillrank
