// Okapi BM25.
#pragma once

#include "model/formula_model.h"

namespace quillrank {

class BM25 : public FormulaModel<BM25, double, double> {
public:
    static constexpr const char* kName = "BM25";
    static auto params() { return k_b_params<BM25>(); }
    static double weight(double v, double len, double avg, double k, double b) {
        return v * (k + 1) / (k * (len * b / avg + (1 - b)) + v);
    }

    double k = 0.0;
    double b = 0.0;
};

}  // namespace quillrank
