// BM25+: the BM25 weight plus delta, so that no document weighs 0.
#pragma once

#include "model/formula_model.h"

namespace quillrank {

class BM25Plus : public FormulaModel<BM25Plus, KBDeltaParams> {
public:
    static constexpr const char* kName = "BM25Plus";
    static double weight(double v, double len, double avg, double k, double b, double delta) {
        return v * (k + 1) / (k * (len * b / avg + (1 - b)) + v) + delta;
    }
};

}  // namespace quillrank
