// Pickle bytes checked for anything beyond plain data before an unpickler
// sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillrank {

// Reads up to about cap bytes; empty at the end. The view stays valid until
// the next call.
using ChunkSource = std::function<std::string_view(size_t cap)>;

// Reads a pickle from a source and hands its bytes on only once it has
// walked the opcodes they hold, so the unpickler reading from this stream
// sees exactly the bytes that were checked, whatever happens to the source
// meanwhile. The walk refuses any opcode that could produce anything but
// plain data (globals, extension codes, calls, object builds, persistent
// ids, out-of-band buffers), lengths and frames that run past the end of
// the source, opcodes crossing the end of their frame, nested frames, and
// memo indices the file cannot hold. Bytes it cannot follow (truncated,
// unknown) end the walk: the unpickler itself then reports them, and so
// do the bytes after STOP.
//
// The walk runs over every whole opcode that has been read, and reads go on
// until what was asked for is ready, so a file smaller than the unpickler's
// first request (its 128 KiB prefetch) is judged whole before any of it is
// handed on. Reads start small and double, so a small file costs little.
// Memory: the bytes read and not yet handed on, at most a read's worth
// beyond the largest single opcode (or open frame).
class PlainDataStream {
public:
    explicit PlainDataStream(ChunkSource source) : source_(std::move(source)) {}

    // Makes up to `want` bytes past the read position ready, reading and
    // walking as needed, and returns how many are: fewer only at the end of
    // the source, or none once the walk has refused the pickle.
    size_t fill(size_t want);
    const char* data() const { return buf_.data() + (pos_ - base_); }
    void consume(size_t n) { pos_ += n; }
    // Why the pickle was refused ("GLOBAL at byte 3", ...), or "".
    const std::string& refusal() const { return refusal_; }

private:
    enum class State { walking, closing_frame, passing, refused };

    uint64_t end() const { return base_ + buf_.size(); }
    unsigned char byte(uint64_t at) const { return static_cast<unsigned char>(buf_[at - base_]); }
    uint64_t little_endian(uint64_t at, size_t width) const;
    // Walks every opcode that is whole in the buffer. Returns how many more
    // bytes the next one needs, or 0 once the walk is over.
    uint64_t walk();
    void stop();
    void refuse(std::string why);
    void read_more(uint64_t missing);

    ChunkSource source_;
    std::vector<char> buf_;
    uint64_t base_ = 0;  // stream offset of buf_[0]
    uint64_t pos_ = 0;   // read position
    uint64_t at_ = 0;    // next opcode to walk
    uint64_t line_from_ = 0;  // where the search for the current opcode's newline resumes
    uint64_t next_read_ = 0;  // routine read size, doubling
    bool eof_ = false;
    bool in_frame_ = false;
    uint64_t frame_at_ = 0;
    uint64_t frame_end_ = 0;
    State state_ = State::walking;
    std::string refusal_;
};

}  // namespace quillrank
