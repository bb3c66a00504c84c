#include "py/calls.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/parallel.h"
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

void record_missing_idf(Base& model, const Corpus& queries) {
    changing(model, [&] { model.record_missing_idf(queries); });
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
    const uint64_t row_bytes = std::max<uint64_t>(n_docs, 1) * sizeof(double);
    const size_t batch = std::min<size_t>(
        std::max<size_t>(n_queries, 1), std::max<uint64_t>(kRowBuffer / row_bytes, workers_for(n_queries)));
    std::vector<double> buffer;
    bool missing_idf = plan.missing_idf;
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
                rows.assign(n_queries, std::vector<double>());
                for (size_t q = 0; q < n_queries; ++q) {
                    rows[q].resize(n_docs);
                    model.score_rows(plan, q, 1, rows[q].data());
                }
            });
            missing_idf = plan.missing_idf;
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
    if (missing_idf) record_missing_idf(model, queries);
    return out;
}

std::vector<Ranked> ranked(Base& model, const Corpus& queries, uint64_t n, uint64_t n_records) {
    bool missing_idf = false;
    std::vector<Ranked> out = reading(model, [&] {
        const QueryPlan plan = model.plan(queries);
        missing_idf = plan.missing_idf;
        return model.rank(plan, n, n_records);
    });
    if (missing_idf) record_missing_idf(model, queries);
    return out;
}

}  // namespace quillrank::py
