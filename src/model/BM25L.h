// BM25L: the length-normalised frequency is shifted by delta before it saturates.
#pragma once

#include "model/formula_model.h"

namespace quillrank {

class BM25L : public FormulaModel<BM25L, double, double, double> {
public:
    static constexpr const char* kName = "BM25L";
    static auto params() { return k_b_delta_params<BM25L>(); }
    static double weight(double v, double len, double avg, double k, double b, double delta) {
        const double c = v / (len * b / avg + (1 - b));
        const double x = c + delta;
        return x * (k + 1) / (x + k);
    }

    double k = 0.0;
    double b = 0.0;
    double delta = 0.0;
};

}  // namespace quillrank
