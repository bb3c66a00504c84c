/*
 * Builds BM25 weights from a corpus, with b setting how much length counts.
 */
#include "model/BM25.h"

namespace quillrank {

void BM25::set_tf(double k_, double b_, TfMode mode) {
    const double avg = avgdl;
    // With k_ = 1, b_ = 0.5, v = 2 and len twice avg, the length factor is 1.5 and the weight 4 /
    // 3.5.
    weigh([k_, b_, avg](double v, double len) {
        return v * (k_ + 1) / (k_ * (len * b_ / avg + (1 - b_)) + v);
    }, mode);
}

void BM25::set_model(const Corpus& corpus, double k_, double b_, const BuildOptions& options) {
    clear_model();
    k = k_;
    b = b_;
    init(corpus, options.shard_stats);
    set_idf();
    set_tf(k_, b_, options.tf);
}

void BM25::describe(Members& m) {
    Base::describe(m);
    m.number("k", k, at(0));
    m.number("b", b, at(1));
}

}  // namespace quillrank
