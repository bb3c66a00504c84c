// Compact model files: every member of a model, as flat arrays in the
// container of core/files/compact_file, so that a load can use a mapped or read-in
// file in place. A model names its members once (Base::describe); saving
// and loading visit them in that order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/files/compact_file.h"

namespace quillrank {

class Base;

namespace files {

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

}  // namespace files
}  // namespace quillrank
