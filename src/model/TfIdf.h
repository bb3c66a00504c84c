// TF-IDF: presence over document length, with its own idf.
#pragma once

#include "model/Base.h"

namespace quillrank {

class TFIDF : public Base {
public:
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;
    void set_idf();
    void set_tf();
    void set_model(const Corpus& corpus);
};

}  // namespace quillrank
