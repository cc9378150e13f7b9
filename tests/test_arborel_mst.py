"""arborel_mst: Prim's minimum spanning tree of the complete graph of pairwise distances."""

import builtins
import ctypes
import heapq
import importlib
import importlib.machinery
import importlib.util
import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import types
from collections import Counter, deque

import numpy as np
import pytest
from scipy.sparse.csgraph import minimum_spanning_tree
from scipy.spatial.distance import pdist, squareform

from conftest import ARBOREL, MODULES, load, traceback_entries

FULL = MODULES["arborel_mst"]
SOURCE = "algorithms/src/arborel/source/arborel_mst"


@pytest.fixture(scope="module")
def mst():
    return load("arborel_mst")


def python_heappush(heap, entry):
    # Not heapq.heappush itself, so prim_mst has to run its Python-level heap loop.
    heapq.heappush(heap, entry)


@pytest.fixture(params=["native", "python-heap"])
def prim(request, mst, monkeypatch):
    """prim_mst, run either as shipped or with the heap rebound to force the Python-level path."""
    if request.param == "python-heap":
        monkeypatch.setattr(mst, "heappush", python_heappush)
    return mst.prim_mst


def exactly(message):
    return "^" + re.escape(message) + "$"


def tree(result):
    connections, weights = result
    return (
        [a.tolist() for a in connections.to_numpy_all()],
        [a.tolist() for a in weights.to_numpy_all()],
    )


def reference_prim(X, metric="euclidean"):
    """Prim's algorithm over heapq tuples (weight, vertex, parent), lazy deletion, pushes in vertex order."""
    n = X.shape[0]
    connections = [[] for _ in range(n)]
    weights = [[] for _ in range(n)]
    if n == 0:
        return connections, weights
    D = squareform(pdist(X, metric=metric))
    visited = [False] * n
    heap = [(0.0, 0, -1)]
    while heap:
        w, u, parent = heapq.heappop(heap)
        if visited[u]:
            continue
        visited[u] = True
        if parent != -1:
            connections[u].append(parent)
            connections[parent].append(u)
            weights[u].append(float(np.float32(w)))
            weights[parent].append(float(np.float32(w)))
        for v in range(n):
            if not visited[v]:
                heapq.heappush(heap, (float(D[u, v]), v, u))
    return connections, weights


def assert_same_tree(got, expected):
    (gc, gw), (ec, ew) = got, expected
    assert gc == ec
    assert len(gw) == len(ew)
    for a, b in zip(gw, ew):
        np.testing.assert_array_equal(np.array(a, dtype=np.float32), np.array(b, dtype=np.float32))


# --------------------------------------------------------------------------- worked examples

SQRT2_32 = float(np.float32(np.sqrt(2.0)))

WORKED = [
    pytest.param([[1.0, 2.0]], [[]], [[]], id="one-point"),
    pytest.param([[0.0, 0.0], [3.0, 4.0]], [[1], [0]], [[5.0], [5.0]], id="two-points"),
    pytest.param([[0.0, 0.0], [1.0, 1.0]], [[1], [0]], [[SQRT2_32], [SQRT2_32]], id="weight-narrowed"),
    pytest.param(
        [[0.0], [3.0], [1.0], [2.0]],
        [[2], [3], [0, 3], [2, 1]],
        [[1.0], [1.0], [1.0, 1.0], [1.0, 1.0]],
        id="four-on-a-line",
    ),
    pytest.param([[0.0], [1.0], [-1.0]], [[1, 2], [0], [0]], [[1.0, 1.0], [1.0], [1.0]], id="tie-smaller-vertex-first"),
    pytest.param(
        [[0.0, 0.0], [0.0, 0.0], [1.0, 0.0]],
        [[1, 2], [0], [0]],
        [[0.0, 1.0], [0.0], [1.0]],
        id="duplicates-smaller-parent-first",
    ),
    # 1 and 1 + 1e-12 are one float32 but two float64 values: the float64 order decides
    pytest.param(
        [[0.0], [1.0 + 1e-12], [-1.0]], [[2, 1], [0], [0]], [[1.0, 1.0], [1.0], [1.0]], id="float64-order"
    ),
]


@pytest.mark.parametrize("points, connections, weights", WORKED)
def test_worked_examples(prim, points, connections, weights):
    assert tree(prim(np.array(points, dtype=np.float64))) == (connections, weights)


def test_no_points_gives_two_empty_containers(prim, mst):
    connections, weights = prim(np.empty((0, 3)))
    assert type(connections) is mst.GraphWrapper and type(weights) is mst.GraphWrapper
    assert connections.to_numpy_all() == [] and weights.to_numpy_all() == []


@pytest.mark.parametrize(
    "points",
    [
        pytest.param([[0.0], [np.nan], [1.0], [3.0]], id="nan-in-the-middle"),
        pytest.param([[np.nan, 0.0], [1.0, 1.0], [0.0, 2.0], [5.0, 1.0]], id="nan-at-the-root"),
        pytest.param([[0.0, 1.0], [2.0, np.nan], [np.nan, 4.0], [1.0, 1.0], [3.0, 3.0]], id="two-nan-points"),
    ],
)
def test_nan_coordinates(prim, points):
    X = np.array(points)
    connections, weights = tree(prim(X))
    assert_same_tree((connections, weights), reference_prim(X))
    n = len(points)
    assert sum(map(len, connections)) == 2 * (n - 1)
    assert all(connections[v] for v in range(n))  # every point is reached
    assert any(np.isnan(w) for ws in weights for w in ws)  # NaN weights are stored as float32 NaN


def test_result_is_a_pair_of_new_containers_of_the_modules_own_type(mst, monkeypatch):
    class Decoy:
        def __init__(self, *args, **kwargs):
            raise AssertionError("prim_mst must not look GraphWrapper up by name")

    real = mst.GraphWrapper
    monkeypatch.setattr(mst, "GraphWrapper", Decoy)
    X = np.array([[0.0, 0.0], [3.0, 4.0]])
    result = mst.prim_mst(X)
    assert type(result) is tuple and len(result) == 2
    connections, weights = result
    assert type(connections) is real and type(weights) is real
    assert [a.dtype for a in connections.to_numpy_all()] == [np.int64] * 2
    assert [a.dtype for a in weights.to_numpy_all()] == [np.float32] * 2
    # max_size is n, so each vertex has room for 3 * n values: 1 stored + 5 more
    for _ in range(5):
        connections.append(0, 1)
        weights.append(0, 1.0)
    for container, value in ((connections, 1), (weights, 1.0)):
        with pytest.raises(OverflowError, match=exactly("Array has reached its maximum size")):
            container.append(0, value)
    assert mst.prim_mst(X)[0] is not connections


# --------------------------------------------------------------------------- layouts and arguments


class ArraySubclass(np.ndarray):
    pass


def test_layouts_give_the_contiguous_tree(prim, layout):
    rng = np.random.default_rng(7)
    points = rng.integers(0, 4, size=(15, 3)).astype(np.float64)  # grid points: plenty of ties
    expected = tree(prim(np.ascontiguousarray(points)))
    X = layout(points)
    before = X.copy()
    flags = (X.flags.writeable, X.flags.c_contiguous, X.flags.f_contiguous)
    assert tree(prim(X)) == expected
    np.testing.assert_array_equal(X, before)
    assert (X.flags.writeable, X.flags.c_contiguous, X.flags.f_contiguous) == flags


def test_ndarray_subclass_is_accepted(prim):
    points = np.array([[0.0], [3.0], [1.0], [2.0]])
    assert tree(prim(points.view(ArraySubclass))) == tree(prim(points))


class StrSubclass(str):
    pass


X3 = np.zeros((3, 2))

ARGUMENT_ERRORS = [
    pytest.param((), {}, TypeError, "prim_mst() takes at least 1 positional argument (0 given)", id="no-args"),
    pytest.param(
        (), {"metric": "euclidean"}, TypeError, "prim_mst() takes at least 1 positional argument (0 given)",
        id="metric-only",
    ),
    pytest.param(
        (X3, "euclidean", None), {}, TypeError, "prim_mst() takes at most 2 positional arguments (3 given)",
        id="three-args",
    ),
    pytest.param((X3,), {"p": 2}, TypeError, "prim_mst() got an unexpected keyword argument 'p'", id="unknown-kw"),
    pytest.param(
        (X3,), {"X": X3}, TypeError, "prim_mst() got multiple values for keyword argument 'X'", id="X-twice"
    ),
    # every keyword is checked for being known before any for a clash
    pytest.param(
        (X3,), {"X": X3, "foo": 1}, TypeError, "prim_mst() got an unexpected keyword argument 'foo'",
        id="unknown-kw-before-X-twice",
    ),
    pytest.param(
        (X3, "euclidean"), {"metric": "cityblock"}, TypeError,
        "prim_mst() got multiple values for keyword argument 'metric'", id="metric-twice",
    ),
    pytest.param(
        (None,), {}, TypeError, "Argument 'X' has incorrect type (expected numpy.ndarray, got NoneType)", id="X-none"
    ),
    pytest.param(
        ([[0.0, 1.0]],), {}, TypeError, "Argument 'X' has incorrect type (expected numpy.ndarray, got list)",
        id="X-list",
    ),
    pytest.param(
        (X3, StrSubclass("euclidean")), {}, TypeError,
        "Argument 'metric' has incorrect type (expected str, got StrSubclass)", id="metric-str-subclass",
    ),
    pytest.param(
        (X3, np.str_("euclidean")), {}, TypeError,
        "Argument 'metric' has incorrect type (expected str, got numpy.str_)", id="metric-numpy-str",
    ),
    pytest.param(
        (X3,), {"metric": lambda u, v: 0.0}, TypeError,
        "Argument 'metric' has incorrect type (expected str, got function)", id="metric-callable",
    ),
    pytest.param(
        (X3, b"euclidean"), {}, TypeError, "Argument 'metric' has incorrect type (expected str, got bytes)",
        id="metric-bytes",
    ),
    # X's type, then metric's type, then X's buffer
    pytest.param(
        (None, 1), {}, TypeError, "Argument 'X' has incorrect type (expected numpy.ndarray, got NoneType)",
        id="X-type-before-metric-type",
    ),
    pytest.param(
        (np.zeros(3, np.float32), 1), {}, TypeError, "Argument 'metric' has incorrect type (expected str, got int)",
        id="metric-type-before-buffer",
    ),
    pytest.param(
        (np.zeros(3),), {}, ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)", id="1-d"
    ),
    pytest.param(
        (np.zeros((2, 2, 2)),), {}, ValueError, "Buffer has wrong number of dimensions (expected 2, got 3)", id="3-d"
    ),
    pytest.param(
        (np.array(1.0),), {}, ValueError, "Buffer has wrong number of dimensions (expected 2, got 0)",
        id="0-d",
    ),
    pytest.param(
        (np.zeros(3, np.float32),), {}, ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)",
        id="rank-before-dtype",
    ),
    pytest.param(
        (np.zeros((3, 2), np.float32),), {}, ValueError,
        "Buffer dtype mismatch, expected 'float64_t' but got 'float'", id="float32",
    ),
    pytest.param(
        (np.zeros((3, 2), np.int64),), {}, ValueError,
        "Buffer dtype mismatch, expected 'float64_t' but got 'long'", id="int64",
    ),
    pytest.param(
        (np.zeros((3, 2), np.int8),), {}, ValueError,
        "Buffer dtype mismatch, expected 'float64_t' but got 'signed char'", id="int8",
    ),
    pytest.param(
        (np.zeros((3, 2), np.uint8),), {}, ValueError,
        "Buffer dtype mismatch, expected 'float64_t' but got 'unsigned char'", id="uint8",
    ),
    pytest.param(
        (np.zeros((3, 2), np.bool_),), {}, ValueError,
        "Buffer dtype mismatch, expected 'float64_t' but got 'bool'", id="bool",
    ),
    # element types that no view reads are refused with the same message
    pytest.param(
        (np.zeros((3, 2), np.float16),), {}, ValueError,
        "Buffer dtype mismatch, expected 'float64_t' but got 'half'", id="float16",
    ),
    pytest.param(
        (np.zeros((3, 2), "S8"),), {}, ValueError,
        "Buffer dtype mismatch, expected 'float64_t' but got a string", id="bytes",
    ),
    pytest.param(
        (np.zeros((3, 2), "U1"),), {}, ValueError,
        "Buffer dtype mismatch, expected 'float64_t' but got a string", id="unicode",
    ),
]


@pytest.mark.parametrize("args, kwargs, exc, message", ARGUMENT_ERRORS)
def test_argument_errors_come_before_any_distance(mst, monkeypatch, args, kwargs, exc, message):
    calls = []
    monkeypatch.setattr(mst, "pdist", lambda *a, **k: calls.append(a) or pdist(*a, **k))
    with pytest.raises(exc, match=exactly(message)) as excinfo:
        mst.prim_mst(*args, **kwargs)
    assert calls == []
    assert traceback_entries(excinfo)[-1] == (FULL + ".prim_mst", SOURCE)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda g: g.append(0, index=0, foo=1), "append() got multiple values for keyword argument 'index'"),
        (lambda g: type(g)(1, 0, 1, count=1, foo=1), "__cinit__() got multiple values for keyword argument 'count'"),
    ],
    ids=["method", "constructor"],
)
def test_other_functions_check_keywords_one_by_one(mst, call, message):
    # Only prim_mst checks every keyword for being known first; the module's
    # other callables keep the keyword-by-keyword order.
    with pytest.raises(TypeError, match=exactly(message)):
        call(mst.GraphWrapper(1, 0, 1))


@pytest.mark.parametrize("metric", [None, "no-such-metric"])
def test_scipy_errors_pass_through_unchanged(mst, metric):
    with pytest.raises(Exception) as expected:
        pdist(X3, metric=metric)
    with pytest.raises(expected.type, match=exactly(str(expected.value))) as got:
        mst.prim_mst(X3, metric)
    assert (FULL + ".prim_mst", SOURCE) in traceback_entries(got)


def test_defaults_keywords_and_other_metrics(mst):
    X = np.array([[0.0, 0.0], [3.0, 4.0], [3.0, 0.0]])
    expected = tree(mst.prim_mst(X))
    for call in (
        lambda: mst.prim_mst(X, "euclidean"),
        lambda: mst.prim_mst(X, metric="euclidean"),
        lambda: mst.prim_mst(metric="euclidean", X=X),
        lambda: mst.prim_mst(X=X),
    ):
        assert tree(call()) == expected
    assert tree(mst.prim_mst(X, "cityblock")) == reference_prim(X, "cityblock")
    assert tree(mst.prim_mst(X, "chebyshev")) == reference_prim(X, "chebyshev")
    assert mst.prim_mst.__defaults__ == ("euclidean",)
    assert mst.prim_mst.__module__ == FULL
    assert mst.prim_mst.__qualname__ == mst.prim_mst.__name__ == "prim_mst"


def test_docstring(mst):
    lines = mst.prim_mst.__doc__.splitlines()
    assert lines[0] == "prim_mst(ndarray X, str metric='euclidean')"
    assert lines[1].strip() == ""
    stripped = [line.strip() for line in lines]
    assert stripped[2:4] == [
        "Performs Prim's algorithm on an array of datapoints, creating a minimum spanning tree",
        "using a complete weighted graph.",
    ]
    for title in ("Parameters", "Returns"):
        assert stripped[stripped.index(title) + 1] == "-" * 10
    for text in (
        "X: np.ndarray",
        "Array of datapoints in a continuous or discrete space.",
        "metric: str",
        "Distance metric as defined in scipy.spatial.distance.pdist.",
        "tuple",
        "A 2-tuple containing:",
    ):
        assert text in stripped


# --------------------------------------------------------------------------- names read from the module at use


def test_pdist_and_squareform_are_read_from_the_module(prim, mst, monkeypatch):
    seen = []

    def fake_pdist(X, metric):
        seen.append(("pdist", X, metric))
        return pdist(X, metric="cityblock")

    def fake_squareform(distances):
        seen.append(("squareform", distances))
        return squareform(distances)

    monkeypatch.setattr(mst, "pdist", fake_pdist)
    monkeypatch.setattr(mst, "squareform", fake_squareform)
    X = np.zeros((6, 2))[::2]
    X[:] = [[0.0, 0.0], [3.0, 4.0], [3.0, 0.0]]
    metric = "euclidean"
    assert tree(prim(X, metric)) == reference_prim(X, "cityblock")
    assert [s[0] for s in seen] == ["pdist", "squareform"]
    assert seen[0][1] is X and seen[0][2] is metric  # handed on unchanged

    # a rebound squareform decides the tree on its own
    chain = np.array([[0.0, 5.0, 1.0], [5.0, 0.0, 2.0], [1.0, 2.0, 0.0]])
    monkeypatch.setattr(mst, "squareform", lambda distances: chain)
    assert tree(prim(X)) == ([[2], [2], [0, 1]], [[1.0], [2.0], [1.0, 2.0]])


def test_heap_functions_are_read_from_the_module(mst, monkeypatch):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(6, 2))
    n = len(X)
    D = squareform(pdist(X))
    native = tree(mst.prim_mst(X))
    pushed, popped = [], []

    def push(heap, entry):
        pushed.append(entry)
        heapq.heappush(heap, entry)

    def pop(heap):
        entry = heapq.heappop(heap)
        popped.append(entry)
        return entry

    monkeypatch.setattr(mst, "heappush", push)
    monkeypatch.setattr(mst, "heappop", pop)
    assert tree(mst.prim_mst(X)) == native
    assert len(pushed) == n * (n - 1) // 2
    assert len(popped) == len(pushed) + 1  # stale entries are popped too
    assert popped[0] == (0.0, 0, -1)
    # vertex 0 offers every other vertex, in ascending order, at its float64 distance
    assert pushed[: n - 1] == [(D[0, v], v, 0) for v in range(1, n)]
    for weight, v, u in pushed:
        assert type(weight) is float and type(v) is int and type(u) is int
        assert weight == D[u, v]


def test_np_is_read_from_the_module(prim, mst, monkeypatch):
    class RecordingNumpy:
        def __init__(self):
            self.read = []

        def __getattr__(self, name):
            self.read.append(name)
            return getattr(np, name)

    recorder = RecordingNumpy()
    monkeypatch.setattr(mst, "np", recorder)
    result = prim(np.array([[0.0], [1.0], [3.0]]))
    assert Counter(recorder.read) == Counter({"zeros": 1, "bool_": 1})
    assert tree(result) == ([[1], [0, 2], [1]], [[1.0], [1.0, 2.0], [2.0]])


@pytest.mark.parametrize("name", ["pdist", "squareform", "heappush", "heappop", "np"])
def test_a_deleted_name_fails_when_used(mst, monkeypatch, name):
    monkeypatch.delattr(mst, name)
    with pytest.raises(NameError, match=exactly(f"name '{name}' is not defined")):
        mst.prim_mst(np.array([[0.0], [1.0], [3.0]]))


def test_names_are_resolved_only_when_used(mst, monkeypatch):
    # one point: nothing is ever pushed, so a missing heappush goes unnoticed
    monkeypatch.delattr(mst, "heappush")
    assert tree(mst.prim_mst(np.array([[2.0, 2.0]]))) == ([[]], [[]])


def test_names_fall_back_to_builtins(mst, monkeypatch):
    calls = []

    def builtin_pdist(X, metric):
        calls.append(metric)
        return pdist(X, metric=metric)

    monkeypatch.delattr(mst, "pdist")
    monkeypatch.setattr(builtins, "pdist", builtin_pdist, raising=False)
    assert tree(mst.prim_mst(np.array([[0.0], [2.0]]))) == ([[1], [0]], [[2.0], [2.0]])
    assert calls == ["euclidean"]


# --------------------------------------------------------------------------- random data


@pytest.mark.parametrize("seed, n, d", [(0, 2, 1), (1, 10, 2), (2, 40, 3), (3, 90, 5)])
def test_result_invariants_on_random_points(mst, seed, n, d):
    X = np.random.default_rng(seed).normal(size=(n, d))
    D = squareform(pdist(X))
    connections, weights = tree(mst.prim_mst(X))
    edges = set()
    for u in range(n):
        assert len(connections[u]) == len(weights[u])
        for v, w in zip(connections[u], weights[u]):
            assert v != u and w == float(np.float32(D[u, v]))
            # stored under the other endpoint too, with the same weight at the parallel position
            assert any(connections[v][k] == u and weights[v][k] == w for k in range(len(connections[v])))
            edges.add(frozenset((u, v)))
    assert sum(map(len, connections)) == 2 * (n - 1) and len(edges) == n - 1

    # a tree reaching every vertex; every vertex but 0 lists its parent first
    parent = {0: -1}
    queue = deque([0])
    while queue:
        u = queue.popleft()
        for v in connections[u]:
            if v not in parent:
                parent[v] = u
                queue.append(v)
    assert len(parent) == n
    assert all(connections[v][0] == parent[v] for v in range(1, n))

    scipy_tree = minimum_spanning_tree(D).tocoo()
    assert edges == {frozenset((int(a), int(b))) for a, b in zip(scipy_tree.row, scipy_tree.col)}
    total = sum(w for ws in weights for w in ws) / 2
    assert total == pytest.approx(scipy_tree.sum(), rel=1e-5)


def tie_rich_points(kind, rng):
    if kind == "duplicates":
        return rng.normal(size=(6, 2))[rng.integers(0, 6, size=20)]
    if kind == "grid-2d":
        return rng.integers(0, 4, size=(25, 2)).astype(np.float64)
    if kind == "grid-3d":
        return rng.integers(0, 3, size=(30, 3)).astype(np.float64)
    if kind == "line":
        return rng.integers(0, 10, size=(20, 1)).astype(np.float64)
    return np.zeros((int(rng.integers(2, 10)), 2))  # "all-equal"


@pytest.mark.parametrize("metric", ["euclidean", "cityblock", "chebyshev"])
@pytest.mark.parametrize("kind", ["duplicates", "grid-2d", "grid-3d", "line", "all-equal"])
@pytest.mark.parametrize("seed", range(4))
def test_native_and_python_heap_paths_agree_on_ties(mst, monkeypatch, seed, kind, metric):
    X = tie_rich_points(kind, np.random.default_rng(seed))
    native = tree(mst.prim_mst(X, metric))
    monkeypatch.setattr(mst, "heappush", python_heappush)
    python = tree(mst.prim_mst(X, metric))
    assert native == python
    assert native == reference_prim(X, metric)


# --------------------------------------------------------------------------- module start-up


def test_module_namespace(mst):
    import heapq as heapq_module
    import scipy.spatial.distance as distance

    assert mst.__name__ == FULL and sys.modules[FULL] is mst
    assert mst.__doc__ is None
    assert mst.np is np
    assert mst.pdist is distance.pdist and mst.squareform is distance.squareform
    assert mst.heappush is heapq_module.heappush and mst.heappop is heapq_module.heappop
    assert isinstance(mst.GraphWrapper, type) and mst.GraphWrapper.__module__ == FULL


def test_loading_the_file_again_gives_the_same_module(mst, monkeypatch):
    package = importlib.import_module(ARBOREL.rstrip("."))
    found = importlib.machinery.PathFinder.find_spec(FULL, package.__path__)
    assert found is not None and found is not mst.__spec__
    monkeypatch.setattr(mst, "__spec__", mst.__spec__)  # the loading below overwrites it
    marker = object()
    monkeypatch.setattr(mst, "heappush", marker)
    again = importlib.util.module_from_spec(found)
    assert again is mst
    found.loader.exec_module(again)  # a second exec of the same object does nothing
    assert mst.heappush is marker
    monkeypatch.undo()
    assert tree(mst.prim_mst(np.array([[0.0], [1.0]]))) == ([[1], [0]], [[1.0], [1.0]])


def test_exec_on_another_module_object_is_refused(mst):
    init = ctypes.PYFUNCTYPE(ctypes.c_void_p)(("PyInit_arborel_mst", ctypes.PyDLL(mst.__file__)))
    module_def = init()
    exec_def = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_void_p)(
        ("PyModule_ExecDef", ctypes.pythonapi)
    )
    other = types.ModuleType(FULL)
    with pytest.raises(
        RuntimeError,
        match=exactly("Module 'arborel_mst' has already been imported. Re-initialisation is not supported."),
    ):
        exec_def(other, module_def)
    assert sys.modules[FULL] is mst
    assert not hasattr(other, "prim_mst")


# Each case runs in a fresh interpreter: it breaks one thing that start-up
# needs, imports the module, reports the failure, repairs and imports again.
START_UP_SCRIPT = """
import builtins, importlib, json, sys
import numpy, scipy.spatial.distance
FULL = {full!r}
{prepare}
try:
    importlib.import_module(FULL)
    failure = None
except BaseException as exc:
    tb, entries = exc.__traceback__, []
    while tb is not None:
        entries.append([tb.tb_frame.f_code.co_name, tb.tb_frame.f_code.co_filename])
        tb = tb.tb_next
    failure = [type(exc).__name__, str(exc), entries[-1], FULL in sys.modules]
{repair}
again = importlib.import_module(FULL)
print(json.dumps([failure, again.prim_mst.__module__]))
"""

START_UP_FAILURES = [
    pytest.param(
        "saved = builtins.reversed; del builtins.reversed",
        "builtins.reversed = saved",
        "NameError",
        "name 'reversed' is not defined",
        id="missing-builtin",
    ),
    pytest.param("sys.modules['heapq'] = None", "del sys.modules['heapq']", "ModuleNotFoundError", None, id="no-heapq"),
    pytest.param(
        "saved = sys.modules['numpy._core._multiarray_umath']; sys.modules['numpy._core._multiarray_umath'] = None",
        "sys.modules['numpy._core._multiarray_umath'] = saved",
        "ImportError",
        "numpy.core.multiarray failed to import",
        id="numpy-c-api",
    ),
]


def run_fresh(script, tmp_path):
    """Run `script` in a new interpreter that imports the package from where this one did."""
    root = pathlib.Path(importlib.import_module("quorvane").__file__).parent.parent
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(root), os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=tmp_path, env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.mark.parametrize("prepare, repair, exc_name, message", START_UP_FAILURES)
def test_a_failed_start_up_releases_the_module(mst, tmp_path, prepare, repair, exc_name, message):
    if "numpy._core" in prepare and "numpy._core._multiarray_umath" not in sys.modules:
        pytest.skip("this NumPy keeps its C API elsewhere")
    script = START_UP_SCRIPT.format(full=FULL, prepare=prepare, repair=repair)
    failure, module_name = json.loads(run_fresh(script, tmp_path))
    got_name, got_message, last_entry, still_registered = failure
    assert got_name == exc_name
    if message is not None:
        assert got_message == message
    assert last_entry == ["init " + FULL, SOURCE]
    assert not still_registered
    assert module_name == FULL  # the next import starts afresh and succeeds


def test_a_second_interpreter_is_refused(mst, tmp_path):
    pytest.importorskip("_interpreters")
    script = textwrap.dedent(
        f"""
        import _interpreters
        import {FULL}
        interp = _interpreters.create("legacy")
        _interpreters.run_string(interp, '''
        try:
            import {FULL}
        except ImportError as exc:
            print(str(exc))
        ''')
        _interpreters.destroy(interp)
        """
    )
    assert run_fresh(script, tmp_path).strip() == (
        "Interpreter change detected - this module can only be loaded into one interpreter per process."
    )
