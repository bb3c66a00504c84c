#include "core/util/random.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace quillrank {

uint64_t random_u64() {
    uint64_t v = 0;
    // getrandom never blocks once the kernel's pool is initialised, which
    // it is long before a Python process imports an extension.
    for (;;) {
        const ssize_t got = getrandom(&v, sizeof v, 0);
        if (got == static_cast<ssize_t>(sizeof v)) return v;
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

}  // namespace quillrank
