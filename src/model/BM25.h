// Okapi BM25.
#pragma once

#include "model/Base.h"

namespace quillrank {

class BM25 : public Base {
public:
    const char* class_name() const override { return "BM25"; }
    std::unique_ptr<Base> fresh() const override { return std::make_unique<BM25>(); }
    void describe(Members& m) override;
    void set_tf(double k, double b, TfMode mode) override;
    void set_model(const Corpus& corpus, double k, double b, const BuildOptions& options = {}) override;

    double k = 0.0;
    double b = 0.0;
};

}  // namespace quillrank
