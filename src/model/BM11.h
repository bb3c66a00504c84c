// BM11: BM25 with full length normalisation: BM25 with b = 1.
#pragma once

#include "model/formula_model.h"

namespace quillrank {

class BM11 : public FormulaModel<BM11, KParams> {
public:
    static constexpr const char* kName = "BM11";
    static double weight(double v, double len, double avg, double k) {
        return v * (k + 1) / (k * (len / avg) + v);
    }
};

}  // namespace quillrank
