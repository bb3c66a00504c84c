"""Shared fixtures, and the ``serial`` marker.

The suite runs its tests on every core at once (``-n auto --dist loadgroup``
in pyproject.toml; two workers per core). A test that depends on when it
gets the CPU says so with ``@pytest.mark.serial`` (on the function, on one
``pytest.param`` case, or in a module's ``pytestmark``): the serial tests all
go to one worker, which runs them one after another, so that no two of them
compete. Mark a test serial when it, for instance,

- sends a signal (SIGINT, a timer) into a call after a delay, or waits for a
  child to reach some point within a deadline;
- races many threads on one object, or otherwise counts on the interleavings
  a machine that is not overcommitted gives.

Such a test must still pass beside other busy tests, as it would on a
shared machine. A test that is merely slow spreads best and needs no marker.
Run with ``-n 0`` to have every test in one process.
"""

import os

import pytest


def pytest_xdist_auto_num_workers(config):
    # Many tests wait: on child interpreters, on Dask, on a timer. Two workers
    # per core keep the cores busy (the plain suite on 2 cores: 181 s with
    # two workers, 128 s with four).
    return 2 * len(os.sched_getaffinity(0))


def pytest_collection_modifyitems(items):
    for item in items:
        if item.get_closest_marker("serial"):
            item.add_marker(pytest.mark.xdist_group("serial"))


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
