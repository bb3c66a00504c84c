// BM15: BM25 with no length normalisation: BM25 with b = 0.
#pragma once

#include "model/Base.h"

namespace quillrank {

class BM15 : public Base {
public:
    const char* class_name() const override { return "BM15"; }
    std::unique_ptr<Base> fresh() const override { return std::make_unique<BM15>(); }
    void describe(Members& m) override;
    void set_tf(double k, TfMode mode);
    void set_model(const Corpus& corpus, double k, const BuildOptions& options = {});

    double k = 0.0;
};

}  // namespace quillrank
