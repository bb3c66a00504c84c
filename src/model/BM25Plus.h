// BM25+: the BM25 weight plus delta, so that no document weighs 0.
#pragma once

#include "model/formula_model.h"

namespace quillrank {

class BM25Plus : public FormulaModel<BM25Plus, double, double, double> {
public:
    static constexpr const char* kName = "BM25Plus";
    static auto params() { return k_b_delta_params<BM25Plus>(); }
    static double weight(double v, double len, double avg, double k, double b, double delta) {
        return v * (k + 1) / (k * (len * b / avg + (1 - b)) + v) + delta;
    }

    double k = 0.0;
    double b = 0.0;
    double delta = 0.0;
};

}  // namespace quillrank
