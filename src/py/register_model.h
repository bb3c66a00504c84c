// How a model class is registered: once, from a description of its
// parameters, into set_model, set_tf, the file and pickling methods,
// __repr__ and one property per parameter.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "model/BM25F.h"
#include "model/Base.h"
#include "py/calls.h"
#include "py/changes.h"
#include "py/convert.h"
#include "py/pickling.h"
#include "py/register_files.h"
#include "py/stats.h"

namespace quillrank::py {

namespace pyb = pybind11;

// The keyword-only tf= of set_model (`fallback` "presence") and set_tf (None:
// the weighting the model has).
inline pyb::arg_v tf_arg(const char* fallback = nullptr) {
    if (fallback) return pyb::arg("tf") = std::string(fallback);
    return pyb::arg("tf") = pyb::none();
}

// The keyword-only stats= of set_model: the statistics of a whole corpus
// this one is a shard of, or None.
inline pyb::arg_v stats_arg() { return pyb::arg("stats") = pyb::none(); }

// A plain member as a property: read as a reader, assigned as a writer.
// Int members are assigned as int arguments are passed (Unsigned).
template <class M, class... Options, class T>
void member(pyb::class_<M, Options...>& cls, const char* name, T M::*field, const char* doc) {
    using Assigned = typename AssignedFrom<T>::type;
    cls.def_property(
        name, [field](const M& self) { return reading(self, [&] { return T(self.*field); }); },
        [field](M& self, Assigned value) {
            T v = value_of(std::move(value));
            changing(self, [&] { self.*field = std::move(v); });
        },
        doc);
}

// A per-term table as a property's value: a copy taken under the hold,
// converted after it.
template <class M, class Table>
pyb::dict term_doubles_of(const M& self, const Table M::*table) {
    std::pair<Vocabulary, Table> copy = reading(self, [&] { return std::make_pair(self.vocab, self.*table); });
    return term_doubles(copy.first, copy.second);
}

// One parameter of a model class: the argument of set_model and set_tf, the
// member it sets (a property, and a part of __repr__), and the default
// set_model gives it.
template <class M, class T>
struct Param {
    using Type = T;
    // What the argument is passed as: ints as Unsigned, as members are
    // assigned.
    using Arg = typename AssignedFrom<T>::type;
    const char* name;
    T M::*field;
    pyb::arg_v with_default;
    const char* doc;

    pyb::arg without_default() const { return pyb::arg(name); }
    // Its value read under the model's lock, for __repr__.
    std::function<pyb::object(const M&)> reader() const {
        return [f = field](const M& self) { return pyb::cast(reading(self, [&] { return T(self.*f); })); };
    }
};

template <class M, class T, class D>
Param<M, T> param(const char* name, T M::*field, D fallback, const char* doc) {
    return {name, field, pyb::arg(name) = std::move(fallback), doc};
}

// What a class is called, its docstring, and the words its one-line
// docstrings use for it ("Set a TF-IDF model"; its name when null).
struct ModelNames {
    const char* name;
    const char* doc;
    const char* label = nullptr;
};

// The input of a class's build.
template <class M>
struct BuildInput {
    using type = BuildCorpus;
};
template <>
struct BuildInput<BM25F> {
    using type = BuildFields;
};

// __repr__, "BM25(k=1.5, b=0.75, doc_n=200000, terms=269466)": the class as
// Python knows it, the parameters, the documents and the terms the model
// weighs.
template <class M, class... Ps>
void add_repr(pyb::class_<M, Base>& cls, const Ps&... ps) {
    std::vector<std::pair<const char*, std::function<pyb::object(const M&)>>> params{
        {ps.name, ps.reader()}...};
    cls.def("__repr__", [params](pyb::object self_object) {
        const M& self = self_object.cast<const M&>();
        std::string out = pyb::str(pyb::type::handle_of(self_object).attr("__name__"));
        out += "(";
        for (const auto& [name, value] : params) {
            out += name;
            out += "=";
            out += std::string(pyb::str(pyb::repr(value(self))));
            out += ", ";
        }
        const auto counts = reading(self, [&] { return std::make_pair(self.doc_n, self.tf.size()); });
        out += "doc_n=" + std::to_string(counts.first) + ", terms=" + std::to_string(counts.second) + ")";
        return out;
    });
}

// Registers model class M with parameters `ps`: the constructor; set_tf
// (the parameters, keyword-only tf=) when `PlainSetTf`, the class supplying
// its own otherwise;
// set_model (the corpus, the parameters with their defaults, keyword-only
// tf= and stats=); save_model, load_model and pickling; __repr__; and a
// property per parameter. The class adds what else it has to the result.
template <class M, bool PlainSetTf = true, class... Ps>
pyb::class_<M, Base> register_model(pyb::module_& m, const ModelNames& names, const Ps&... ps) {
    using Input = typename BuildInput<M>::type;
    const std::string label = names.label ? names.label : names.name;
    pyb::class_<M, Base> cls(m, names.name, names.doc);
    cls.def(pyb::init<>());
    if constexpr (PlainSetTf) {
        cls.def(
            "set_tf",
            [](M& self, typename Ps::Arg... values, const TfChoice& tf) {
                replacing(self, [&] { self.set_tf(value_of(std::move(values))..., weighting(self, tf)); });
            },
            ps.without_default()..., pyb::kw_only(), tf_arg(), "Set term frequency values");
    }
    cls.def(
        "set_model",
        [](M& self, Input& corpus, typename Ps::Arg... values, const TfChoice& tf, const StatsArg& stats) {
            rebuild(self, corpus, tf, stats, value_of(std::move(values))...);
        },
        pyb::arg("corpus"), ps.with_default..., pyb::kw_only(), tf_arg("presence"), stats_arg(),
        ("Set a " + label + " model").c_str());
    add_changes<M, Input>(cls);
    add_model_files(cls, ("Save a " + label + " model").c_str(), ("Load a " + label + " model").c_str());
    add_pickling(cls);
    add_repr(cls, ps...);
    (member(cls, ps.name, ps.field, ps.doc), ...);
    return cls;
}

}  // namespace quillrank::py
