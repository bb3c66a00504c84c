#include "model/BM11.h"

#include "model/compact_model.h"

#include "model/model_file.h"

namespace quillrank {

void BM11::set_tf(double k_, TfMode mode) {
    const double avg = avgdl;
    weigh([k_, avg](double v, double len) {
        return v * (k_ + 1) / (k_ * (len / avg) + v);
    }, mode);
}

void BM11::set_model(const Corpus& corpus, double k_, const BuildOptions& options) {
    clear_model();
    k = k_;
    init(corpus, options.shard_stats);
    set_idf();
    set_tf(k_, options.tf);
}

void BM11::save_model(const std::string& filepath) {
    file::Save(*this).number("k", k).statistics().write(filepath);
}

void BM11::load_pickle(io::InputFile& in) {
    file::Load(*this).number("k", k).statistics().run(in);
}

void BM11::compact_members(file::CompactMembers& m) {
    Base::compact_members(m);
    m.number("k", k);
}

}  // namespace quillrank
