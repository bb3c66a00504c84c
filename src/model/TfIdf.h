// TF-IDF: presence over document length, with its own idf.
#pragma once

#include "model/Base.h"

namespace quillrank {

class TFIDF : public Base {
public:
    void save_model(const std::string& filepath) override;
    const char* class_name() const override { return "TFIDF"; }
    std::unique_ptr<Base> fresh() const override { return std::make_unique<TFIDF>(); }
    void compact_members(file::CompactMembers& m) override;
    void set_idf();
    void set_tf(TfMode mode);
    void set_model(const Corpus& corpus, const BuildOptions& options = {});

protected:
    void load_pickle(io::InputFile& in) override;
};

}  // namespace quillrank
