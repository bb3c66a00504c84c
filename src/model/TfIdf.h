// TF-IDF: presence over document length, with its own idf.
#pragma once

#include "model/Base.h"

namespace quillrank {

// Derives idf as log N - log(df + 1) and then the weights, in that order, both for a fresh build
// and when weigh_counts works them out again from changed counts under the stored tf_mode.
class TFIDF : public Base {
public:
    const char* class_name() const override { return "TFIDF"; }
    std::unique_ptr<Base> fresh() const override { return std::make_unique<TFIDF>(); }
    void describe(Members& m) override;
    void set_idf();
    void set_tf(TfMode mode);
    void set_model(const Corpus& corpus, const BuildOptions& options = {});

protected:
    std::unique_ptr<Base> empty_alike() const override { return std::make_unique<TFIDF>(); }
    void weigh_counts() override {
        set_idf();
        set_tf(tf_mode);
    }
};

}  // namespace quillrank
