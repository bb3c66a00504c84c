// Okapi BM25.
#pragma once

#include "model/formula_model.h"

namespace quillrank {

class BM25 : public FormulaModel<BM25, KBParams> {
public:
    static constexpr const char* kName = "BM25";
    // Must stay the same formula as in set_tf; v = 0 gives 0 while the divisor is nonzero.
    static double weight(double v, double len, double avg, double k, double b) {
        return v * (k + 1) / (k * (len * b / avg + (1 - b)) + v);
    }
};

}  // namespace quillrank
