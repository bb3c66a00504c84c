#include "model/BM11.h"

#include "model/compact_model.h"

#include "model/model_file.h"

namespace quillrank {

void BM11::set_tf(double k_) {
    const double avg = avgdl;
    weigh([k_, avg](double v, double len) {
        return v * (k_ + 1) / (k_ * (len / avg) + v);
    });
}

void BM11::set_model(const Corpus& corpus, double k_) {
    clear_model();
    k = k_;
    init(corpus);
    set_idf();
    set_tf(k_);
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
