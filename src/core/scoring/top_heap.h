// Picking the best n of scored documents: the order every ranked list
// follows, and the bounded heap that keeps the best n as documents are
// offered.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quillrank {

struct Ranked {
    std::vector<double> scores;
    std::vector<uint64_t> docs;
};

struct Candidate {
    double score;
    uint64_t doc;
};

// Strict total order: higher score first, NaN after every number, then the
// lower position.
inline bool better(const Candidate& a, const Candidate& b) {
    const bool a_nan = std::isnan(a.score);
    const bool b_nan = std::isnan(b.score);
    if (a_nan || b_nan) return a_nan == b_nan ? a.doc < b.doc : b_nan;
    if (a.score != b.score) return a.score > b.score;
    return a.doc < b.doc;
}

// The best n of `c`, in order.
Ranked finish(std::vector<Candidate>& c, uint64_t n);

// The best n of documents offered in ascending position: a bounded heap
// whose front is the worst of the best so far. An equal score never displaces
// an earlier document, and NaN enters only over NaN.
class TopHeap {
public:
    explicit TopHeap(uint64_t n) : n_(n) { c_.reserve(static_cast<size_t>(n)); }

    void offer(double s, uint64_t doc) {
        if (c_.size() < n_) {
            c_.push_back({s, doc});
            if (c_.size() == n_) {
                std::make_heap(c_.begin(), c_.end(), better);
                update();
            }
            return;
        }
        // One comparison turns away almost every document.
        if (!(s > threshold_) && !(threshold_nan_ && !std::isnan(s))) return;
        std::pop_heap(c_.begin(), c_.end(), better);
        c_.back() = {s, doc};
        std::push_heap(c_.begin(), c_.end(), better);
        update();
    }
    // Whether every later document must score above threshold() to enter:
    // the heap is full and its worst score is a number.
    bool bounded() const { return c_.size() == n_ && !threshold_nan_; }
    double threshold() const { return threshold_; }
    Ranked finish() { return quillrank::finish(c_, n_); }

private:
    void update() {
        threshold_ = c_.front().score;
        threshold_nan_ = std::isnan(threshold_);
    }
    uint64_t n_;
    std::vector<Candidate> c_;
    double threshold_ = 0.0;
    bool threshold_nan_ = false;
};

}  // namespace quillrank
