// How a bound call runs its native work: without the interpreter lock, under
// the model's lock (the rules are written down in core/threads/model_lock.h).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include "core/threads/interrupt.h"
#include "core/threads/model_lock.h"
#include "model/Base.h"
#include "py/convert.h"
#include "py/stats.h"

namespace quillrank::py {

namespace pyb = pybind11;

// f() as a reader of `model`. Its result must own everything it holds: it
// outlives the hold.
template <class F>
auto reading(const Base& model, F&& f) {
    pyb::gil_scoped_release unlocked;
    ModelLock::Read hold(model.lock());
    return f();
}

// f() as a writer that changes `model` in place. An interrupt would leave it
// half changed, so none is taken until f() is done.
template <class F>
auto changing(Base& model, F&& f) {
    pyb::gil_scoped_release unlocked;
    ModelLock::Write hold(model.lock());
    DeferInterrupts deferred;
    return f();
}

// f() as a writer that leaves `model` as it was whenever it throws (a load,
// a re-weighting that commits only when every term is done):
// interrupts stop it.
template <class F>
auto replacing(Base& model, F&& f) {
    pyb::gil_scoped_release unlocked;
    ModelLock::Write hold(model.lock());
    return f();
}

// Builds a model of M's class on a new object and puts it in place in one
// step. An interrupt or a failure leaves `model` as it was, and readers go on
// reading it until the build is done. The old contents are freed last,
// outside the hold.
inline const FieldCorpus& ready(const BuildFields& corpus) { return corpus.ready(); }
inline const Corpus& ready(BuildCorpus& corpus) { return corpus.ready(); }
// A build's tf= ("presence" for None) and stats=.
inline BuildOptions build_options(const TfChoice& tf, const StatsArg& stats) {
    return {tf.mode.value_or(TfMode::presence), stats.stats.get()};
}

template <class M, class Input, class... Args>
void rebuild(M& model, Input& corpus, const TfChoice& tf, const StatsArg& stats, Args... args) {
    pyb::gil_scoped_release unlocked;
    auto fresh = std::make_unique<M>();
    fresh->set_model(ready(corpus), std::move(args)..., build_options(tf, stats));
    ModelLock::Write hold = ModelLock::Write::replacing_everything(model.lock());
    model.swap_model(*fresh);
    hold.replaced();
}

// A change of `model` that make() builds aside from it (Base::with_documents,
// without_documents), reading it as a writer, then swaps in: a failure or an
// interrupt leaves `model` as it was. The old contents are freed last,
// outside the hold.
template <class F>
void changing_aside(Base& model, F&& make) {
    pyb::gil_scoped_release unlocked;
    std::unique_ptr<Base> next;
    ModelLock::Write hold(model.lock());
    next = make();
    model.swap_model(*next);
}

// The weighting a re-weighting asks for: tf=, or the model's own for None
// (read under the writer's hold).
inline TfMode weighting(const Base& model, const TfChoice& tf) { return tf.mode.value_or(model.tf_mode); }

// get_scores: rows are scored a bounded batch at a time and handed over as
// they are converted, so the result is never held twice.
pyb::list score_rows(Base& model, const Corpus& queries);

// get_scores(as_numpy=True): one float64 array of (queries, documents),
// scored in place. NumPy is imported only here.
pyb::object score_array(Base& model, const Corpus& queries);
// get_topk(as_numpy=True): float64 scores and int64 positions, (queries, n);
// a query with fewer results (a filter allowed fewer) is padded with NaN
// scores at position -1.
pyb::tuple topk_arrays(const std::vector<Ranked>& ranked, uint64_t n);

// get_topk and get_topk_docs: the best positions of every query, with the
// idf entries the queries record.
std::vector<Ranked> ranked(Base& model, const Corpus& queries, uint64_t n, uint64_t n_records,
                           const std::vector<AllowedDocs>& allowed = {});

}  // namespace quillrank::py
