#include "model/BM25L.h"

namespace quillrank {

// delta reaches documents that lack the term too, so the background is
// usually non-zero: scoring then adds it to every document once per token.
void BM25L::set_tf(double k_, double b_, double delta_, TfMode mode) {
    const double avg = avgdl;
    weigh([k_, b_, delta_, avg](double v, double len) {
        const double c = v / (len * b_ / avg + (1 - b_));
        const double x = c + delta_;
        return x * (k_ + 1) / (x + k_);
    }, mode);
}

void BM25L::set_model(const Corpus& corpus, double k_, double b_, double delta_, const BuildOptions& options) {
    clear_model();
    k = k_;
    b = b_;
    delta = delta_;
    init(corpus, options.shard_stats);
    set_idf();
    set_tf(k_, b_, delta_, options.tf);
}

void BM25L::describe(Members& m) {
    Base::describe(m);
    m.number("k", k, at(0));
    m.number("b", b, at(1));
    m.number("delta", delta, at(2));
}

}  // namespace quillrank
