/*
 * Routes saving and loading between the compact and pickle formats: on save the caller's format
 * argument decides, on load the file's first bytes do. Compact data is read into a separate object
 * before the model is touched, while a pickle goes to load_pickle through the same open file. The
 * state functions use the compact format alone and work on a sink or a block instead of a path.
 */
#include "model/model_io.h"

#include <stdexcept>

#include "core/files/file_errors.h"
#include "core/files/file_io.h"
#include "model/Base.h"
#include "model/compact_model.h"
#include "model/model_file.h"

namespace quillrank {

namespace files {

void save_model(const Base& model, const std::string& filepath, FileFormat format) {
    if (!model.has_files()) return;
    if (format == FileFormat::compact) {
        save_compact(model, filepath);
    } else {
        save_pickle(model, filepath);
    }
}

void load_model(Base& model, const std::string& filepath, bool map) {
    // A model without files returns before the path is opened, so even a missing file raises
    // nothing here.
    if (!model.has_files()) return;
    files::InputFile in(filepath);
    // Peeking leaves the bytes unread, so whichever reader is chosen still starts at the
    // beginning.
    const std::string head = in.peek(sizeof compact::kMagic);
    if (compact::has_cut_magic(head.data(), head.size())) {
        throw EndOfFileError("compact model file is cut off: " + std::to_string(head.size()) + " bytes");
    }
    if (compact::has_magic(head.data(), head.size())) {
        // If reading or decoding throws, only this new object is lost; the swap must stay last.
        std::unique_ptr<Base> loaded = model.fresh();
        load_compact(*loaded, compact::read_block(in, map), /*consistent=*/true);
        model.swap_model(*loaded);
        return;
    }
    if (!compact::near_magic(head.data(), head.size())) return load_pickle(model, in);
    // Refused as a pickle, as before, with the likely cause first: the
    // reader's own words for such bytes (a STRING without quotes, a
    // persistent id, an ASCII error) would send no one to the right file.
    const std::string note = compact::near_magic_note(head.data(), head.size());
    auto refuse = [&](const std::string& why) {
        throw FileFormatError("not a plain-data model file: " + note + "; read as a pickle: " + why);
    };
    // A pickle that loads despite the resemblance is accepted, and the note goes unused.
    try {
        load_pickle(model, in);
    } catch (const FileFormatError& e) {
        refuse(e.what());
    } catch (const TextDecodeError& e) {
        refuse("a string the '" + e.encoding + "' codec cannot decode (" + e.reason + ")");
    } catch (const EndOfFileError& e) {
        refuse(e.what());
    } catch (const std::invalid_argument& e) {
        refuse(e.what());
    } catch (const std::overflow_error& e) {
        refuse(e.what());
    }
}

void save_state(const Base& model, const std::function<compact::Sink&(uint64_t size)>& open) {
    save_compact(model, open);
}

// Owns the object throughout, so a throw destroys it half-filled and no swap is needed.
std::unique_ptr<Base> load_state(std::unique_ptr<Base> fresh, compact::Block block) {
    if (compact::has_cut_magic(block.data, block.size)) throw EndOfFileError("model state is cut off");
    if (!compact::has_magic(block.data, block.size)) {
        throw std::invalid_argument(
            "not the state of a quillrank model" +
            (compact::near_magic(block.data, block.size) ? "; " + compact::near_magic_note(block.data, block.size)
                                                          : std::string()));
    }
    load_compact(*fresh, std::move(block), /*consistent=*/false);
    return fresh;
}

}  // namespace files
}  // namespace quillrank
