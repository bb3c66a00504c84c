// BM25L: the length-normalised frequency is shifted by delta before it saturates.
#pragma once

#include "model/formula_model.h"

namespace quillrank {

class BM25L : public FormulaModel<BM25L, KBDeltaParams> {
public:
    static constexpr const char* kName = "BM25L";
    static double weight(double v, double len, double avg, double k, double b, double delta) {
        const double c = v / (len * b / avg + (1 - b));
        const double x = c + delta;
        return x * (k + 1) / (x + k);
    }
};

}  // namespace quillrank
