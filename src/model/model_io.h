// Which file format a model is saved in or read from: the one place that
// tells a pickled model file from a compact one (by its first bytes), and a
// pickled state (a compact file's bytes) from anything else.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/files/compact_file.h"
#include "model/members.h"

namespace quillrank {

class Base;

namespace files {

// Writes the model in `format`, replacing the file atomically. Base itself
// writes nothing.
void save_model(const Base& model, const std::string& filepath, FileFormat format);

// Reads a model file of either format, told by its first bytes. A compact
// file replaces everything the model holds, with its arrays used in place:
// from a private mapping of the file when `map` (the file is never written
// through it), else from one block read in; any other file is read as a
// pickled dict. Either way the model is left as it was when the load fails.
// Base itself reads nothing (and does not open the file).
void load_model(Base& model, const std::string& filepath, bool map);

// A model's pickled state: the bytes of a compact file of it, written into
// the sink open(size) gives once their size is known.
void save_state(const Base& model, const std::function<compact::Sink&(uint64_t size)>& open);
// `fresh`, a new object of the state's class, filled from a pickled state,
// with the errors of a compact load (EndOfFileError "model state is cut off", and
// std::invalid_argument "not the state of a quillrank model" for bytes that
// are not a compact file).
std::unique_ptr<Base> load_state(std::unique_ptr<Base> fresh, compact::Block block);
}  // namespace files
}  // namespace quillrank
