#include "model/BM15.h"

namespace quillrank {

void BM15::set_tf(double k_, TfMode mode) {
    // No length normalisation: a weight depends on the frequency alone.
    weigh([k_](double v, double /*len*/) { return v * (k_ + 1) / (v + k_); }, mode);
}

void BM15::set_model(const Corpus& corpus, double k_, const BuildOptions& options) {
    clear_model();
    k = k_;
    init(corpus, options.shard_stats);
    set_idf();
    set_tf(k_, options.tf);
}

void BM15::describe(Members& m) {
    Base::describe(m);
    m.number("k", k, at(0));
}

}  // namespace quillrank
