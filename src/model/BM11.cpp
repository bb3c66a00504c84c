#include "model/BM11.h"

namespace quillrank {

void BM11::set_tf(double k_) {
    const double avg = avgdl;
    weigh([k_, avg](double v, double len) {
        return v * (k_ + 1) / (k_ * (len / avg) + v);
    });
}

void BM11::set_model(const Corpus& corpus, double k_) {
    clear_model();
    k = k_;
    init(corpus);
    set_idf();
    set_tf(k_);
}

void BM11::describe(Members& m) {
    Base::describe(m);
    m.number("k", k, at(0));
}

}  // namespace quillrank
