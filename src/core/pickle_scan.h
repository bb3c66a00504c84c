// A pre-read check of pickle bytes for anything beyond plain data.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace quillrank {

// Fills buf with up to cap bytes and returns how many; 0 at the end.
using ChunkSource = std::function<size_t(char* buf, size_t cap)>;

// Walks the opcodes of the first pickle in the stream up to its STOP and
// returns a description of the first opcode that could produce anything but
// plain data (globals, extension codes, calls, object builds, persistent ids,
// out-of-band buffers), or "" when there is none. Bytes it cannot follow
// (truncated, unknown) end the walk: the unpickler itself then reports them.
// The stream is read in chunks, so a large file is never held whole.
std::string find_code_opcode(const ChunkSource& source);
std::string find_code_opcode(const char* data, size_t n);

}  // namespace quillrank
