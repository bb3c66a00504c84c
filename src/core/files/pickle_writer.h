// Writes plain data as a pickle, byte for byte what the interpreter's
// pickle.dump() writes at its default protocol (4) for the same objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillrank {

namespace files {
class OutputFile;
}

// Values are written in the order pickle.dump() visits them: a dict's key,
// then its value; a list's items in order. Containers say their size up
// front, because the pickler batches items a thousand at a time and writes
// one item differently from several.
//
// Byte identity also needs the pickler's memo to see the same objects: a
// str written twice as one object comes back the second time as a memo
// reference. Terms are one object each (the same term is the same str
// everywhere in a file); other strs are new objects, except the ones the
// interpreter itself shares (the empty string and single characters below
// U+0100), which are one object wherever they appear.
class PickleWriter {
public:
    // `terms` bounds the term ids that str_term() receives.
    PickleWriter(files::OutputFile& out, size_t terms);

    void begin();   // the protocol header
    void finish();  // STOP, then everything still buffered goes out

    void number(double v);
    void count(uint64_t v);
    // A str from valid UTF-8 bytes: a term (one object per id), or a new one.
    void str_term(uint32_t id, std::string_view utf8);
    void str(std::string_view utf8);
    void begin_list(uint64_t size);
    void end_list();
    void begin_dict(uint64_t size);
    void end_dict();
    // A whole list of floats.
    void numbers(const double* v, uint64_t n);

private:
    struct Open {
        bool dict;
        uint64_t size;
        uint64_t done = 0;   // items (or entries) written
        bool value_next = false;
    };

    void item();          // before each value: batching, then the frame check
    void after_value();   // after each value: batching
    void boundary();      // where the pickler may end a frame
    void raw(const char* p, size_t n);
    char* room(size_t n);  // n more bytes at the end of buf_
    void raw(char c) { raw(&c, 1); }
    void commit_frame();
    void flush();
    void memoize();
    void get(uint32_t index);
    void write_str(std::string_view utf8);
    void put_float(double v);

    files::OutputFile& out_;
    // Bytes not yet written out; frames are finished in place.
    std::vector<char> buf_;
    size_t len_ = 0;
    int64_t frame_start_ = -1;  // offset in buf_ of the open frame's header
    bool framing_ = false;
    uint32_t memo_size_ = 0;
    std::vector<uint32_t> term_memo_;    // by term id: memo index + 1, or 0
    std::vector<uint32_t> shared_memo_;  // the interpreter's shared strs
    std::vector<Open> open_;
};

}  // namespace quillrank
