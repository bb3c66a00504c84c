#include "model/BM15.h"

#include "model/compact_model.h"

#include "model/model_file.h"

namespace quillrank {

void BM15::set_tf(double k_, TfMode mode) {
    // No length normalisation: a weight depends on the frequency alone.
    weigh([k_](double v, double /*len*/) { return v * (k_ + 1) / (v + k_); }, mode);
}

void BM15::set_model(const Corpus& corpus, double k_, const BuildOptions& options) {
    clear_model();
    k = k_;
    init(corpus, options.shard_stats);
    set_idf();
    set_tf(k_, options.tf);
}

void BM15::save_model(const std::string& filepath) {
    file::Save(*this).number("k", k).statistics().write(filepath);
}

void BM15::load_pickle(io::InputFile& in) {
    file::Load(*this).number("k", k).statistics().run(in);
}

void BM15::compact_members(file::CompactMembers& m) {
    Base::compact_members(m);
    m.number("k", k);
}

}  // namespace quillrank
