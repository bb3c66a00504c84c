#include "model/BM15.h"

namespace quillrank {

void BM15::set_tf(double k_) {
    // No length normalisation: a weight depends on the frequency alone.
    weigh([k_](double v, double /*len*/) { return v * (k_ + 1) / (v + k_); });
}

void BM15::set_model(const Corpus& corpus, double k_) {
    clear_model();
    k = k_;
    init(corpus);
    set_idf();
    set_tf(k_);
}

void BM15::describe(Members& m) {
    Base::describe(m);
    m.number("k", k, at(0));
}

}  // namespace quillrank
