// BM25+: the BM25 weight plus delta, so that no document weighs 0.
#pragma once

#include <utility>

#include "model/Base.h"

namespace quillrank {

class BM25Plus : public Base {
public:
    void save_model(const std::string& filepath) override;
    const char* class_name() const override { return "BM25Plus"; }
    std::unique_ptr<Base> fresh() const override { return std::make_unique<BM25Plus>(); }
    void compact_members(file::CompactMembers& m) override;
    void set_tf(double k, double b, double delta, TfMode mode);
    void set_model(const Corpus& corpus, double k, double b, double delta, const BuildOptions& options = {});
    void swap_model(Base& other) noexcept override {
        auto& o = static_cast<BM25Plus&>(other);
        Base::swap_model(other);
        std::swap(k, o.k);
        std::swap(b, o.b);
        std::swap(delta, o.delta);
    }

    double k = 0.0;
    double b = 0.0;
    double delta = 0.0;

protected:
    void load_pickle(io::InputFile& in) override;
};

}  // namespace quillrank
