"""Shared fixtures: the host package's input object, imported modules, array layouts."""

import importlib
import sys

import numpy as np
import pytest

NEXARO = "quorvane.algorithms.src.nexaro.binaries."
ARBOREL = "quorvane.algorithms.src.arborel.binaries."
MODULES = {
    "nexmesh": NEXARO + "nexmesh",
    "nexaro_bfs": NEXARO + "nexaro_bfs",
    "nexaro_lp": NEXARO + "nexaro_lp",
    "arborel_mst": ARBOREL + "arborel_mst",
    "arborel_core": ARBOREL + "arborel_core",
}

BIG = (1 << 20,)
RESIZE_REFUSED = "cannot resize an array that references or is referenced"
CLOSE_REFUSED = "cannot close exported pointers exist"
# A Python class may export its buffer through `__buffer__` from 3.12 on.
needs_buffer_dunder = pytest.mark.skipif(sys.version_info < (3, 12), reason="__buffer__ needs Python 3.12")


def load(short_name):
    """Import one of the native modules by its short name, skipping if it is not built."""
    try:
        return importlib.import_module(MODULES[short_name])
    except ModuleNotFoundError as exc:  # module not built yet
        pytest.skip(f"{short_name} is not built: {exc}")


def pair(module, adjacency, weights=None):
    """Fill an INT64/FLOAT32 pair of `module`'s GraphWrapper containers from literal lists.

    Without ``weights`` every stored edge weighs 1.0.
    """
    n = len(adjacency)
    conn = module.GraphWrapper(n, 0, n)
    wts = module.GraphWrapper(n, 1, n)
    if weights is None:
        weights = [[1.0] * len(nbrs) for nbrs in adjacency]
    for v, nbrs in enumerate(adjacency):
        for u in nbrs:
            conn.append(v, u)
    for v, ws in enumerate(weights):
        for x in ws:
            wts.append(v, x)
    return conn, wts


def as_ctypes(a):
    """A ctypes array holding a copy of `a`'s values (its buffer export leaves
    strides NULL)."""
    obj = np.ctypeslib.as_ctypes_type(a.dtype)
    for extent in reversed(a.shape):
        obj = obj * extent
    obj = obj()
    np.frombuffer(obj, a.dtype).reshape(a.shape)[...] = a
    return obj


class Rebound:
    """Rebinds module attributes for one call and puts them back after."""

    def __init__(self, module, **names):
        self.module, self.names = module, names

    def __enter__(self):
        self.saved = {name: getattr(self.module, name) for name in self.names}
        for name, value in self.names.items():
            setattr(self.module, name, value)

    def __exit__(self, *exc):
        for name, value in self.saved.items():
            setattr(self.module, name, value)


class NumpyProxy:
    """Stands in for a module's `np`, replacing some attributes."""

    def __init__(self, **replace):
        self.replace = replace

    def __getattr__(self, name):
        return self.replace.get(name, getattr(np, name))


def traceback_entries(exc):
    """(function name, file name) of each traceback entry of an exception (or
    of pytest's ExceptionInfo), outermost first."""
    exc = getattr(exc, "value", exc)
    entries, tb = [], exc.__traceback__
    while tb is not None:
        entries.append((tb.tb_frame.f_code.co_name, tb.tb_frame.f_code.co_filename))
        tb = tb.tb_next
    return entries


class RecordingNumpy:
    """Stands in for a module's `np`: records each attribute read, and lets a
    test replace what an attribute gives."""

    def __init__(self, **replace):
        self.reads = []
        self.replace = replace

    def __getattr__(self, name):
        self.reads.append(name)
        return self.replace.get(name, getattr(np, name))


class AlgorithmInput:
    """Stand-in for the host package's ``_AlgorithmInput``.

    Holds what the native modules read: ``n``, ``labeled_count``,
    ``labeled_indices`` (writable C-contiguous int64), ``data`` (2-D float32,
    a row per point) and ``get_labeled()`` (the labelled rows, in the order of
    ``labeled_indices``).
    """

    def __init__(self, data, labeled_indices, labels=None):
        self.data = np.ascontiguousarray(data, dtype=np.float32)
        self.labeled_indices = np.ascontiguousarray(labeled_indices, dtype=np.int64).copy()
        self.n = self.data.shape[0]
        self.labeled_count = self.labeled_indices.shape[0]
        self.labels = labels

    def get_labeled(self):
        return self.data[self.labeled_indices]


@pytest.fixture
def make_input():
    return AlgorithmInput


@pytest.fixture(params=["contiguous", "strided", "readonly", "fortran"])
def layout(request):
    """A function that re-lays a 2-D array out without changing its values."""

    def relay(a):
        a = np.asarray(a)
        if request.param == "contiguous":
            return np.ascontiguousarray(a)
        if request.param == "strided":
            big = np.zeros((a.shape[0] * 2,) + a.shape[1:], dtype=a.dtype)
            big[::2] = a
            return big[::2]
        if request.param == "readonly":
            b = np.array(a)
            b.setflags(write=False)
            return b
        return np.asfortranarray(a)

    relay.name = request.param
    return relay
