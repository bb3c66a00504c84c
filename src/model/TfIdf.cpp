#include "model/TfIdf.h"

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

void TFIDF::describe(Members& m) {
    // Its pickles leave avgdl out: it takes no part in the weights.
    describe_base(m, PickleLayout::statistics_without_avgdl);
}

}  // namespace quillrank
