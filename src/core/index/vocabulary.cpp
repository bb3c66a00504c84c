/*
 * Makes the key for term hashing, redrawing both multiply secrets until exactly 32 of their bits
 * are set.
 */
#include "core/index/vocabulary.h"

#include "core/util/random.h"

namespace quillrank::detail {

namespace {

uint64_t random_secret() {
    for (;;) {
        const uint64_t v = random_u64() | 1;
        if (__builtin_popcountll(v) == 32) return v;
    }
}

}  // namespace

HashKey random_hash_key() { return {random_u64(), random_secret(), random_secret()}; }

}  // namespace quillrank::detail
