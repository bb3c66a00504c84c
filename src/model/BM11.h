// BM11: BM25 with full length normalisation: BM25 with b = 1.
#pragma once

#include "model/Base.h"

namespace quillrank {

class BM11 : public Base {
public:
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;
    void set_tf(double k);
    void set_model(const Corpus& corpus, double k);

    double k = 0.0;
};

}  // namespace quillrank
