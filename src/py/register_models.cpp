/*
 * Registers Base and the model classes with Python. Base comes first, because the others are
 * declared as derived from it and inherit its ranking and statistics. Calls on a model go through
 * reading, changing or replacing, and the term tables are copied under that hold and turned into
 * Python objects after it. The formula models share one path from their parameter sets to
 * register_model, while BM25T and BM25F list their parameters here and add methods to the class it
 * returns.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "model/BM11.h"
#include "model/BM15.h"
#include "model/BM25.h"
#include "model/BM25F.h"
#include "model/BM25L.h"
#include "model/BM25Plus.h"
#include "model/BM25T.h"
#include "model/Base.h"
#include "model/TfIdf.h"
#include "py/allowed.h"
#include "py/calls.h"
#include "py/convert.h"
#include "py/docs.h"
#include "py/register.h"
#include "py/register_model.h"
#include "py/stats.h"

namespace quillrank::py {

namespace {

// The records at each ranked position, best first.
template <class Record>
std::vector<std::vector<Record>> pick(const std::vector<Ranked>& ranked, const std::vector<Record>& records) {
    // One row per query, in the order of the queries. With records a, b, c and ranked positions 2,
    // 0 the row is c, a; a query with no positions gets an empty row. The lookup has no range
    // check of its own, so each position has to be below records.size().
    std::vector<std::vector<Record>> out(ranked.size());
    for (size_t q = 0; q < ranked.size(); ++q) {
        out[q].reserve(ranked[q].docs.size());
        for (uint64_t d : ranked[q].docs) out[q].push_back(records[d]);
    }
    return out;
}

// get_topk_docs: the records at each query's best positions among the
// allowed ones.
template <class Record>
std::vector<std::vector<Record>> top_records(Base& model, const Corpus& queries, TopN n,
                                             const std::vector<Record>& records, pyb::handle allowed) {
    // The number of records is handed to ranked because the positions it returns index into them
    // in pick. The filters are built for the same number of queries as are ranked.
    return pick(ranked(model, queries, n.value, records.size(), allowed_filters(model, allowed, queries.size())),
                records);
}

// Two parallel lists: scores[q][i] belongs to docs[q][i]. Each inner list is as long as its own
// query's result, so rows may differ in length.
pyb::tuple topk_lists(const std::vector<Ranked>& ranked) {
    pyb::list scores(ranked.size());
    pyb::list docs(ranked.size());
    for (size_t q = 0; q < ranked.size(); ++q) {
        scores[q] = float_list(ranked[q].scores.data(), ranked[q].scores.size());
        docs[q] = int_list(ranked[q].docs.data(), ranked[q].docs.size());
    }
    return pyb::make_tuple(std::move(scores), std::move(docs));
}

// Base: the statistics, ranking, and set_tf and set_model that change the
// model in place through its class's own (a Base does nothing but take the
// weighting).
void register_base(pyb::module_& m) {
    pyb::class_<Base> base(m, "Base", docs::kBase);
    base.def("__repr__", [](pyb::object self_object) {
        // The name comes from the object's type, not from a constant, so a Python subclass prints
        // under its own name. Both counts are taken in one hold and therefore describe the same
        // state of the model.
        const Base& self = self_object.cast<const Base&>();
        const auto counts = reading(self, [&] { return std::make_pair(self.doc_n, self.tf.size()); });
        return pyb::str(pyb::type::handle_of(self_object).attr("__name__")).cast<std::string>() + "(doc_n=" +
               std::to_string(counts.first) + ", terms=" + std::to_string(counts.second) + ")";
    });
    base.def(pyb::init<>())
        .def(
            "init", [](Base& self, const Corpus& corpus) { changing(self, [&] { self.init(corpus); }); },
            pyb::arg("corpus"), "Initialize the corpus")
        .def(
            "set_idf", [](Base& self) { changing(self, [&] { self.set_idf(); }); }, "Calculate the IDF values")
        .def(
            "get_scores",
            [](Base& self, const Corpus& queries, bool as_numpy) -> pyb::object {
                // The lambda declares pyb::object as its return type because the two branches
                // produce different Python types.
                if (as_numpy) return score_array(self, queries);
                return score_rows(self, queries);
            },
            pyb::arg("queries"), pyb::kw_only(), pyb::arg("as_numpy") = false, "Get scores for queries")
        .def(
            "get_topk",
            [](Base& self, const Corpus& queries, TopN n, bool as_numpy, pyb::handle allowed) -> pyb::object {
                // The largest uint64_t stands where top_records passes its number of records: here
                // the positions themselves are the answer, and there is no list they have to fit.
                auto found = ranked(self, queries, n.value, std::numeric_limits<uint64_t>::max(),
                                    allowed_filters(self, allowed, queries.size()));
                if (as_numpy) return topk_arrays(found, n.value);
                return topk_lists(found);
            },
            pyb::arg("queries"), pyb::arg("n") = 5, pyb::kw_only(), pyb::arg("as_numpy") = false,
            pyb::arg("allowed") = pyb::none(), "Get top-k scores and indices")
        .def(
            "get_topk_docs",
            [](Base& self, const Corpus& queries, const TextList& docs, TopN n, pyb::handle allowed) {
                return text_rows(top_records(self, queries, n, docs.views, allowed));
            },
            pyb::arg("queries"), pyb::arg("docs"), pyb::arg("n") = 5, pyb::kw_only(), pyb::arg("allowed") = pyb::none(),
            "Get top-k documents");
    add_corpus_files(base);
    // The model classes define set_tf and set_model themselves, and Python finds those first.
    // These two are reached from a Base, or when called explicitly as Base.set_tf(model, ...).
    base.def(
            "set_tf",
            [](Base& self, double k, double b, const TfChoice& tf) {
                // The weighting is worked out inside the hold because tf=None means the one the
                // model has now. Read before the hold, it could be out of date by the time set_tf
                // runs.
                changing(self, [&] { self.set_tf(k, b, weighting(self, tf)); });
            },
            pyb::arg("k"), pyb::arg("b"), pyb::kw_only(), tf_arg(), "Set term frequency values")
        .def(
            "set_model",
            [](Base& self, const Corpus& corpus, double k, double b, const TfChoice& tf) {
                // There is no stats= argument here, so a default StatsArg fills its place in the
                // build options.
                changing(self, [&] { self.set_model(corpus, k, b, build_options(tf, StatsArg())); });
            },
            pyb::arg("corpus"), pyb::arg("k"), pyb::arg("b"), pyb::kw_only(), tf_arg("presence"), "Set a model");
    add_model_files(base, "Save a model", "Load a model");
    add_pickling(base);
    member(base, "doc_n", &Base::doc_n, docs::kDocN);
    // Has no setter, unlike its neighbours: a new weighting comes in through tf= of set_tf or
    // set_model. Only the mode is read under the hold; its name is looked up afterwards.
    base.def_property_readonly(
        "tf_mode", [](const Base& self) { return std::string(tf_mode_name(reading(self, [&] { return self.tf_mode; }))); },
        docs::kTfMode);
    member(base, "avgdl", &Base::avgdl, docs::kAvgdl);
    member(base, "dl", &Base::dl, docs::kDl);
    // Not a plain member, since the stored table means something only together with the
    // vocabulary. The getter copies both in one hold, and the setter hands terms with their values
    // to assign_df. The idf property works the same way.
    base.def_property(
            "df", [](const Base& self) { return term_doubles_of(self, &Base::df); },
            [](Base& self, const TermEntries<double>& v) { changing(self, [&] { self.assign_df(v); }); }, docs::kDf)
        .def_property(
            "idf", [](const Base& self) { return term_doubles_of(self, &Base::idf); },
            [](Base& self, const TermEntries<double>& v) { changing(self, [&] { self.assign_idf(v); }); }, docs::kIdf)
        .def_property(
            "tf",
            [](const Base& self) {
                // Vocabulary and weights are copied in one hold, since a change between two
                // separate copies could leave them mismatched. The conversion works on the copies,
                // so the model isn't held while Python objects are made.
                auto copy = reading(self, [&] { return std::make_pair(self.vocab, self.tf); });
                return term_vectors(copy.first, copy.second);
            },
            [](Base& self, TermEntries<OwnedWeightRow> v) { changing(self, [&] { self.assign_tf(std::move(v)); }); },
            docs::kTf)
        .def_property(
            "freq",
            [](const Base& self) {
                // Copied as a pair for the same reason as in tf.
                auto copy = reading(self, [&] { return std::make_pair(self.vocab, self.freq); });
                return doc_terms(copy.first, copy.second);
            },
            [](Base& self, const DocTermEntries& v) { changing(self, [&] { self.assign_freq(v); }); }, docs::kFreq);
}

// set_idf of the classes with an idf formula of their own.
template <class M>
void add_set_idf(pyb::class_<M, Base>& cls) {
    cls.def("set_idf", [](M& self) { changing(self, [&] { self.set_idf(); }); }, "Calculate the IDF values");
}

// The defaults every BM25 variant shares.
template <class M>
Param<M, double> k_param(double M::*field) {
    // The default applies to set_model only; the set_tf that register_model adds takes the same
    // parameter without one, so callers must pass it.
    return param("k", field, 1.5, docs::kK);
}
template <class M>
Param<M, double> b_param(double M::*field) {
    return param("b", field, 0.75, docs::kB);
}
template <class M>
Param<M, double> delta_param(double M::*field) {
    return param("delta", field, 1.0, docs::kDelta);
}

// A formula model's parameters are the ones it names (see formula_model.h),
// each with its default and docstring.
template <class M>
Param<M, double> formula_param(const FormulaParam<M>& p) {
    // A string_view makes the comparisons below go by characters; comparing the const char* itself
    // would compare addresses. The name picks the default and docstring, while the member comes
    // from p: "b" gives 0.75 and kB. A name other than k or b is registered as delta, so a new
    // kind of parameter needs a branch of its own here.
    const std::string_view name = p.name;
    if (name == "k") return k_param(p.member);
    if (name == "b") return b_param(p.member);
    // The parameter sets name no other (formula_model.h).
    return delta_param(p.member);
}

template <class M>
void register_formula_model(pyb::module_& m, const ModelNames& names) {
    // Unpacks the tuple from M::params() into separate arguments of register_model. Its order
    // becomes the order of the positional arguments in Python and of the values in __repr__, so
    // reordering a set changes calls that pass values by position.
    std::apply([&](const auto&... p) { register_model<M>(m, names, formula_param(p)...); }, M::params());
}

void register_bm25t(pyb::module_& m) {
    // The order here is also the positional order in Python: set_model takes corpus, k, b, eps,
    // max_iter.
    auto cls = register_model<BM25T>(m, {"BM25T", docs::kBM25T},
                                     k_param(&BM25T::k), b_param(&BM25T::b), param("eps", &BM25T::eps, 0.05, docs::kEps),
                                     param("max_iter", &BM25T::max_iter, 100, docs::kMaxIter));
    cls.def(
        "compute_optimal_k",
        [](BM25T& self, const std::string& word, double k, double sum_log_c, double eps, Unsigned<uint32_t> max_iter) {
            // Runs under replacing, as load_model does, although it also returns a value;
            // replacing passes the lambda's result through.
            return replacing(self, [&] { return self.compute_optimal_k(word, k, sum_log_c, eps, max_iter.value); });
        },
        pyb::arg("word"), pyb::arg("k"), pyb::arg("sum_log_c"), pyb::arg("eps"), pyb::arg("max_iter"),
        "Compute the optimal k");
    // Static because it works from the corpus and stats it is given, without a model. Its default
    // for b repeats the 0.75 of b_param, so change the two together.
    cls.def_static("fold_log_c", &fold_log_c, pyb::arg("corpus"), pyb::arg("stats"), pyb::kw_only(),
                   pyb::arg("b") = 0.75, tf_arg("presence"), docs::kFoldLogC);
    cls.def_property(
        "optk_set", [](const BM25T& self) { return term_doubles_of(self, &BM25T::optk_set); },
        [](BM25T& self, const TermEntries<double>& v) { changing(self, [&] { self.assign_optk_set(v); }); },
        docs::kOptkSet);
}

void register_bm25f(pyb::module_& m) {
    // The plain set_tf is switched off because it takes the parameters alone, and this class needs
    // field_n in front of them. The defaults for b and w have two entries each, which fits records
    // of two fields.
    auto cls = register_model<BM25F, /*PlainSetTf=*/false>(m, {"BM25F", docs::kBM25F},
                                     k_param(&BM25F::k),
                                     param("b", &BM25F::b, std::vector<double>{0.75, 0.75}, docs::kFieldB),
                                     param("w", &BM25F::w, std::vector<double>{3.0, 1.0}, docs::kFieldW));
    cls.def(
        "set_tf",
        [](BM25F& self, Unsigned<uint64_t> field_n, double k, std::vector<double> b, std::vector<double> w,
           const TfChoice& tf) {
            replacing(self, [&] { self.set_tf(field_n.value, k, std::move(b), std::move(w), weighting(self, tf)); });
        },
        pyb::arg("field_n"), pyb::arg("k"), pyb::arg("b"), pyb::arg("w"), pyb::kw_only(), tf_arg(),
        "Set term frequency values");
    add_set_idf(cls);
    // Takes the place of Base's method for this class, as docs are records here and not texts. The
    // ranking and lookup are the same top_records, with another record type.
    cls.def(
        "get_topk_docs",
        [](BM25F& self, const Corpus& queries, const RecordList& docs, TopN n, pyb::handle allowed) {
            return record_rows(top_records(self, queries, n, docs.records, allowed));
        },
        pyb::arg("queries"), pyb::arg("docs"), pyb::arg("n") = 5, pyb::kw_only(), pyb::arg("allowed") = pyb::none(),
        "Get top-k documents");
    member(cls, "field_avgdl", &BM25F::field_avgdl, docs::kFieldAvgdl);
    member(cls, "field_dl", &BM25F::field_dl, docs::kFieldDl);
    cls.def_property(
           "total_df", [](const BM25F& self) { return term_doubles_of(self, &BM25F::total_df); },
           [](BM25F& self, const TermEntries<double>& v) { changing(self, [&] { self.assign_total_df(v); }); },
           docs::kTotalDf)
        .def_property(
            "field_freq",
            [](const BM25F& self) {
                // The vocabulary is copied along with the tables of all fields. One TermStrings,
                // built from that copy, then serves each field's table, and out[i] is the table of
                // field i.
                auto copy = reading(self, [&] { return std::make_pair(self.vocab, self.field_freq); });
                TermStrings terms(copy.first);
                pyb::list out(copy.second.size());
                for (size_t i = 0; i < copy.second.size(); ++i) out[i] = doc_terms(terms, copy.second[i]);
                return out;
            },
            [](BM25F& self, const std::vector<DocTermEntries>& v) { changing(self, [&] { self.assign_field_freq(v); }); },
            docs::kFieldFreq);
}

}  // namespace

void register_models(pyb::module_& m) {
    // Has to come first: pybind11 raises an error when a class is registered before its base, and
    // the import of the module would fail.
    register_base(m);
    // No parameters follow the names, so set_model takes just the corpus and the keyword-only
    // arguments, and __repr__ goes straight to doc_n.
    auto tfidf = register_model<TFIDF>(m, {"TFIDF", docs::kTFIDF, "TF-IDF"});
    add_set_idf(tfidf);
    register_formula_model<BM25>(m, {"BM25", docs::kBM25});
    register_formula_model<BM11>(m, {"BM11", docs::kBM11});
    register_formula_model<BM15>(m, {"BM15", docs::kBM15});
    register_formula_model<BM25L>(m, {"BM25L", docs::kBM25L});
    register_formula_model<BM25Plus>(m, {"BM25Plus", docs::kBM25Plus});
    register_bm25t(m);
    register_bm25f(m);
}

}  // namespace quillrank::py
