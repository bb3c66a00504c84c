// Okapi BM25.
#pragma once

#include <utility>

#include "model/Base.h"

namespace quillrank {

class BM25 : public Base {
public:
    void save_model(const std::string& filepath) override;
    const char* class_name() const override { return "BM25"; }
    std::unique_ptr<Base> fresh() const override { return std::make_unique<BM25>(); }
    void compact_members(file::CompactMembers& m) override;
    void set_tf(double k, double b, TfMode mode) override;
    void set_model(const Corpus& corpus, double k, double b, const BuildOptions& options = {}) override;
    void swap_model(Base& other) noexcept override {
        auto& o = static_cast<BM25&>(other);
        Base::swap_model(other);
        std::swap(k, o.k);
        std::swap(b, o.b);
    }

    double k = 0.0;
    double b = 0.0;

protected:
    void load_pickle(io::InputFile& in) override;
};

}  // namespace quillrank
