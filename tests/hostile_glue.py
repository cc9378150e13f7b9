"""Hostile-callback cases for the shared glue and arborel_mst area (run by test_hostile_callbacks.py).

Each case is a function that takes no argument, runs one call with the
interference and asserts a sound outcome; CASES lists them with readable ids.
"""

import _thread
import heapq
import sys
import time
import weakref

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided
from scipy.spatial.distance import squareform

from conftest import NumpyProxy, Rebound, load, needs_buffer_dunder

CASES = []


def case(id, *marks):
    def register(fn):
        CASES.append(pytest.param(fn, id=id, marks=marks))
        return fn

    return register


# ---------------------------------------------------------------------------
# Argument parsing. `_thread.start_new_thread(f, args, kwargs)` hands the
# caller's own dict to `f` (a type's tp_new, a function's tp_call), not a copy,
# so an argument's `__int__` can clear it while later arguments are still to
# be converted.


def run_with_own_dict(fn, args, kwargs, finished):
    """Run fn(*args, **kwargs) on a new thread with `kwargs` itself as its
    keyword dict, until `finished()` says it returned or it raised; return the
    exceptions it left unhandled."""
    errors = []
    hook = sys.unraisablehook
    sys.unraisablehook = lambda unraisable: errors.append(unraisable.exc_value)
    try:
        _thread.start_new_thread(fn, args, kwargs)
        deadline = time.monotonic() + 30
        while not errors and not finished() and time.monotonic() < deadline:
            time.sleep(0.005)
        assert errors or finished(), "the call did not end"
    finally:
        sys.unraisablehook = hook
    return errors


class ClearsWhenConverted:
    """An integer whose conversion clears the dict the call was given."""

    def __init__(self, kwargs, value):
        self.kwargs, self.value = kwargs, value

    def __int__(self):
        self.kwargs.clear()
        return self.value


class Int:
    """An integer whose only reference is the call's keyword dict."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


def built_with_own_dict(module, args, kwargs):
    made = []

    class Recorded(load(module).GraphWrapper):
        def __init__(self, *args, **kwargs):
            made.append(self)

    assert run_with_own_dict(Recorded, args, kwargs, lambda: made) == []
    (g,) = made
    return g


def new_keywords_cleared(module):
    def run():
        d = {}
        d.update(count=ClearsWhenConverted(d, 2), dtype=Int(0), max_size=Int(1))
        g = built_with_own_dict(module, (), d)
        # count 2, INT64, capacity 3: what the arguments said before the clear
        g.append(1, 5)
        assert [a.tolist() for a in g.to_numpy_all()] == [[], [5]]
        assert g.to_numpy(1).dtype == np.int64

    return run


for _module in ["arborel_core", "arborel_mst", "nexmesh"]:
    case(f"new-keyword-dict-cleared-by-count-{_module}")(new_keywords_cleared(_module))


@case("new-positional-count-clears-keyword-dict")
def new_positional_count_clears_keywords():
    d = {}
    d.update(dtype=Int(1), max_size=Int(2))
    g = built_with_own_dict("nexmesh", (ClearsWhenConverted(d, 1),), d)
    g.append(0, 0.5)
    assert g.to_numpy(0).tolist() == [0.5]
    assert g.to_numpy(0).dtype == np.float32


@case("method-keyword-dict-cleared-by-index")
def method_keywords_cleared():
    # GraphWrapper.append is the module's own function object, called with the
    # container by position and the dict as its keywords.
    gw = load("arborel_core").GraphWrapper
    g = gw(2, 0, 2)
    d = {}
    d.update(index=ClearsWhenConverted(d, 1), value=Int(7))
    assert run_with_own_dict(gw.append, (g,), d, lambda: g.to_numpy(1).size) == []
    assert [a.tolist() for a in g.to_numpy_all()] == [[], [7]]


# ---------------------------------------------------------------------------
# prim_mst: the distance matrix and `visited` are read between calls that run
# Python code (the containers, `np.zeros`, every `heappush` and `heappop`).

POINTS = np.random.default_rng(7).normal(size=(12, 3))


def plain_tree(X):
    c, w = load("arborel_mst").prim_mst(X)
    return [a.tolist() for a in c.to_numpy_all()], [a.tolist() for a in w.to_numpy_all()]


def tree_of(result):
    c, w = result
    return [a.tolist() for a in c.to_numpy_all()], [a.tolist() for a in w.to_numpy_all()]


def try_resize(get_array, shape, outcomes):
    """Resize the array `get_array()` gives, as a temporary (so that NumPy's
    reference check counts no name of ours), or record NumPy's refusal."""
    try:
        get_array().resize(shape)
        outcomes.append("resized")
    except ValueError:  # NumPy's own refusal: someone else still holds it
        outcomes.append("refused")


@case("prim-matrix-kept-and-resized-by-np-zeros")
def prim_matrix_resized_by_zeros():
    mst = load("arborel_mst")
    expected = plain_tree(POINTS)
    stash, outcomes = [], []

    def keeping_squareform(distances):
        stash.append(np.array(squareform(distances)))
        return stash[-1]

    def zeros(*args, **kwargs):
        # more rows of the same width: the first rows keep their values
        try_resize(stash.pop, (1 << 16, 12), outcomes)
        return np.zeros(*args, **kwargs)

    with Rebound(mst, squareform=keeping_squareform, np=NumpyProxy(zeros=zeros)):
        got = tree_of(mst.prim_mst(POINTS))
    assert len(outcomes) == 1
    assert got == expected


def weak_base_resized_by_heappush(rebind, shape):
    """prim_mst on the heap path with the names `rebind(store)` gives bound
    in the module; one of them leaves in store["w"] a weak reference to the
    base of an array it hands out, which nothing but that array holds. The
    first heappush turns it into a temporary and resizes it: NumPy's
    reference check lets that through unless the call holds the base."""
    mst = load("arborel_mst")
    expected = plain_tree(POINTS)
    store, outcomes = {}, []

    def heappush(heap, entry):
        if not outcomes:
            try_resize(lambda: [store.pop("w")()].pop(), shape, outcomes)
        heapq.heappush(heap, entry)

    with Rebound(mst, heappush=heappush, **rebind(store)):
        got = tree_of(mst.prim_mst(POINTS))
    assert got == expected
    assert outcomes == ["refused"]


@case("prim-matrix-view-of-weakly-held-base-resized-by-heappush")
def prim_matrix_weak_base_resized_heap():
    def rebind(store):
        def weak_squareform(distances):
            square = squareform(distances)
            base = np.zeros((len(square) + 1, len(square)))
            base[:-1] = square
            store["w"] = weakref.ref(base)
            return base[:-1]

        return {"squareform": weak_squareform}

    weak_base_resized_by_heappush(rebind, (1 << 16, 12))


class OwnBuffer(np.ndarray):
    """An array whose export runs Python code; a view sliced from it reads
    its own data all the same."""

    def __buffer__(self, flags):
        return memoryview(np.asarray(self))


@case("prim-visited-view-of-weakly-held-subclass-resized-by-heappush", needs_buffer_dunder)
def prim_visited_weak_subclass_base_resized_heap():
    def rebind(store):
        def zeros(n, dtype=None):
            base = np.zeros(n + 1, dtype).view(OwnBuffer).copy()  # owns its data
            store["w"] = weakref.ref(base)
            return base[:n].view(np.ndarray)

        return {"np": NumpyProxy(zeros=zeros)}

    weak_base_resized_by_heappush(rebind, (1 << 16,))


class ExportsView:
    """Exports the memory of an array it reaches only through a memoryview.
    An export of it holds that memoryview, whose own export of the array adds
    one reference to it: NumPy's reference check then lets a resize through
    while the export still points at the old memory."""

    def __init__(self, array):
        self.view = memoryview(array)

    def __buffer__(self, flags):
        self.view = memoryview(self.view.obj)
        return self.view

    def array(self):
        return self.view.obj


@case("prim-visited-export-over-array-resized-by-heappush", needs_buffer_dunder)
def prim_visited_export_resized_heap():
    mst = load("arborel_mst")
    expected = plain_tree(POINTS)
    holder, outcomes = [], []

    def zeros(*args, **kwargs):
        holder.append(ExportsView(np.zeros(*args, **kwargs)))
        return holder[-1]

    def heappush(heap, entry):
        if len(outcomes) < 3:  # moves the array each time
            try_resize(holder[0].array, (1 << (16 + len(outcomes)),), outcomes)
        heapq.heappush(heap, entry)

    with Rebound(mst, np=NumpyProxy(zeros=zeros), heappush=heappush):
        got = tree_of(mst.prim_mst(POINTS))
    assert outcomes == ["resized"] * 3
    assert got == expected
    # every vertex was marked in the array as it stands now
    visited = holder[0].array()
    assert visited[:12].all() and not visited[12:].any()


@case("prim-visited-bytearray-resized-by-heappush")
def prim_visited_bytearray_resized_heap():
    # A bytearray refuses to resize while it is exported.
    mst = load("arborel_mst")
    expected = plain_tree(POINTS)
    kept, outcomes = [], []

    def zeros(n, dtype=None):
        kept.append(bytearray(n))
        return kept[-1]

    def heappush(heap, entry):
        if not outcomes:
            try:
                kept[0].extend(bytes(1 << 16))
                outcomes.append("resized")
            except BufferError:
                outcomes.append("refused")
        heapq.heappush(heap, entry)

    with Rebound(mst, np=NumpyProxy(zeros=zeros), heappush=heappush):
        got = tree_of(mst.prim_mst(POINTS))
    assert got == expected
    assert outcomes in (["refused"], ["resized"])


# ---------------------------------------------------------------------------
# An as_strided view lies over NumPy's holder of an `__array_interface__`,
# which keeps the original array in its `base`: that array is held for the
# call, although only the holder references it.


@case("as-strided-source-resized-by-a-later-argument", needs_buffer_dunder)
def as_strided_source_resized():
    nm = load("nexmesh")
    store, outcomes = {"x": np.float32([1, 4, 0, 0])}, []
    distances = as_strided(store["x"], shape=(2**40, 2), strides=(0, 4))

    class Connections(np.ndarray):
        # taken after the distances: tries to resize the array beneath them
        def __buffer__(self, flags):
            try_resize(lambda: store.pop("x"), (1 << 20,), outcomes)
            return memoryview(self.view(np.ndarray))

    connections = np.array([0, 1], np.int64).view(Connections)
    got = nm._find_idx_set(distances, np.array([0, 1], np.int64), connections, np.array([2, 1], np.float32))
    assert outcomes == ["refused"]
    assert got == {1}


# ---------------------------------------------------------------------------
# The owner of an array's memory is found however long the chain of bases
# above it: views and memoryviews taken in turn are not collapsed into one.


@case("long-chain-of-views-over-weakly-held-root-resized-by-to-numpy")
def long_chain_root_resized():
    nb = load("nexaro_bfs")
    store, outcomes, made = {}, [], []

    def zeros(n, dtype=None):
        made.append(n)
        if len(made) > 1:
            return np.zeros(n, dtype)
        root = np.zeros(n, dtype)
        store["w"] = weakref.ref(root)
        view = root
        for _ in range(100):
            view = np.asarray(memoryview(view))
        return view  # visited

    class Graph:
        def to_numpy(self, v):
            if not outcomes:
                # the weak reference goes too: NumPy refuses while one exists
                try_resize(lambda: [store.pop("w")()].pop(), (1 << 16,), outcomes)
            return np.array([u for u in (v - 1, v + 1) if 0 <= u < 4], np.int64)

    class X:
        n, labeled_indices, labeled_count = 4, np.array([1], np.int64), 1

    with Rebound(nb, np=NumpyProxy(zeros=zeros)):
        components, flags = nb.find_connected_components(X(), Graph())
    assert outcomes == ["refused"]
    assert components == [([0, 1, 2, 3], 1)]
    assert flags.tolist() == [1, 1, 1, 1]
