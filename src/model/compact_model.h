// Compact model files: every member of a model, as flat arrays in the
// container of core/files/compact_file, so that a load can use a mapped or read-in
// file in place. A model names its members once (Base::compact_members);
// saving and loading visit them in that order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/files/compact_file.h"
#include "core/index/field_terms.h"
#include "core/files/file_io.h"
#include "core/index/packed_terms.h"
#include "core/index/term_table.h"
#include "core/scoring/weighting.h"
#include "core/index/weights.h"

namespace quillrank {

class Base;

namespace file {

// The members of a model, by kind. A save reads them; a load fills them on a
// new object, after checking everything it reads.
class CompactMembers {
public:
    virtual ~CompactMembers() = default;
    virtual void number(const char* name, double& v) = 0;
    virtual void count(const char* name, uint64_t& v) = 0;
    virtual void count32(const char* name, uint32_t& v) = 0;
    virtual void numbers(const char* name, std::vector<double>& v) = 0;
    virtual void counts(const char* name, std::vector<uint64_t>& v) = 0;
    virtual void field_counts(const char* name, std::vector<std::vector<uint64_t>>& v) = 0;
    virtual void terms(const char* name, TermTable<double>& v) = 0;
    virtual void field_terms(const char* name, FieldTerms& v) = 0;
    virtual void doc_terms(const char* name, PackedDocTerms& v) = 0;
    virtual void field_doc_terms(const char* name, std::vector<PackedDocTerms>& v) = 0;
    virtual void rows(const char* name, WeightTable& v) = 0;
    // A section only for a model weighted by counts (holding 1), so that the
    // default weighting's files stay as they were.
    virtual void tf_mode(const char* name, TfMode& v) = 0;
    // Members that only some models hold (a shard's): saved when they are
    // set (non-zero, non-empty, or `set` says so), and left at zero or empty
    // by a load of a file without them, so that other models' files stay as
    // they were.
    virtual void optional_count(const char* name, uint64_t& v) = 0;
    virtual void optional_number(const char* name, double& v, bool set) = 0;
    virtual void optional_terms(const char* name, TermTable<double>& v) = 0;
    virtual void optional_rows(const char* name, WeightTable& v) = 0;
};

// Writes `model` in the compact format. The model is only read.
void save_compact(const Base& model, compact::Sink& out);
// The same into the sink open(size) gives, once the file's size is known:
// for a caller that writes into a buffer of exactly that size.
void save_compact(const Base& model, const std::function<compact::Sink&(uint64_t size)>& open);
void save_compact(const Base& model, const std::string& filepath);

// Fills `fresh`, a new object of the file's class, from a compact file in
// `block`, whose arrays the model then borrows. Throws, leaving `fresh` to be
// discarded, when the file is damaged or holds another class
// (std::invalid_argument "file holds a BM25F model"), and, for a model file
// (`consistent`), when its members disagree as Base::check_consistency
// tells. A pickled state may hold members that disagree, as an object may,
// but is refused when it claims more documents than its bytes pay for
// (std::invalid_argument "model state claims more documents than it
// holds").
void load_compact(Base& fresh, compact::Block block, bool consistent);

// The rest of a compact file whose first bytes `in` has peeked: privately
// mapped when `map` and the file is a regular one, else read into one block.
// Never holds more than the bytes the file really has.
compact::Block read_compact(io::InputFile& in, bool map);

}  // namespace file
}  // namespace quillrank
