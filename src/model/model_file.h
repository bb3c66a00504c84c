// Model and corpus files: one pickled dict of plain data, written and read
// natively (core/files/pickle_writer, core/files/pickle_reader).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/file_io.h"
#include "core/files/pickle_reader.h"
namespace quillrank {

class Base;

namespace files {

// Writes `model` as one pickled dict of its described members (those a
// pickle holds), in the order of their save places, streamed row by row, so
// no dense table is ever held. Every term is checked before the file is
// opened: one that is not valid UTF-8 fails the save (UnicodeDecodeError)
// with nothing written.
void save_pickle(const Base& model, const std::string& filepath);

// Reads a pickled model file into `model`: its described members, looked up
// and converted in the order of their load places.
//
// Loading is all or nothing. The whole file is read and every entry
// converted into a new object of the class first; a missing entry
// (MissingEntryError, the first in load order), a value of the wrong type or
// range (EntryTypeError naming the entry), entries that disagree
// (Base::check_consistency, std::invalid_argument) or any failure of the file
// itself leave the model exactly as it was. Members the file does not hold
// keep their values (carried into the file's vocabulary when they refer to
// terms). Only then does the new object's content replace the model's, in
// one step that cannot fail.
void load_pickle(Base& model, files::InputFile& in);

void save_corpus(const std::string& filepath, const std::vector<std::string_view>& corpus);

// A corpus file's "corpus" entry, as read; the binding layer makes the
// interpreter's objects from it.
struct CorpusFile {
    plain::Document doc;
    plain::Value corpus;
};
std::unique_ptr<CorpusFile> load_corpus(const std::string& filepath);

}  // namespace files
}  // namespace quillrank
