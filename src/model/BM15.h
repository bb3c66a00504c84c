// BM15: BM25 with no length normalisation: BM25 with b = 0.
#pragma once

#include <utility>

#include "model/Base.h"

namespace quillrank {

class BM15 : public Base {
public:
    void save_model(const std::string& filepath) override;
    const char* class_name() const override { return "BM15"; }
    std::unique_ptr<Base> fresh() const override { return std::make_unique<BM15>(); }
    void compact_members(file::CompactMembers& m) override;
    void set_tf(double k, TfMode mode);
    void set_model(const Corpus& corpus, double k, const BuildOptions& options = {});
    void swap_model(Base& other) noexcept override {
        auto& o = static_cast<BM15&>(other);
        Base::swap_model(other);
        std::swap(k, o.k);
    }

    double k = 0.0;

protected:
    void load_pickle(io::InputFile& in) override;
};

}  // namespace quillrank
