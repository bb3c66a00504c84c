#include "model/BM15.h"

namespace quillrank {

void BM15::set_tf(double k_) {
    const double avg = avgdl;
    weigh_terms(weighting_input(), tf, [k_, avg](double v, double len) {
        (void)avg;
        (void)len;
        return v * (k_ + 1) / (v + k_);
    });
}

void BM15::set_model(const Corpus& corpus, double k_) {
    clear_model();
    k = k_;
    init(corpus);
    set_idf();
    set_tf(k_);
}

}  // namespace quillrank
