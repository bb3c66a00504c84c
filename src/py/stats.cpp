/*
 * Converts corpus statistics between Python dicts and the native ShardStats. corpus_stats counts a
 * corpus into a dict, load_stats checks such a dict and turns it back into a ShardStats, and
 * fold_log_c loads one, adds a shard's sums and returns an extended copy. A corpus of plain
 * documents has bare values for its total length and df, one of fields has lists with a value per
 * field, and both become vectors natively. The counting and folding run without the GIL, the dict
 * work with it.
 */
#include "py/stats.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "model/BM25T.h"
#include "model/Base.h"
#include "py/convert.h"

namespace quillrank::py {

namespace {

const char* const kHowToMake = ": make them with quillrank.corpus_stats and quillrank.merge_stats";

[[noreturn]] void refuse(const std::string& what) { throw pyb::value_error("stats " + what + kHowToMake); }

// The handle returned owns no reference: it stays valid only while the dict keeps the entry.
pyb::handle entry(pyb::handle stats, const char* key) {
    PyObject* v = PyDict_GetItemString(stats.ptr(), key);  // borrowed
    if (!v) refuse(std::string("has no '") + key + "' entry");
    return v;
}

uint64_t count_entry(pyb::handle v, const std::string& name) {
    uint64_t c;
    if (!load_count(v, c)) refuse("'" + name + "' must be an int from 0 to 2**64 - 1");
    return c;
}

// An entry that is one value for a corpus of plain documents, or a list of
// one value per field.
template <class One>
void per_field(pyb::handle v, const char* name, One one) {
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        pyb::sequence items = pyb::reinterpret_borrow<pyb::sequence>(v);
        // The index goes into the name, so a bad second field is reported as 'total_len[1]'.
        for (size_t i = 0; i < items.size(); ++i) one(items[i], std::string(name) + "[" + std::to_string(i) + "]");
    } else {
        one(v, name);
    }
}

template <class T>
pyb::dict entries_dict(const TermEntries<T>& e) {
    pyb::dict out;
    // decode's result is taken over without adding a reference, so the object must be a new one.
    for (size_t i = 0; i < e.values.size(); ++i) out[pyb::reinterpret_steal<pyb::object>(decode(e.terms[i]))] = pyb::cast(e.values[i]);
    return out;
}

// Whether a corpus lists fields of documents rather than documents: the
// first token or document found tells. A corpus of nothing but empty lists
// is taken for documents.
bool holds_fields(pyb::handle corpus) {
    // Other iterables are turned down unread, so a generator loses no items here.
    if (!PyList_Check(corpus.ptr()) && !PyTuple_Check(corpus.ptr())) return false;
    for (pyb::handle item : corpus) {
        if (!PyList_Check(item.ptr()) && !PyTuple_Check(item.ptr())) return false;
        // An empty item could be a document or a field, so the next one decides: [[], [["a"]]]
        // holds fields, [[], ["a"]] documents.
        if (pyb::len(item) == 0) continue;
        pyb::handle first = pyb::reinterpret_borrow<pyb::sequence>(item)[0];
        return PyList_Check(first.ptr()) || PyTuple_Check(first.ptr());
    }
    return false;
}

pyb::dict stats_dict(const ShardStats& s, bool fields) {
    pyb::dict out;
    out["doc_n"] = s.doc_n;
    if (fields) {
        pyb::list total, df;
        for (size_t i = 0; i < s.fields(); ++i) {
            total.append(s.total_len[i]);
            df.append(entries_dict(s.df[i]));
        }
        out["total_len"] = total;
        out["df"] = df;
    } else {
        // Reads field 0 unconditionally, so the statistics must have at least one field even for
        // plain documents.
        out["total_len"] = s.total_len[0];
        out["df"] = entries_dict(s.df[0]);
    }
    return out;
}

}  // namespace

bool load_stats(pyb::handle src, StatsArg& out) {
    if (src.is_none()) {
        out.stats.reset();
        return true;
    }
    // False means the argument has the wrong type altogether; a dict with bad contents throws from
    // refuse instead.
    if (!PyDict_Check(src.ptr())) return false;
    auto s = std::make_shared<ShardStats>();
    s->doc_n = count_entry(entry(src, "doc_n"), "doc_n");
    per_field(entry(src, "total_len"), "total_len",
              [&](pyb::handle v, const std::string& name) { s->total_len.push_back(count_entry(v, name)); });
    per_field(entry(src, "df"), "df", [&](pyb::handle v, const std::string& name) {
        s->df.emplace_back();
        if (!load_term_counts(v, s->df.back())) refuse("'" + name + "' must be a dict of str to int");
    });
    // Two total lengths with a single df dict are refused, and so are two empty lists, which agree
    // but describe no field.
    if (s->df.size() != s->total_len.size() || s->df.empty()) {
        refuse("give " + std::to_string(s->total_len.size()) + " total length(s) and " + std::to_string(s->df.size()) +
               " df dict(s); they must agree, one per field");
    }
    // This entry alone tells whether sums were folded; once it is present, the three folded_
    // entries are required as well.
    if (PyObject* sums = PyDict_GetItemString(src.ptr(), "sum_log_c")) {
        s->sum_log_c.emplace();
        if (!load_term_doubles(sums, *s->sum_log_c)) refuse("'sum_log_c' must be a dict of str to float");
        s->folded_docs = count_entry(entry(src, "folded_docs"), "folded_docs");
        if (!load_double(entry(src, "folded_b"), s->folded_b)) refuse("'folded_b' must be a float");
        TfChoice tf;
        pyb::handle mode = entry(src, "folded_tf");
        // None is refused up front because the mode is dereferenced below and must be set.
        if (mode.is_none() || !load_tf_choice(mode, tf)) refuse("'folded_tf' must be \"presence\" or \"count\"");
        s->folded_tf = *tf.mode;
    }
    out.stats = std::move(s);
    return true;
}

pyb::dict corpus_stats(pyb::handle corpus, std::optional<bool> fields) {
    const bool by_field = fields.value_or(holds_fields(corpus));
    // Counted piece by piece as it converts, as a build's corpus is.
    BuildFields input;
    const bool ok = by_field ? load_build_fields(corpus, input) : load_build_field(corpus, input);
    if (!ok) {
        throw pyb::type_error(by_field ? "corpus_stats(): corpus must be a list of fields, each a list of token lists"
                                       : "corpus_stats(): corpus must be a list of token lists");
    }
    ShardStats stats;
    {
        // The GIL is taken back at the end of this block, before stats_dict creates Python
        // objects.
        pyb::gil_scoped_release unlocked;
        stats = corpus_statistics(input.ready());
    }
    return stats_dict(stats, by_field);
}

pyb::dict fold_log_c(BuildCorpus& corpus, pyb::dict stats, double b, const TfChoice& tf) {
    StatsArg arg;
    load_stats(stats, arg);
    // Starts from the sums of earlier folds, or from none, so passing each result on as the next
    // shard's stats accumulates them.
    TermEntries<double> carry = arg.stats->sum_log_c.value_or(TermEntries<double>());
    uint64_t folded = arg.stats->folded_docs;
    {
        pyb::gil_scoped_release unlocked;
        BM25T::fold_log_c(corpus.ready(), *arg.stats, b, tf.mode.value_or(TfMode::presence), carry, folded);
    }
    // The copy is shallow: the caller's dict gains no entries, but nested df dicts are shared with
    // the result.
    PyObject* copy = PyDict_Copy(stats.ptr());
    if (!copy) throw pyb::error_already_set();
    pyb::dict out = pyb::reinterpret_steal<pyb::dict>(copy);
    out["sum_log_c"] = entries_dict(carry);
    out["folded_docs"] = folded;
    out["folded_b"] = b;
    // Records the mode the fold used, with the same default of presence, so both places must
    // change together.
    out["folded_tf"] = tf_mode_name(tf.mode.value_or(TfMode::presence));
    return out;
}

}  // namespace quillrank::py
