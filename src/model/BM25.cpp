#include "model/BM25.h"

#include "model/compact_model.h"

#include "model/model_file.h"

namespace quillrank {

void BM25::set_tf(double k_, double b_, TfMode mode) {
    const double avg = avgdl;
    weigh([k_, b_, avg](double v, double len) {
        return v * (k_ + 1) / (k_ * (len * b_ / avg + (1 - b_)) + v);
    }, mode);
}

void BM25::set_model(const Corpus& corpus, double k_, double b_, const BuildOptions& options) {
    clear_model();
    k = k_;
    b = b_;
    init(corpus, options.shard_stats);
    set_idf();
    set_tf(k_, b_, options.tf);
}

void BM25::save_model(const std::string& filepath) {
    file::Save(*this).number("k", k).number("b", b).statistics().write(filepath);
}

void BM25::load_pickle(io::InputFile& in) {
    file::Load(*this).number("k", k).number("b", b).statistics().run(in);
}

void BM25::compact_members(file::CompactMembers& m) {
    Base::compact_members(m);
    m.number("k", k);
    m.number("b", b);
}

}  // namespace quillrank
