#include "core/index/packed_terms.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/threads/interrupt.h"
#include "core/threads/parallel.h"

namespace quillrank {

namespace {

size_t put_entry(uint8_t* out, uint32_t term, uint64_t count) {
    const uint64_t v = (static_cast<uint64_t>(term) << 1) | (count != 1 ? 1 : 0);
    size_t n = varint::put(out, v);
    if (count != 1) n += varint::put(out + n, count);
    return n;
}

}  // namespace

size_t PackedDocTerms::entries_of(size_t doc) const {
    size_t n = 0;
    for_each(doc, [&n](uint32_t, uint64_t) { ++n; });
    return n;
}

template <class Id>
void PackedDocTerms::append_with(const DocTermCounts& raw, Id id) {
    // Bytes go through a buffer one document at a time, so that the array
    // grows by whole documents.
    std::vector<uint8_t> buf;
    for (size_t d = 0; d < raw.size(); ++d) {
        const uint64_t begin = raw.begin_of(d), end = raw.end_of(d);
        buf.resize(static_cast<size_t>(end - begin) * 2 * varint::kMaxBytes);
        size_t n = 0;
        for (uint64_t e = begin; e < end; ++e) n += put_entry(buf.data() + n, id(raw.term(e)), raw.count(e));
        bytes_.append(buf.data(), n);
        ends_.push_back(bytes_.size());
        entries_ += end - begin;
    }
}

void PackedDocTerms::append(const DocTermCounts& raw) {
    append_with(raw, [](uint32_t t) { return t; });
}

void PackedDocTerms::append_renumbered(const DocTermCounts& raw, const std::vector<uint32_t>& new_id) {
    append_with(raw, [&new_id](uint32_t t) { return new_id[t]; });
}

void PackedDocTerms::append(const PackedDocTerms& other) {
    const uint64_t base = bytes_.size();
    bytes_.append(other.bytes_.data(), other.bytes_.size());
    ends_.reserve(ends_.size() + other.ends_.size());
    for (uint64_t end : other.ends_) ends_.push_back(base + end);
    entries_ += other.entries_;
}

void PackedDocTerms::clear() {
    ends_.release();
    bytes_.release();
    entries_ = 0;
}

void PackedDocTerms::mark(std::vector<char>& live) const {
    for (size_t d = 0; d < size(); ++d) for_each(d, [&live](uint32_t t, uint64_t) { live[t] = 1; });
}

void PackedDocTerms::renumber(const std::vector<uint32_t>& new_id) {
    PackedDocTerms renumbered = kept({}, new_id);
    swap(renumbered);
}

PackedDocTerms PackedDocTerms::kept(const std::vector<char>& removed, const std::vector<uint32_t>& new_id) const {
    // New ids may take more bytes than the old ones: the documents are
    // packed afresh.
    PackedDocTerms out;
    out.ends_.reserve(ends_.size());
    out.bytes_.reserve(bytes_.size());
    uint8_t buf[2 * varint::kMaxBytes];
    for (size_t d = 0; d < size(); ++d) {
        if (d < removed.size() && removed[d]) continue;
        for_each(d, [&](uint32_t t, uint64_t c) {
            out.bytes_.append(buf, put_entry(buf, new_id[t], c));
            ++out.entries_;
        });
        out.ends_.push_back(out.bytes_.size());
        // A renumbering runs inside writers that change several members in
        // turn and must not stop half way; a removal builds a model aside.
        if (!removed.empty() && d % 4096 == 4095) poll_interrupt();
    }
    return out;
}

Postings PackedDocTerms::transpose(uint64_t n_docs, uint32_t vocab_size, bool with_counts) const {
    return transpose(n_docs, 0, vocab_size, documents_per_term(n_docs, vocab_size), with_counts);
}

PackedDocTerms::TermCounts PackedDocTerms::documents_per_term(uint64_t n_docs, uint32_t vocab_size) const {
    // Runs of documents are counted (and later transposed) side by side
    // while their counters cost less than a quarter of what the postings do.
    const size_t runs = std::max<size_t>(
        1, std::min<uint64_t>({num_threads(), n_docs / 4096 + 1, entries_ / (4 * uint64_t{vocab_size} + 1)}));
    std::vector<std::vector<uint64_t>> seen(runs, std::vector<uint64_t>(vocab_size, 0));
    parallel_for(runs, [&](size_t, size_t r) {
        std::vector<uint64_t>& mine = seen[r];
        for (uint64_t d = n_docs * r / runs, end = n_docs * (r + 1) / runs; d < end; ++d) {
            for_each(d, [&mine](uint32_t t, uint64_t) { ++mine[t]; });
        }
    });
    TermCounts out;
    out.total = seen[0];
    for (size_t r = 1; r < runs; ++r) {
        for (uint32_t t = 0; t < vocab_size; ++t) out.total[t] += seen[r][t];
    }
    if (runs > 1) out.per_run = std::move(seen);
    return out;
}

Postings PackedDocTerms::transpose(uint64_t n_docs, uint32_t first, uint32_t last, const TermCounts& counts,
                                   bool with_counts) const {
    Postings p;
    p.first = first;
    const size_t width = last - first;
    p.offsets.assign(width + 1, 0);
    for (size_t t = 0; t < width; ++t) p.offsets[t + 1] = p.offsets[t] + counts.total[first + t];
    p.docs.resize(p.offsets.back());
    if (with_counts) p.counts.resize(p.docs.size());
    // Each run of documents fills the places the runs before it leave free,
    // so every term's documents stay ascending.
    const size_t runs = std::max<size_t>(1, counts.per_run.size());
    std::vector<std::vector<uint64_t>> next(runs, std::vector<uint64_t>(width));
    for (size_t t = 0; t < width; ++t) {
        uint64_t at = p.offsets[t];
        for (size_t r = 0; r < runs; ++r) {
            next[r][t] = at;
            at += runs == 1 ? counts.total[first + t] : counts.per_run[r][first + t];
        }
    }
    parallel_for(runs, [&](size_t, size_t r) {
        std::vector<uint64_t>& at = next[r];
        for (uint64_t d = n_docs * r / runs, end = n_docs * (r + 1) / runs; d < end; ++d) {
            for_each(d, [&](uint32_t t, uint64_t c) {
                if (t < first || t >= last) return;
                const uint64_t k = at[t - first]++;
                p.docs[k] = static_cast<uint32_t>(d);
                if (with_counts) p.counts[k] = c;
            });
        }
    });
    return p;
}

namespace {

struct Checked {
    std::string error;
    uint64_t entries = 0;
};

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The first entry of terms[0, n) whose term an earlier entry lists, or n:
// for documents checked without a bitset of the vocabulary.
size_t first_repeat(const uint32_t* terms, size_t n, std::vector<std::pair<uint32_t, size_t>>& scratch) {
    if (n < 2) return n;
    scratch.resize(n);
    for (size_t i = 0; i < n; ++i) scratch[i] = {terms[i], i};
    std::sort(scratch.begin(), scratch.end());
    size_t first = n;
    for (size_t i = 1; i < n; ++i) {
        if (scratch[i].first == scratch[i - 1].first) first = std::min(first, scratch[i].second);
    }
    return first;
}

// Documents [first, last) of a check, their bytes starting at `begin`.
Checked check_documents(const uint64_t* ends, size_t first, size_t last, uint64_t begin, const uint8_t* bytes,
                        size_t n_bytes, uint32_t vocab_size) {
    Checked c;
    auto outside = [](size_t d) { return "document " + std::to_string(d) + " lies outside its bytes"; };
    if (begin > n_bytes) {
        c.error = outside(first - 1);
        return c;
    }
    // The terms of the document at hand, marked in a bitset that stays in
    // the cache and is cleared after each document: a term listed twice in
    // one document would give its postings a repeated document. Documents
    // whose bytes are few beside the vocabulary (a model of many small
    // fields) sort their terms instead, so that a check costs what it
    // reads, not the vocabulary's size each time.
    const uint64_t part_end = last > first ? ends[last - 1] : begin;
    const uint64_t part_bytes = part_end >= begin && part_end <= n_bytes ? part_end - begin : n_bytes - begin;
    const bool bitset = vocab_size / 8 <= 4 * part_bytes;
    std::vector<uint64_t> marked(bitset ? (static_cast<size_t>(vocab_size) + 63) / 64 : 0, 0);
    std::vector<uint32_t> listed;
    std::vector<std::pair<uint32_t, size_t>> sorted;
    for (size_t d = first; d < last; ++d) {
        const uint64_t end = ends[d];
        if (end < begin || end > n_bytes) {
            c.error = outside(d);
            return c;
        }
        const uint8_t* p = bytes + begin;
        const uint8_t* stop = bytes + end;
        // A document has at most one entry per byte.
        if (listed.size() < end - begin) listed.resize(static_cast<size_t>(end - begin));
        size_t n_listed = 0;
        while (p < stop) {
            uint64_t v;
            uint32_t w;
            if (stop - p >= 4 && ((w = load32(p)) & 0x808080) != 0x808080) {
                // An entry of at most three bytes (every term id below 2^20),
                // decoded without a branch on its length, which varies from
                // entry to entry too freely to be predicted.
                const uint32_t c0 = w >> 7 & 1, c1 = c0 & w >> 15;
                v = (w & 0x7f) | (w >> 1 & (0x7f << 7) & (0 - c0)) | (w >> 2 & (0x7f << 14) & (0 - c1));
                p += 1 + c0 + c1;
            } else {
                p = varint::get_checked(p, stop, v);
            }
            if (p && (v & 1)) {
                uint64_t count;
                p = varint::get_checked(p, stop, count);
            }
            if (!p) {
                c.error = "an entry of document " + std::to_string(d) + " runs past its end";
                break;
            }
            const uint64_t term = v >> 1;
            if (term >= vocab_size) {
                c.error = "document " + std::to_string(d) + ": term id " + std::to_string(term) + " beyond the vocabulary";
                break;
            }
            if (bitset) {
                uint64_t& word = marked[term >> 6];
                const uint64_t bit = uint64_t{1} << (term & 63);
                if (word & bit) {
                    c.error = "document " + std::to_string(d) + " lists term id " + std::to_string(term) + " twice";
                    return c;
                }
                word |= bit;
            }
            listed[n_listed++] = static_cast<uint32_t>(term);
        }
        if (!bitset) {
            // A repeat among the entries read comes before any fault after them.
            const size_t repeat = first_repeat(listed.data(), n_listed, sorted);
            if (repeat < n_listed) {
                c.error = "document " + std::to_string(d) + " lists term id " + std::to_string(listed[repeat]) + " twice";
            }
        }
        if (!c.error.empty()) return c;
        if (bitset) {
            for (size_t i = 0; i < n_listed; ++i) marked[listed[i] >> 6] = 0;
        }
        c.entries += n_listed;
        begin = end;
    }
    return c;
}

}  // namespace

std::string PackedDocTerms::check(const uint64_t* ends, size_t n_docs, const uint8_t* bytes, size_t n_bytes,
                                  uint32_t vocab_size, uint64_t& entries) {
    entries = 0;
    // Parts of documents checked on the pool; the first error in document
    // order is the one reported, as a single pass would.
    constexpr size_t kPart = 1 << 16;
    const size_t parts = (n_docs + kPart - 1) / kPart;
    std::vector<Checked> results(parts);
    parallel_for(parts, [&](size_t, size_t i) {
        const size_t first = i * kPart, last = std::min(n_docs, first + kPart);
        results[i] = check_documents(ends, first, last, first == 0 ? 0 : ends[first - 1], bytes, n_bytes, vocab_size);
    });
    for (const Checked& c : results) {
        if (!c.error.empty()) return c.error;
        entries += c.entries;
    }
    if ((n_docs == 0 ? 0 : ends[n_docs - 1]) != n_bytes) return "bytes past the last document";
    return {};
}

}  // namespace quillrank
