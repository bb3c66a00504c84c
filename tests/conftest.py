import pytest


@pytest.fixture
def table_model():
    """Factory for a Base that holds hand-written tf/idf tables instead of a built model."""
    import quillrank

    def make(tf, idf, doc_n, cls=None):
        model = (cls or quillrank.Base)()
        model.tf = tf
        model.idf = idf
        model.doc_n = doc_n
        return model

    return make
