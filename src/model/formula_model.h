// The models whose weight of a term in a document is one formula of its
// frequency there, the document's length and the average length: BM25,
// BM11, BM15, BM25L and BM25Plus. They differ in their formula and their
// parameters alone; the build, the re-weighting and the description of their
// members are written here once.
#pragma once

#include <cstddef>
#include <memory>
#include <tuple>
#include <utility>

#include "model/Base.h"

namespace quillrank {

// A parameter of a formula model: the member it is kept in, named as the
// files name it.
template <class Model>
struct FormulaParam {
    const char* name;
    double Model::*member;
};

// The parameter sets the classes share: the members, named as the files
// name them, in the order set_model and set_tf take them (also their order in
// both file formats: after Base's members in a compact file, before them in a
// pickle).
struct KParams {
    static constexpr size_t count = 1;
    template <class Model>
    static auto params() {
        return std::make_tuple(FormulaParam<Model>{"k", &Model::k});
    }
    double k = 0.0;
};
struct KBParams : KParams {
    static constexpr size_t count = 2;
    template <class Model>
    static auto params() {
        return std::tuple_cat(KParams::params<Model>(), std::make_tuple(FormulaParam<Model>{"b", &Model::b}));
    }
    double b = 0.0;
};
// delta reaches documents that lack the term too, so the background is
// usually non-zero: scoring then adds it to every document once per token.
struct KBDeltaParams : KBParams {
    static constexpr size_t count = 3;
    template <class Model>
    static auto params() {
        return std::tuple_cat(KBParams::params<Model>(), std::make_tuple(FormulaParam<Model>{"delta", &Model::delta}));
    }
    double delta = 0.0;
};

// `Model` gives kName, the class as files name it, and weight(v, len, avg,
// params...), the formula; `Params` is its parameter set.
template <class Model, class Params, class = std::make_index_sequence<Params::count>>
class FormulaModel;

template <class Model, class Params, size_t... I>
class FormulaModel<Model, Params, std::index_sequence<I...>> : public Base, public Params {
    // One double per parameter.
    template <size_t>
    using Value = double;

public:
    static auto params() { return Params::template params<Model>(); }

    const char* class_name() const override { return Model::kName; }
    std::unique_ptr<Base> fresh() const override { return std::make_unique<Model>(); }

    void describe(Members& m) override {
        Base::describe(m);
        each_param([&](int i, const char* name, double& member) { m.number(name, member, at(i)); });
    }

    void set_tf(Value<I>... p, TfMode mode) {
        const double avg = avgdl;
        weigh([p..., avg](double v, double len) { return Model::weight(v, len, avg, p...); }, mode);
    }

    void set_model(const Corpus& corpus, Value<I>... p, const BuildOptions& options = {}) {
        clear_model();
        const double values[] = {p...};
        each_param([&](int i, const char*, double& member) { member = values[i]; });
        init(corpus, options.shard_stats);
        set_idf();
        set_tf(p..., options.tf);
    }

protected:
    std::unique_ptr<Base> empty_alike() const override {
        auto next = std::make_unique<Model>();
        const Model& self = static_cast<const Model&>(*this);
        std::apply([&](const auto&... param) { (((*next).*(param.member) = self.*(param.member)), ...); }, Model::params());
        return next;
    }
    void weigh_counts() override {
        const Model& self = static_cast<const Model&>(*this);
        set_idf();
        std::apply([&](const auto&... param) { set_tf(self.*(param.member)..., tf_mode); }, Model::params());
    }

private:
    template <class F>
    void each_param(F f) {
        Model& self = static_cast<Model&>(*this);
        int i = 0;
        std::apply([&](const auto&... param) { (f(i++, param.name, self.*param.member), ...); }, Model::params());
    }
};

}  // namespace quillrank
