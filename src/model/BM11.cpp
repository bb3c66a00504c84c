/*
 * Rebuilds the model from a corpus: old state cleared, then idf, then term weights.
 */
#include "model/BM11.h"

namespace quillrank {

void BM11::set_tf(double k_, TfMode mode) {
    const double avg = avgdl;
    // With k_ = 1 and v = 2, a document of average length weighs 4 / 3, one twice as long 4 / 4.
    weigh([k_, avg](double v, double len) {
        return v * (k_ + 1) / (k_ * (len / avg) + v);
    }, mode);
}

void BM11::set_model(const Corpus& corpus, double k_, const BuildOptions& options) {
    clear_model();
    k = k_;
    init(corpus, options.shard_stats);
    set_idf();
    set_tf(k_, options.tf);
}

void BM11::describe(Members& m) {
    Base::describe(m);
    m.number("k", k, at(0));
}

}  // namespace quillrank
