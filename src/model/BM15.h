// BM15: BM25 with no length normalisation: BM25 with b = 0.
#pragma once

#include "model/formula_model.h"

namespace quillrank {

class BM15 : public FormulaModel<BM15, KParams> {
public:
    static constexpr const char* kName = "BM15";
    // No length normalisation: a weight depends on the frequency alone.
    static double weight(double v, double /*len*/, double /*avg*/, double k) {
        return v * (k + 1) / (v + k);
    }
};

}  // namespace quillrank
