#include "model/TfIdf.h"

#include "model/compact_model.h"

#include "model/model_file.h"

#include <cmath>

namespace quillrank {

void TFIDF::set_idf() {
    const double log_n = std::log(static_cast<double>(idf_docs()));
    for (size_t i = 0; i < df.size(); ++i) idf.assign(df.key(i), log_n - std::log(df.value(i) + 1.0));
}

// An empty document weighs 0 / 0 for every term; all terms share that NaN
// through the background, so it costs nothing per term.
void TFIDF::set_tf(TfMode mode) {
    weigh([](double v, double len) { return v / len; }, mode);
}

void TFIDF::set_model(const Corpus& corpus, const BuildOptions& options) {
    clear_model();
    init(corpus, options.shard_stats);
    set_idf();
    set_tf(options.tf);
}

void TFIDF::save_model(const std::string& filepath) {
    file::Save(*this).statistics(/*with_avgdl=*/false).write(filepath);
}

void TFIDF::load_pickle(io::InputFile& in) {
    file::Load(*this).statistics(/*with_avgdl=*/false).run(in);
}

void TFIDF::compact_members(file::CompactMembers& m) {
    Base::compact_members(m);
}

}  // namespace quillrank
