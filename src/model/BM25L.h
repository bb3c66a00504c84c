// BM25L: the length-normalised frequency is shifted by delta before it saturates.
#pragma once

#include "model/Base.h"

namespace quillrank {

class BM25L : public Base {
public:
    const char* class_name() const override { return "BM25L"; }
    std::unique_ptr<Base> fresh() const override { return std::make_unique<BM25L>(); }
    void describe(Members& m) override;
    void set_tf(double k, double b, double delta, TfMode mode);
    void set_model(const Corpus& corpus, double k, double b, double delta, const BuildOptions& options = {});

    double k = 0.0;
    double b = 0.0;
    double delta = 0.0;
};

}  // namespace quillrank
