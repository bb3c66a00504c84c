"""Dense, literal model of BM25F, in the style of reference.py.

Every field's statistics are the single-field statistics of reference.init
run on that field alone; the fields are then merged term by term in field
order and saturated once.  Vectors are held in full and each formula is
evaluated in the operation order the C++ uses, so the extension's results
must match these bit for bit.
"""

import reference as ref

# Attributes a BM25F object exposes, the inherited ones included.
ATTRS = (
    "k", "b", "w", "doc_n", "avgdl", "dl", "df", "freq", "idf", "tf",
    "field_avgdl", "field_dl", "total_df", "field_freq",
)

# Model file keys in the order they are written.
FILE_KEYS = (
    "k", "b", "w", "doc_n", "field_dl", "field_avgdl", "field_freq", "field_df", "total_df", "tf", "idf",
)


def fitted(values, field_n, fill):
    """Cut to field_n entries or pad with ``fill``."""
    values = [float(v) for v in values][:field_n]
    return values + [fill] * (field_n - len(values))


@ref.ieee
def contribution(presence, w, dl, b, avgdl):
    return presence * w / (((dl * b) / avgdl) + (1.0 - b))


@ref.ieee
def saturate(v, k):
    return ((1.0 + k) * v) / (k + v)


class BM25F(ref.Model):
    """A BM25F model with the same members (and attribute names) as the extension's."""

    def __init__(self):
        super().__init__()
        self.k = 0.0
        self.b = []
        self.w = []
        self.field_dl = []
        self.field_avgdl = []
        self.total_df = {}
        self.field_df = []
        self.field_freq = []
        self.tf_mode = "presence"

    def set_model(self, corpus, k=1.5, b=(0.75, 0.75), w=(3.0, 1.0), *, tf="presence"):
        self.tf_mode = tf
        field_n = len(corpus)
        b = fitted(b, field_n, 0.75)
        w = fitted(w, field_n, 1.0)
        self.k, self.b, self.w = float(k), b, w
        for field in corpus:
            scratch = ref.Model()
            ref.init(scratch, field)
            self.doc_n = scratch.doc_n
            self.field_dl.append(scratch.dl)
            self.field_avgdl.append(scratch.avgdl)
            self.field_df.append(scratch.df)
            self.field_freq.append(scratch.freq)
            for word in scratch.df:
                self.total_df[word] = self.total_df.get(word, 0.0) + 1.0
        self.set_tf(field_n, k, b, w)
        self.set_idf()

    def set_tf(self, field_n, k, b, w):
        n = self.doc_n
        for i in range(field_n):
            for word in self.field_df[i]:
                tf_vector = [0.0] * n
                for j in range(n):
                    if word in self.field_freq[i][j]:
                        tf_vector[j] += ref.frequency(self.field_freq[i][j], word, self.tf_mode)
                for j in range(n):
                    tf_vector[j] = contribution(
                        tf_vector[j], w[i], float(self.field_dl[i][j]), b[i], self.field_avgdl[i]
                    )
                if word in self.tf:
                    # Only the first doc_n entries take part; any beyond stay.
                    old = self.tf[word]
                    self.tf[word] = [old[j] + tf_vector[j] for j in range(n)] + old[n:]
                else:
                    self.tf[word] = tf_vector
        for word, weights in self.tf.items():
            self.tf[word] = [saturate(weights[j], k) for j in range(n)] + weights[n:]

    def set_idf(self):
        n_plus_1 = float((self.doc_n + 1) % ref.U64)
        for word, count in self.total_df.items():
            self.idf[word] = ref.ln(n_plus_1) - ref.ln(count + 0.5)

    def attributes(self):
        return {name: getattr(self, name) for name in ATTRS}

    def file_dict(self):
        """What save_model writes for this model, key order included."""
        return {key: getattr(self, key) for key in FILE_KEYS}


def attributes_of(obj):
    """Every attribute of an extension BM25F object, by the names of ATTRS."""
    return {name: getattr(obj, name) for name in ATTRS}


def build(corpus, *params):
    model = BM25F()
    model.set_model(corpus, *params)
    return model
