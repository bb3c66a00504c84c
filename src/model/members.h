// The members a model keeps, described once per class (Base::describe) and
// visited by everything that handles all of them: the pickle save and load,
// the compact save and load, swap_model, and keeping the vocabulary to the
// terms they use.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/index/field_terms.h"
#include "core/index/packed_terms.h"
#include "core/index/term_table.h"
#include "core/index/weights.h"
#include "core/scoring/weighting.h"

namespace quillrank {

// The two formats of model files.
enum class FileFormat { pickle, compact };

// Where a member stands among the keys of a pickled model file: `save` is
// its place in the dict as written, `load` its place in the order a load
// looks the entries up and converts them (which decides the entry that a
// missing or ill-typed one is named by). A description lists members in
// compact order; the pickle's own orders come from these places.
struct Pickled {
    int save = -1;
    int load = -1;
    // A save writes the entry only when this holds (as well as the kind's
    // own rule for optional members).
    bool when = true;

    bool held() const { return save >= 0; }
    Pickled only_if(bool set) const { return {save, load, when && set}; }
};
// At the same place for both orders.
constexpr Pickled at(int place) { return {place, place, true}; }
constexpr Pickled at(int save, int load) { return {save, load, true}; }
// A member pickled files do not hold: a pickle load keeps the model's value.
constexpr Pickled unpickled{};
// The same for a member that refers to terms: the load carries it into the
// file's vocabulary, in the order of `place` among the load's places (the
// order in which its terms that the file lacks are added).
constexpr Pickled kept(int place) { return {-1, place, true}; }

// The members of a model, by kind, each with its name (the pickle's key, the
// prefix of the compact file's sections) and its places in a pickle.
class Members {
public:
    virtual ~Members() = default;
    virtual void number(const char* name, double& v, Pickled p) = 0;
    virtual void count(const char* name, uint64_t& v, Pickled p) = 0;
    virtual void count32(const char* name, uint32_t& v, Pickled p) = 0;
    virtual void numbers(const char* name, std::vector<double>& v, Pickled p) = 0;
    virtual void counts(const char* name, std::vector<uint64_t>& v, Pickled p) = 0;
    virtual void field_counts(const char* name, std::vector<std::vector<uint64_t>>& v, Pickled p) = 0;
    virtual void terms(const char* name, TermTable<double>& v, Pickled p) = 0;
    virtual void field_terms(const char* name, FieldTerms& v, Pickled p) = 0;
    virtual void doc_terms(const char* name, PackedDocTerms& v, Pickled p) = 0;
    virtual void field_doc_terms(const char* name, std::vector<PackedDocTerms>& v, Pickled p) = 0;
    // Weight rows, each checked to cover doc_n documents once loaded.
    virtual void rows(const char* name, WeightTable& v, Pickled p) = 0;
    // Saved only for a model weighted by counts ("count" in a pickle, 1 in a
    // compact file), so that the default weighting's files stay as they
    // were; a file without it loads as presence.
    virtual void tf_mode(const char* name, TfMode& v, Pickled p) = 0;
    // Members that only some models hold (a shard's): saved when they are
    // set (non-zero, non-empty, or `set` says so), and left at zero or empty
    // by a load of a file without them, so that other models' files stay as
    // they were.
    virtual void optional_count(const char* name, uint64_t& v, Pickled p) = 0;
    virtual void optional_number(const char* name, double& v, bool set, Pickled p) = 0;
    virtual void optional_terms(const char* name, TermTable<double>& v, Pickled p) = 0;
    virtual void optional_rows(const char* name, WeightTable& v, Pickled p) = 0;
};

// What every save does with optional members: writes each, as its plain
// kind, when it is set.
class SavedMembers : public Members {
public:
    void optional_count(const char* name, uint64_t& v, Pickled p) override {
        if (v != 0) count(name, v, p);
    }
    void optional_number(const char* name, double& v, bool set, Pickled p) override {
        if (set) number(name, v, p);
    }
    void optional_terms(const char* name, TermTable<double>& v, Pickled p) override {
        if (!v.empty()) terms(name, v, p);
    }
    void optional_rows(const char* name, WeightTable& v, Pickled p) override {
        if (!v.empty()) rows(name, v, p);
    }
};

// Members visited alike whatever their kind: f(name, member, places).
template <class F>
class EachMember : public Members {
public:
    explicit EachMember(F f) : f_(std::move(f)) {}
    void number(const char* n, double& v, Pickled p) override { f_(n, v, p); }
    void count(const char* n, uint64_t& v, Pickled p) override { f_(n, v, p); }
    void count32(const char* n, uint32_t& v, Pickled p) override { f_(n, v, p); }
    void numbers(const char* n, std::vector<double>& v, Pickled p) override { f_(n, v, p); }
    void counts(const char* n, std::vector<uint64_t>& v, Pickled p) override { f_(n, v, p); }
    void field_counts(const char* n, std::vector<std::vector<uint64_t>>& v, Pickled p) override { f_(n, v, p); }
    void terms(const char* n, TermTable<double>& v, Pickled p) override { f_(n, v, p); }
    void field_terms(const char* n, FieldTerms& v, Pickled p) override { f_(n, v, p); }
    void doc_terms(const char* n, PackedDocTerms& v, Pickled p) override { f_(n, v, p); }
    void field_doc_terms(const char* n, std::vector<PackedDocTerms>& v, Pickled p) override { f_(n, v, p); }
    void rows(const char* n, WeightTable& v, Pickled p) override { f_(n, v, p); }
    void tf_mode(const char* n, TfMode& v, Pickled p) override { f_(n, v, p); }
    void optional_count(const char* n, uint64_t& v, Pickled p) override { f_(n, v, p); }
    void optional_number(const char* n, double& v, bool, Pickled p) override { f_(n, v, p); }
    void optional_terms(const char* n, TermTable<double>& v, Pickled p) override { f_(n, v, p); }
    void optional_rows(const char* n, WeightTable& v, Pickled p) override { f_(n, v, p); }

private:
    F f_;
};

// Visits the members of `a` and of `b`, two objects of one class, in pairs:
// f(name, a's member, b's member, places). Holds nothing but a fixed array,
// so that it cannot fail on its own (swap_model is noexcept).
template <class Model, class F>
void each_member_pair(Model& a, Model& b, F f) {
    constexpr size_t kMost = 64;
    std::array<void*, kMost> theirs{};
    size_t n = 0;
    EachMember collect([&](const char*, auto& member, Pickled) {
        if (n == kMost) std::abort();  // a class that describes more members needs a larger kMost
        theirs[n++] = &member;
    });
    b.describe(collect);
    size_t i = 0;
    EachMember visit([&](const char* name, auto& member, Pickled p) {
        f(name, member, *static_cast<std::remove_reference_t<decltype(member)>*>(theirs[i++]), p);
    });
    a.describe(visit);
}

// The term ids a member refers to, and rewriting them; nothing for members
// of plain numbers.
inline void mark_member(const TermTable<double>& t, std::vector<char>& live) { t.mark(live); }
inline void mark_member(const FieldTerms& t, std::vector<char>& live) { t.mark(live); }
inline void mark_member(const WeightTable& t, std::vector<char>& live) { t.mark(live); }
inline void mark_member(const PackedDocTerms& t, std::vector<char>& live) { t.mark(live); }
inline void mark_member(const std::vector<PackedDocTerms>& v, std::vector<char>& live) {
    for (const auto& x : v) x.mark(live);
}
template <class T>
void mark_member(const T&, std::vector<char>&) {}

inline void renumber_member(TermTable<double>& t, const std::vector<uint32_t>& ids) { t.renumber(ids); }
inline void renumber_member(FieldTerms& t, const std::vector<uint32_t>& ids) { t.renumber(ids); }
inline void renumber_member(WeightTable& t, const std::vector<uint32_t>& ids) { t.renumber(ids); }
inline void renumber_member(PackedDocTerms& t, const std::vector<uint32_t>& ids) { t.renumber(ids); }
inline void renumber_member(std::vector<PackedDocTerms>& v, const std::vector<uint32_t>& ids) {
    for (auto& x : v) x.renumber(ids);
}
template <class T>
void renumber_member(T&, const std::vector<uint32_t>&) {}

// Whether a member refers to terms (and so to a vocabulary).
template <class T>
constexpr bool refers_to_terms = std::is_same_v<T, TermTable<double>> || std::is_same_v<T, FieldTerms> ||
                                 std::is_same_v<T, WeightTable> || std::is_same_v<T, PackedDocTerms> ||
                                 std::is_same_v<T, std::vector<PackedDocTerms>>;

}  // namespace quillrank
