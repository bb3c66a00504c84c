// A pre-read check of pickle bytes for anything beyond plain data.
#pragma once

#include <cstddef>
#include <string>

namespace quillrank {

// Walks the opcodes of the first pickle in data[0, n) up to its STOP and
// returns a description of the first opcode that could produce anything but
// plain data (globals, extension codes, calls, object builds, persistent ids,
// out-of-band buffers), or "" when there is none. Bytes it cannot follow
// (truncated, unknown) end the walk: the unpickler itself then reports them.
std::string find_code_opcode(const char* data, size_t n);

}  // namespace quillrank
