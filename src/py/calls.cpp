#include "py/calls.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/util/checked_size.h"
#include "core/threads/parallel.h"
#include "py/convert.h"

namespace quillrank::py {

namespace {

// Native rows scored ahead of their conversion, at most (but never fewer
// rows than the pool has threads).
constexpr uint64_t kRowBuffer = uint64_t{32} << 20;

// Rows hold only floats, which the cycle collector does not track, yet
// every collection while rows are made walks every row made so far. The
// collector pauses while a batch converts (the interpreter lock is held,
// so no other thread allocates meanwhile) and resumes before the lock is
// let go.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable()) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    int was_enabled_;
};

// A plan's terms without idf entries, entered as a writer once the
// reading is done.
void record_missing_idf(Base& model, const MissingIdf& missing) {
    if (!missing.empty()) changing(model, [&] { model.record_missing_idf(missing); });
}

// Refuses a batch whose rows of scores could not exist, before anything is
// allocated for them: doc_n may be any count assigned to it.
void check_score_rows(size_t n_queries, uint64_t n_docs) {
    checked_bytes(n_queries, n_docs, sizeof(double),
                  "scores for " + std::to_string(n_queries) + " queries of " + std::to_string(n_docs) + " documents");
}

}  // namespace

pyb::list score_rows(Base& model, const Corpus& queries) {
    const size_t n_queries = queries.size();
    pyb::list out(n_queries);
    QueryPlan plan;
    uint64_t n_docs = 0;
    reading(model, [&] {
        plan = model.plan(queries);
        n_docs = model.doc_n;
    });
    check_score_rows(n_queries, n_docs);
    // Never 0, even for a batch of no queries, whose rows are not checked.
    const uint64_t row_bytes = std::max<uint64_t>(saturating_multiply(n_docs, sizeof(double)), sizeof(double));
    const size_t batch = std::min<size_t>(
        std::max<size_t>(n_queries, 1), std::max<uint64_t>(kRowBuffer / row_bytes, workers_for(n_queries)));
    std::vector<double> buffer;
    for (size_t first = 0; first < n_queries; first += batch) {
        const size_t count = std::min(batch, n_queries - first);
        const bool same_model = reading(model, [&] {
            if (model.lock().version() != plan.version) return false;
            buffer.resize(count * n_docs);
            model.score_rows(plan, first, count, buffer.data());
            return true;
        });
        if (!same_model) {
            // A writer came in between two batches: score every row again
            // under one hold, so that all rows come from one model.
            std::vector<std::vector<double>> rows;
            reading(model, [&] {
                plan = model.plan(queries);
                n_docs = model.doc_n;
                check_score_rows(n_queries, n_docs);
                rows.assign(n_queries, std::vector<double>());
                for (size_t q = 0; q < n_queries; ++q) {
                    rows[q].resize(n_docs);
                    model.score_rows(plan, q, 1, rows[q].data());
                }
            });
            CollectorPause paused;
            for (size_t q = 0; q < n_queries; ++q) {
                out[q] = float_list(rows[q].data(), rows[q].size());
                std::vector<double>().swap(rows[q]);
            }
            break;
        }
        {
            CollectorPause paused;
            for (size_t i = 0; i < count; ++i) out[first + i] = float_list(buffer.data() + i * n_docs, n_docs);
        }
        poll_interrupt();
    }
    record_missing_idf(model, plan.missing_idf);
    return out;
}

namespace {

pyb::module_ numpy() {
    try {
        return pyb::module_::import("numpy");
    } catch (pyb::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        throw pyb::import_error("as_numpy=True needs NumPy, which is not installed (pip install numpy)");
    }
}

// A new C-ordered array of the given shape and dtype, and where its data is.
// NumPy refuses a shape whose non-zero dimensions span more than 2^63 - 1
// bytes, even with no rows; so does this, before importing it.
template <class T>
std::pair<pyb::object, T*> new_array(const char* dtype, uint64_t rows, uint64_t cols) {
    checked_bytes(std::max<uint64_t>(rows, 1), std::max<uint64_t>(cols, 1), sizeof(T),
                  "an array of " + std::to_string(rows) + " x " + std::to_string(cols) + " " + dtype);
    pyb::object array = numpy().attr("empty")(pyb::make_tuple(rows, cols), pyb::arg("dtype") = dtype);
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0) {
        throw pyb::error_already_set();
    }
    T* data = static_cast<T*>(view.buf);
    PyBuffer_Release(&view);  // the array keeps its data
    return {std::move(array), data};
}

}  // namespace

pyb::object score_array(Base& model, const Corpus& queries) {
    pyb::module_ np = numpy();
    // The shape needs the document count, which may change until the hold:
    // the array is made for the count seen, and scoring starts over if a
    // writer came in between.
    for (;;) {
        const uint64_t n_docs = reading(model, [&] { return model.doc_n; });
        auto [array, data] = new_array<double>("float64", queries.size(), n_docs);
        MissingIdf missing;
        const bool same = reading(model, [&, data = data] {
            if (model.doc_n != n_docs) return false;
            QueryPlan plan = model.plan(queries);
            model.score_rows(plan, 0, queries.size(), data);
            missing = std::move(plan.missing_idf);
            return true;
        });
        if (!same) continue;
        record_missing_idf(model, missing);
        return std::move(array);
    }
}

pyb::tuple topk_arrays(const std::vector<Ranked>& ranked, uint64_t n) {
    auto [scores, score_data] = new_array<double>("float64", ranked.size(), n);
    auto [docs, doc_data] = new_array<int64_t>("int64", ranked.size(), n);
    for (size_t q = 0; q < ranked.size(); ++q) {
        std::copy(ranked[q].scores.begin(), ranked[q].scores.end(), score_data + q * n);
        for (size_t i = 0; i < ranked[q].docs.size(); ++i) doc_data[q * n + i] = static_cast<int64_t>(ranked[q].docs[i]);
        std::fill(score_data + q * n + ranked[q].scores.size(), score_data + (q + 1) * n,
                  std::numeric_limits<double>::quiet_NaN());
        std::fill(doc_data + q * n + ranked[q].docs.size(), doc_data + (q + 1) * n, int64_t{-1});
    }
    return pyb::make_tuple(std::move(scores), std::move(docs));
}

std::vector<Ranked> ranked(Base& model, const Corpus& queries, uint64_t n, uint64_t n_records,
                           const std::vector<AllowedDocs>& allowed) {
    MissingIdf missing;
    std::vector<Ranked> out = reading(model, [&] {
        QueryPlan plan = model.plan(queries);
        std::vector<Ranked> found = model.rank(plan, n, n_records, allowed);
        missing = std::move(plan.missing_idf);
        return found;
    });
    record_missing_idf(model, missing);
    return out;
}

}  // namespace quillrank::py
