// Unpredictable numbers from the operating system.
#pragma once

#include <cstdint>

namespace quillrank {

uint64_t random_u64();

}  // namespace quillrank
