"""Mutual-neighbour graph (module nexmesh): mutual k-NN graph, distance matrix file,
cheapest-route neighbour choice and informative edges."""

import array
import ctypes
import os
import re
import sys
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
import scipy.spatial
from scipy.spatial import KDTree
from scipy.spatial.distance import cdist

from conftest import AlgorithmInput, load

FULL_NAME = "quorvane.algorithms.src.nexaro.binaries.nexmesh"
OWN_TYPE = FULL_NAME + ".GraphWrapper"


@pytest.fixture(scope="module")
def nm():
    return load("nexmesh")


# --- helpers -----------------------------------------------------------------


def lists_of(conn, wts):
    """Per vertex, the (neighbour, length) pairs in stored order."""
    return [
        list(zip(c.tolist(), w.tolist()))
        for c, w in zip(conn.to_numpy_all(), wts.to_numpy_all())
    ]


def container(cls, count, dtype, values, max_size):
    g = cls(count, dtype, max_size)
    for v, vals in enumerate(values):
        for x in vals:
            g.append(v, x)
    return g


def graph_pair(nm, adjacency, cls=None, max_size=None):
    """A graph pair built from per-vertex lists of (neighbour, length)."""
    cls = cls or nm.GraphWrapper
    if max_size is None:
        max_size = max(1, -(-max(len(a) for a in adjacency) // 3))
    n = len(adjacency)
    conn = container(cls, n, 0, [[v for v, _ in a] for a in adjacency], max_size)
    wts = container(cls, n, 1, [[w for _, w in a] for a in adjacency], max_size)
    return conn, wts


def random_adjacency(rng, n, n_edges):
    """Undirected random graph (self-loops possible, isolated vertices likely) whose
    two stored copies of an edge carry different float32 lengths."""
    adj = [dict() for _ in range(n)]
    made = 0
    while made < n_edges:
        u, v = (int(x) for x in rng.integers(0, n, 2))
        if v in adj[u]:
            continue
        adj[u][v] = float(np.float32(rng.random()))
        adj[v][u] = float(np.float32(rng.random()))
        made += 1
    return [list(a.items()) for a in adj]


def scenario(seed, n=40, n_labeled=6, n_edges=60):
    rng = np.random.default_rng(seed)
    data = rng.random((n, 2)).astype(np.float32)
    labeled = rng.choice(n, n_labeled, replace=False)
    return AlgorithmInput(data, labeled), random_adjacency(rng, n, n_edges)


def distance_matrix(inp):
    """Distances to the labelled points, in double precision rounded once to float32."""
    data = np.asarray(inp.data, dtype=np.float64)[: inp.n]
    return cdist(data, np.asarray(inp.get_labeled(), dtype=np.float64)).astype(np.float32)


def ref_find_idx(distances, labels, connections, weights):
    """Cheapest route per label column: float32 sums, strict improvement, NaN/inf never chosen."""
    chosen = set()
    for c in labels:
        best, pos = np.float32(np.inf), None
        for j, v in enumerate(connections):
            cost = np.float32(distances[v, c]) + np.float32(weights[j])
            if cost < best:
                best, pos = cost, j
        if pos is not None:
            chosen.add(pos)
    return chosen


def ref_informative(distances, adjacency):
    """Kept edges per vertex as {neighbour: length}; vertices are visited in ascending
    order, so an edge keeps the length of the endpoint that chose it first."""
    n = len(adjacency)
    kept = [dict() for _ in range(n)]
    labels = range(distances.shape[1])
    for u, a in enumerate(adjacency):
        if not a:
            continue
        nbs = np.array([v for v, _ in a], dtype=np.int64)
        lengths = np.array([w for _, w in a], dtype=np.float32)
        for p in sorted(ref_find_idx(distances, labels, nbs, lengths)):
            v, w = int(nbs[p]), float(lengths[p])
            kept[u].setdefault(v, w)
            kept[v].setdefault(u, w)
    return kept


def result_maps(conn, wts):
    """Per vertex {neighbour: length}, checking on the way that no list repeats a neighbour."""
    out = []
    for c, w in zip(conn.to_numpy_all(), wts.to_numpy_all()):
        assert len(c) == len(w)
        assert len(set(c.tolist())) == len(c), "a neighbour is stored twice"
        out.append(dict(zip(c.tolist(), w.tolist())))
    return out


class NonIntInt:
    def __int__(self):
        return "3"


# --- module surface ----------------------------------------------------------


def test_module_interface(nm):
    assert nm.__doc__ is None
    assert nm.np is np
    assert nm.distance is scipy.spatial.distance
    assert nm.KDTree is scipy.spatial.KDTree
    assert isinstance(nm.GraphWrapper, type)
    # the in-memory matrix helper is internal
    assert not hasattr(nm, "_pairwise_fast")
    assert type(nm._FILE_ROUTE_THRESHOLD) is int
    assert nm._FILE_ROUTE_THRESHOLD == 500000


@pytest.mark.parametrize(
    "name, defaults, first_line, summary",
    [
        (
            "mutual_knn",
            (2,),
            "mutual_knn(double[:, ::1] X, int k, int p=2) -> tuple",
            "Constructs a mutual k-nearest neighbors graph.",
        ),
        (
            "_find_idx_set",
            None,
            "_find_idx_set(const DTYPE32_t[:, :] distances, ITYPE_t[::1] labels, "
            "ndarray connections, float32_t[::1] weights) -> unordered_set[int]",
            "_find_idx_set: Function to find a set of indices based on distance, labels, "
            "connections, and weights. ",
        ),
        (
            "create_pairwise_distance_matrix",
            (5000,),
            "create_pairwise_distance_matrix(X, filename, chunk_size=5000)",
            "Create a pairwise distance matrix and store it on disk using a memory-mapped file.",
        ),
        (
            "informative_edges",
            None,
            "informative_edges(X, int k, GraphWrapper connections: GraphWrapper, "
            "GraphWrapper weights: GraphWrapper)",
            "Parameters:",
        ),
    ],
)
def test_function_metadata(nm, name, defaults, first_line, summary):
    fn = getattr(nm, name)
    assert fn.__name__ == name
    assert fn.__qualname__ == name
    assert fn.__module__ == FULL_NAME
    assert fn.__defaults__ == defaults
    lines = fn.__doc__.splitlines()
    assert lines[0] == first_line
    assert lines[1].strip() == ""
    assert lines[2].lstrip() == summary


def test_matrix_writer_code_object(nm):
    code = nm.create_pairwise_distance_matrix.__code__
    assert code.co_name == "create_pairwise_distance_matrix"
    assert code.co_argcount == 3
    assert code.co_varnames == (
        "X", "filename", "chunk_size", "n", "n_labeled", "data", "data_labeled",
        "distance_matrix", "i", "end_i", "chunk_i", "dists",
    )


def test_informative_edges_annotations(nm):
    assert nm.informative_edges.__annotations__ == {
        "connections": "GraphWrapper",
        "weights": "GraphWrapper",
    }


@pytest.mark.parametrize(
    "name, args, kwargs, message",
    [
        ("mutual_knn", (), {}, "mutual_knn() takes at least 2 positional arguments (0 given)"),
        ("mutual_knn", (1,), {}, "mutual_knn() takes at least 2 positional arguments (1 given)"),
        ("mutual_knn", (), {"X": 1}, "mutual_knn() takes at least 2 positional arguments (1 given)"),
        ("mutual_knn", (1, 2, 3, 4), {}, "mutual_knn() takes at most 3 positional arguments (4 given)"),
        ("mutual_knn", (1, 2), {"q": 3}, "mutual_knn() got an unexpected keyword argument 'q'"),
        ("mutual_knn", (1, 2), {"X": 3}, "mutual_knn() got multiple values for keyword argument 'X'"),
        ("mutual_knn", (1, 2, 3), {"p": 3}, "mutual_knn() got multiple values for keyword argument 'p'"),
        ("_find_idx_set", (1, 2, 3), {}, "_find_idx_set() takes exactly 4 positional arguments (3 given)"),
        ("_find_idx_set", (1, 2, 3, 4, 5), {}, "_find_idx_set() takes exactly 4 positional arguments (5 given)"),
        ("_find_idx_set", (1, 2, 3, 4), {"labels": 2},
         "_find_idx_set() got multiple values for keyword argument 'labels'"),
        ("create_pairwise_distance_matrix", (1,), {},
         "create_pairwise_distance_matrix() takes at least 2 positional arguments (1 given)"),
        ("create_pairwise_distance_matrix", (1, 2, 3, 4), {},
         "create_pairwise_distance_matrix() takes at most 3 positional arguments (4 given)"),
        ("create_pairwise_distance_matrix", (1, 2), {"chunk": 5},
         "create_pairwise_distance_matrix() got an unexpected keyword argument 'chunk'"),
        ("informative_edges", (), {}, "informative_edges() takes exactly 4 positional arguments (0 given)"),
        ("informative_edges", (1, 2, 3), {}, "informative_edges() takes exactly 4 positional arguments (3 given)"),
        ("informative_edges", (1, 2, 3, 4), {"k": 1},
         "informative_edges() got multiple values for keyword argument 'k'"),
    ],
)
def test_argument_count_and_keyword_errors(nm, name, args, kwargs, message):
    with pytest.raises(TypeError) as err:
        getattr(nm, name)(*args, **kwargs)
    assert str(err.value) == message


def entries(exc_info):
    """The traceback entries that the module added: (name, file)."""
    out, tb = [], exc_info.tb
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_name.startswith(FULL_NAME):
            out.append((code.co_name[len(FULL_NAME) + 1 :], code.co_filename))
        tb = tb.tb_next
    return out


def _no_data(inp):
    inp.data = None


@pytest.mark.parametrize(
    "call, names",
    [
        (lambda nm: nm.mutual_knn(np.zeros((4, 2)), 0), ["mutual_knn"]),
        (lambda nm: nm._find_idx_set(None, None, None, None), ["_find_idx_set"]),
        (lambda nm: nm.create_pairwise_distance_matrix(SimpleNamespace(n="x"), "m.dat"),
         ["create_pairwise_distance_matrix"]),
        (lambda nm: nm.informative_edges(SimpleNamespace(n=None), 1, *graph_pair(nm, [[]])),
         ["informative_edges"]),
        (lambda nm: nm.informative_edges(_spoiled(scenario(1)[0], _no_data), 1, *graph_pair(nm, [[]])),
         ["informative_edges", "_pairwise_fast"]),
        (lambda nm: nm.informative_edges(SimpleNamespace(n=-1, labeled_count=0, data=np.zeros((0, 2)),
                                                         get_labeled=lambda: np.zeros((0, 2))),
                                         1, *graph_pair(nm, [[]])),
         ["informative_edges", "GraphWrapper.__cinit__"]),
        # the new containers' own operations fail as they do when called by name
        (lambda nm: nm.informative_edges(AlgorithmInput(STAR_DATA, [1, 2, 3, 4, 5]), 0, *graph_pair(nm, STAR_ADJ)),
         ["informative_edges", "GraphWrapper.append"]),
        (lambda nm: nm.informative_edges(*_precondition_args(nm, _neighbour_past_vertices)),
         ["informative_edges", "GraphWrapper.contains"]),
        (lambda nm: nm.informative_edges(*_precondition_args(nm, _weights_fewer_vertices)),
         ["informative_edges", "GraphWrapper.to_numpy"]),
    ],
    ids=["mutual_knn", "_find_idx_set", "create_pairwise_distance_matrix", "informative_edges",
         "_pairwise_fast", "new-container", "append-overflow", "contains-past-vertices",
         "weights-to_numpy-past-vertices"],
)
def test_traceback_entries(nm, call, names):
    with pytest.raises(Exception) as err:
        call(nm)
    assert entries(err) == [(name, "algorithms/src/nexaro/source/nexmesh") for name in names]


def _precondition_args(nm, build):
    inp, conn, wts, _ = build(nm)
    return inp, 5, conn, wts


def _spoiled(inp, spoil):
    spoil(inp)
    return inp


# --- mutual_knn --------------------------------------------------------------


@pytest.fixture
def tree_spy(nm, monkeypatch):
    """Rebinds the module's KDTree to a recording wrapper around SciPy's tree."""
    log = []

    class RecordingTree:
        def __init__(self, *args, **kwargs):
            log.append(("init", args, kwargs))
            self._tree = KDTree(np.asarray(args[0]))

        def query(self, *args, **kwargs):
            log.append(("query", args, kwargs))
            return self._tree.query(np.asarray(args[0]), **kwargs)

    monkeypatch.setattr(nm, "KDTree", RecordingTree)
    return log


def points(n, dim=3, seed=0):
    return np.random.default_rng(seed).random((n, dim))


@pytest.mark.parametrize("k", [1, 4, 11])
def test_mutual_knn_general_position(nm, k):
    n = 12
    X = points(n, seed=k)
    result = nm.mutual_knn(X, k)
    assert type(result) is tuple and len(result) == 4
    conn, wts, idx, dist = result
    assert type(conn) is nm.GraphWrapper and type(wts) is nm.GraphWrapper

    # the k nearest other points, nearest first
    brute = np.argsort(cdist(X, X), axis=1)[:, 1 : k + 1]
    assert idx.dtype == np.int64 and idx.shape == (n, k)
    np.testing.assert_array_equal(idx, brute)
    # a view into the query's (n, k+1) index array, so not C-contiguous
    assert not idx.flags.c_contiguous
    assert idx.strides[0] == (k + 1) * 8

    raw_dist, _ = KDTree(X).query(X, k=k + 1)
    assert dist.dtype == np.float32 and dist.shape == (n, k) and dist.flags.c_contiguous
    np.testing.assert_array_equal(dist, raw_dist[:, 1:].astype(np.float32))

    kept = [set(row) for row in brute.tolist()]
    lists = lists_of(conn, wts)
    for i, row in enumerate(lists):
        expected = [(int(nb), float(dist[i, j])) for j, nb in enumerate(idx[i]) if i in kept[nb]]
        assert row == expected
        for nb, w in row:
            assert (i, w) in lists[nb], "mutual edge missing or with another length on the far side"
    if k == n - 1:
        # complete graph: every vertex lists all others, nearest first
        for i, row in enumerate(lists):
            assert [nb for nb, _ in row] == brute[i].tolist()
            assert sorted(nb for nb, _ in row) == [v for v in range(n) if v != i]


def test_mutual_knn_duplicate_points_follow_the_table(nm):
    base = points(8, dim=2, seed=5)
    X = np.vstack([base, base[:4], base[:2]])
    conn, wts, idx, dist = nm.mutual_knn(X, 3)
    for i, row in enumerate(lists_of(conn, wts)):
        expected = []
        for j, nb in enumerate(idx[i].tolist()):
            # every occurrence of i in nb's kept row counts, i itself included
            expected += [(nb, float(dist[i, j]))] * int(np.count_nonzero(idx[nb] == i))
        assert row == expected


def test_mutual_knn_drops_first_column_whatever_it_holds(nm, monkeypatch):
    # points 0 and 1 coincide; the tree lists 1 before 0 in row 0, so row 0 keeps
    # itself and the mutual test stores the self-loop (0, 0) with length 0
    raw_idx = np.array([[1, 0, 2], [1, 0, 3], [2, 0, 3], [3, 2, 1]], dtype=np.int64)
    raw_dist = np.array([[0, 0, 5], [0, 0, 6], [0, 5, 2], [0, 2, 6]], dtype=np.float64)

    class FixedTree:
        def __init__(self, data):
            pass

        def query(self, x, k, workers):
            return raw_dist[:, :k], raw_idx[:, :k]

    monkeypatch.setattr(nm, "KDTree", FixedTree)
    conn, wts, idx, dist = nm.mutual_knn(np.zeros((4, 2)), 2)
    np.testing.assert_array_equal(idx, raw_idx[:, 1:])
    np.testing.assert_array_equal(dist, raw_dist[:, 1:].astype(np.float32))
    assert lists_of(conn, wts) == [
        [(0, 0.0), (2, 5.0)],
        [(3, 6.0)],
        [(0, 5.0), (3, 2.0)],
        [(2, 2.0), (1, 6.0)],
    ]


class IndexArray(np.ndarray):
    """An ndarray subclass: rows of it are looked up by NumPy indexing."""


def _fixed_tree(raw_dist, raw_idx):
    class FixedTree:
        def __init__(self, data):
            pass

        def query(self, x, k, workers):
            return raw_dist, raw_idx

    return FixedTree


# rows 0..3; row 2 lists -1, which NumPy indexing reads as the last row (3)
TABLE_IDX = np.array([[0, 1, 2], [1, 0, 3], [2, -1, 0], [3, 2, 1]], dtype=np.int64)
TABLE_DIST = np.array([[0, 1, 4], [0, 1, 2], [0, 3, 4], [0, 3, 2]], dtype=np.float64)
# the -1 stands in row 2, not row 3, so vertex 3 does not get 2 back
TABLE_LISTS = [[(1, 1.0), (2, 4.0)], [(0, 1.0), (3, 2.0)], [(-1, 3.0), (0, 4.0)], [(1, 2.0)]]


@pytest.mark.parametrize(
    "relay",
    [lambda a: a, lambda a: a.view(IndexArray)],
    ids=["ndarray", "ndarray-subclass"],
)
def test_mutual_knn_row_lookup_as_numpy_indexes(nm, monkeypatch, relay):
    monkeypatch.setattr(nm, "KDTree", _fixed_tree(TABLE_DIST, relay(TABLE_IDX.copy())))
    conn, wts, idx, _ = nm.mutual_knn(np.zeros((4, 2)), 2)
    assert type(idx) is type(relay(TABLE_IDX))
    assert lists_of(conn, wts) == TABLE_LISTS


def _read_only(a):
    a = a.copy()
    a.setflags(write=False)
    return a


@pytest.mark.parametrize(
    "relay",
    [_read_only, np.asfortranarray, lambda a: _read_only(a).view(IndexArray)],
    ids=["read-only", "fortran", "read-only-subclass"],
)
def test_mutual_knn_rows_must_be_writable_and_contiguous(nm, monkeypatch, relay):
    monkeypatch.setattr(nm, "KDTree", _fixed_tree(TABLE_DIST, relay(TABLE_IDX)))
    with pytest.raises(ValueError):
        nm.mutual_knn(np.zeros((4, 2)), 2)


@pytest.mark.parametrize(
    "raw_dist, raw_idx, k",
    [
        (TABLE_DIST[:3], TABLE_IDX, 2),
        (TABLE_DIST, TABLE_IDX, 3),
        (TABLE_DIST[:, :2], TABLE_IDX, 2),
    ],
    ids=["distances-short-of-rows", "indices-short-of-columns", "distances-short-of-columns"],
)
def test_mutual_knn_short_query_results_raise(nm, monkeypatch, raw_dist, raw_idx, k):
    monkeypatch.setattr(nm, "KDTree", _fixed_tree(raw_dist, raw_idx))
    with pytest.raises(IndexError, match="^Out of bounds on buffer access"):
        nm.mutual_knn(np.zeros((4, 2)), k)


def test_mutual_knn_uses_rebound_kdtree(nm, tree_spy):
    X = points(10)
    baseline = nm.mutual_knn(X, 3)
    tree_spy.clear()
    # call by keyword too
    conn, wts, idx, dist = nm.mutual_knn(X=X, k=3)
    assert [entry[0] for entry in tree_spy] == ["init", "query"]
    (_, init_args, init_kwargs), (_, q_args, q_kwargs) = tree_spy
    assert len(init_args) == 1 and init_kwargs == {}
    assert np.shares_memory(np.asarray(init_args[0]), X), "the tree must see the caller's buffer"
    assert len(q_args) == 1 and np.shares_memory(np.asarray(q_args[0]), X)
    assert q_kwargs == {"k": 4, "workers": -1}
    assert type(q_kwargs["k"]) is int
    assert lists_of(conn, wts) == lists_of(*baseline[:2])
    np.testing.assert_array_equal(idx, baseline[2])


def test_mutual_knn_ignores_rebound_graphwrapper(nm, monkeypatch):
    own = nm.GraphWrapper

    class Impostor:
        pass

    monkeypatch.setattr(nm, "GraphWrapper", Impostor)
    X = points(10)
    conn, wts, _, _ = nm.mutual_knn(X, 3)
    assert type(conn) is own and type(wts) is own
    ca, wa = nm.informative_edges(AlgorithmInput(X, [0, 4]), 3, conn, wts)
    assert type(ca) is own and type(wa) is own


@pytest.mark.parametrize("p", [1, 7, -3, 2.5, True, np.int16(9)])
def test_mutual_knn_ignores_p(nm, p):
    X = points(15, seed=2)
    base = nm.mutual_knn(X, 4)
    other = nm.mutual_knn(X, 4, p)
    assert lists_of(*other[:2]) == lists_of(*base[:2])
    np.testing.assert_array_equal(other[2], base[2])
    np.testing.assert_array_equal(other[3], base[3])


@pytest.mark.parametrize("k, as_int", [(3.9, 3), (np.int64(3), 3), (True, 1)])
def test_mutual_knn_k_conversion(nm, k, as_int):
    X = points(10, seed=3)
    got = nm.mutual_knn(X, k)
    want = nm.mutual_knn(X, as_int)
    assert got[2].shape == (10, as_int)
    assert lists_of(*got[:2]) == lists_of(*want[:2])
    np.testing.assert_array_equal(got[2], want[2])


@pytest.mark.parametrize("which", ["k", "p"])
@pytest.mark.parametrize(
    "value, exc, message",
    [
        ("2", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        (NonIntInt(), TypeError, "__int__ returned non-int (type str)"),
        (2**31, OverflowError, "value too large to convert to int"),
        (-(2**31) - 1, OverflowError, "value too large to convert to int"),
        (2**64, OverflowError, None),
    ],
    ids=["str", "None", "bad-__int__", "2**31", "-2**31-1", "2**64"],
)
def test_mutual_knn_bad_integers(nm, tree_spy, which, value, exc, message):
    kwargs = {"k": 3, "p": 2, which: value}
    with pytest.raises(exc) as err:
        nm.mutual_knn(points(6), **kwargs)
    if message is not None:
        assert str(err.value) == message
    assert tree_spy == []


@pytest.mark.parametrize(
    "X, exc, message",
    [
        (points(6).astype(np.float32), ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
        (np.arange(12, dtype=np.int64).reshape(6, 2), ValueError,
         "Buffer dtype mismatch, expected 'double' but got 'long'"),
        (np.zeros(6), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
        (np.zeros((2, 3, 2)), ValueError, "Buffer has wrong number of dimensions (expected 2, got 3)"),
        ([[0.0, 1.0], [1.0, 0.0]], TypeError, None),
    ],
    ids=["float32", "int64", "1-D", "3-D", "list"],
)
def test_mutual_knn_refuses_points(nm, tree_spy, X, exc, message):
    with pytest.raises(exc) as err:
        nm.mutual_knn(X, 1)
    if message is not None:
        assert str(err.value) == message
    assert tree_spy == []


def test_mutual_knn_needs_writable_c_contiguous_points(nm, tree_spy, layout):
    X = points(10, seed=4)
    if layout.name == "contiguous":
        conn, wts, idx, _ = nm.mutual_knn(layout(X), 3)
        assert idx.shape == (10, 3)
        return
    with pytest.raises((ValueError, TypeError)):
        nm.mutual_knn(layout(X), 3)
    assert tree_spy == [], "the points must be refused before the tree is built"


def test_mutual_knn_k_zero(nm):
    with pytest.raises(ValueError) as err:
        nm.mutual_knn(points(6), 0)
    assert str(err.value) == "Buffer has wrong number of dimensions (expected 2, got 1)"


@pytest.mark.parametrize("k", [6, 9])
def test_mutual_knn_k_not_below_n(nm, k):
    with pytest.raises(IndexError, match="out of bounds"):
        nm.mutual_knn(points(6), k)


@pytest.mark.parametrize("X, k", [(points(6), -1), (points(6), -4), (None, 2)], ids=["-1", "-4", "None"])
def test_mutual_knn_degenerate_calls_raise(nm, X, k):
    with pytest.raises(Exception):
        nm.mutual_knn(X, k)


# --- create_pairwise_distance_matrix -----------------------------------------


def file_input(n=12, n_labeled=3, seed=0):
    rng = np.random.default_rng(seed)
    return AlgorithmInput(rng.random((n, 3)) * 10, rng.choice(n, n_labeled, replace=False))


def test_matrix_file_layout(nm, tmp_path):
    rng = np.random.default_rng(3)
    data = (rng.random((3, 2)) * 10).astype(np.float32)
    # column 1 is point 0: columns follow get_labeled(), not point indices
    inp = AlgorithmInput(data, [2, 0])
    path = tmp_path / "m.dat"
    assert nm.create_pairwise_distance_matrix(inp, str(path)) is None
    raw = path.read_bytes()
    assert len(raw) == 24
    d = data.astype(np.float64)
    d21 = np.float32(np.sqrt(((d[2] - d[0]) ** 2).sum()))
    assert raw[20:24] == d21.tobytes()
    assert raw == distance_matrix(inp).tobytes()


@pytest.mark.parametrize(
    "n, chunk, blocks",
    [(12, 5, [5, 5, 2]), (10, 5, [5, 5]), (12, 1, [1] * 12), (12, None, [12]), (12, 100, [12])],
    ids=["12-by-5", "10-by-5", "12-by-1", "default", "one-big-chunk"],
)
def test_matrix_written_in_row_blocks(nm, tmp_path, monkeypatch, n, chunk, blocks):
    rows = []
    real = nm.distance

    def cdist_spy(a, b, *args, **kwargs):
        rows.append(np.asarray(a).shape[0])
        return real.cdist(a, b, *args, **kwargs)

    # the module looks `distance` up at every call
    monkeypatch.setattr(nm, "distance", SimpleNamespace(cdist=cdist_spy))
    inp = file_input(n)
    path = tmp_path / "m.dat"
    args = () if chunk is None else (chunk,)
    nm.create_pairwise_distance_matrix(inp, str(path), *args)
    assert rows == blocks
    assert path.read_bytes() == distance_matrix(inp).tobytes()


def test_matrix_negative_chunk_leaves_zero_fill(nm, tmp_path):
    inp = file_input(12, 3)
    path = tmp_path / "m.dat"
    assert nm.create_pairwise_distance_matrix(inp, str(path), chunk_size=-5) is None
    assert path.read_bytes() == bytes(4 * 12 * 3)


@pytest.mark.parametrize("chunk, exc", [(0, ValueError), (2.5, TypeError), ("5", TypeError)])
def test_matrix_bad_chunk_size(nm, tmp_path, chunk, exc):
    with pytest.raises(exc):
        nm.create_pairwise_distance_matrix(file_input(), str(tmp_path / "m.dat"), chunk)


def test_matrix_file_replaced_by_smaller_one(nm, tmp_path):
    path = tmp_path / "m.dat"
    nm.create_pairwise_distance_matrix(file_input(12, 3), str(path))
    small = file_input(4, 2, seed=1)
    nm.create_pairwise_distance_matrix(small, str(path))
    assert path.read_bytes() == distance_matrix(small).tobytes()
    assert len(path.read_bytes()) == 4 * 4 * 2


def test_matrix_reads_only_n_rows(nm, tmp_path):
    inp = file_input(12, 3)
    inp.n = 5
    path = tmp_path / "m.dat"
    nm.create_pairwise_distance_matrix(inp, str(path))
    full = cdist(inp.data.astype(np.float64), inp.get_labeled().astype(np.float64)).astype(np.float32)
    assert path.read_bytes() == full[:5].tobytes()


def test_matrix_accepts_any_layout_of_data(nm, tmp_path, layout):
    inp = file_input(9, 3)
    expected = distance_matrix(inp).tobytes()
    inp.data = layout(inp.data)
    path = tmp_path / "m.dat"
    nm.create_pairwise_distance_matrix(inp, str(path), 4)
    assert path.read_bytes() == expected


def _float64_data(inp):
    inp.data = inp.data.astype(np.float64)


def _float64_labeled(inp):
    labeled = inp.get_labeled().astype(np.float64)
    inp.get_labeled = lambda: labeled


def _flat_data(inp):
    inp.data = inp.data[:, 0].copy()


def _list_data(inp):
    inp.data = inp.data.tolist()


@pytest.mark.parametrize(
    "spoil, exc, message",
    [
        (_float64_data, ValueError, "Buffer dtype mismatch, expected 'DTYPE32_t' but got 'double'"),
        (_float64_labeled, ValueError, "Buffer dtype mismatch, expected 'DTYPE32_t' but got 'double'"),
        (_flat_data, ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
        (_list_data, TypeError, "Cannot convert list to numpy.ndarray"),
    ],
    ids=["float64-data", "float64-labeled", "1-D-data", "list-data"],
)
def test_matrix_refuses_inputs_before_creating_the_file(nm, tmp_path, spoil, exc, message):
    inp = file_input(6, 2)
    spoil(inp)
    path = tmp_path / "m.dat"
    with pytest.raises(exc) as err:
        nm.create_pairwise_distance_matrix(inp, str(path))
    assert str(err.value) == message
    assert not path.exists()


# --- _find_idx_set -----------------------------------------------------------


def fis(distances, labels, connections, weights):
    """Arrays of the element types _find_idx_set requires."""
    return (
        np.array(distances, dtype=np.float32),
        None if labels is None else np.array(labels, dtype=np.int64),
        np.array(connections, dtype=np.int64),
        np.array(weights, dtype=np.float32),
    )


NAN, INF = float("nan"), float("inf")
EXAMPLE = [[1.0, 4.0], [3.0, 0.0]]


@pytest.mark.parametrize(
    "args, expected",
    [
        (fis(EXAMPLE, [0, 1], [0, 1], [2.0, 1.0]), {0, 1}),
        (fis(EXAMPLE, [0, 0], [0, 1], [2.0, 1.0]), {0}),
        (fis(EXAMPLE, [1], [0, 1], [2.0, 1.0]), {1}),
        # equal costs: the smaller position wins, whatever the neighbour index
        (fis([[1.0], [2.0]], [0], [0, 1], [2.0, 1.0]), {0}),
        (fis([[1.0], [2.0]], [0], [1, 0], [1.0, 2.0]), {0}),
        # costs are float32 sums: 1 + 1e-8 rounds to 1 and ties with 0.5 + 0.5
        (fis([[1.0], [0.5]], [0], [0, 1], [1e-8, 0.5]), {0}),
        # a NaN cost is never chosen, not even at the first position
        (fis([[1.0], [1.0]], [0], [0, 1], [NAN, 5.0]), {1}),
        # columns of NaN or +inf costs add nothing; the others still do
        (fis([[NAN, INF, 2.0], [NAN, INF, 1.0]], [0, 1, 2], [0, 1], [1.0, 1.0]), {1}),
        (fis([[1.0], [1.0]], [0], [0, 1], [INF, INF]), set()),
        (fis(EXAMPLE, [0, 1], [], []), set()),
        (fis(EXAMPLE, [], [0, 1], [2.0, 1.0]), set()),
        (fis(EXAMPLE, None, [0, 1], [2.0, 1.0]), set()),
    ],
    ids=[
        "worked-example", "same-column-twice", "one-column", "tie", "tie-reversed",
        "float32-sum", "nan-first", "nan-inf-columns", "all-inf", "no-neighbours",
        "no-labels", "labels-None",
    ],
)
def test_find_idx_set_cases(nm, args, expected):
    result = nm._find_idx_set(*args)
    assert type(result) is set
    assert result == expected
    assert all(type(p) is int for p in result)


def test_find_idx_set_by_keyword(nm):
    d, labels, conn, w = fis(EXAMPLE, [0, 1], [0, 1], [2.0, 1.0])
    assert nm._find_idx_set(weights=w, connections=conn, labels=labels, distances=d) == {0, 1}


@pytest.mark.parametrize("order", ["C", "F"])
def test_find_idx_set_matches_reference_on_random_ties(nm, order):
    rng = np.random.default_rng(17)
    for _ in range(60):
        rows, cols, m = (int(x) for x in rng.integers(1, 7, 3))
        distances = np.asarray(rng.integers(0, 4, (rows, cols)), dtype=np.float32, order=order)
        labels = rng.integers(0, cols, int(rng.integers(0, 8))).astype(np.int64)
        conn = rng.integers(0, rows, m).astype(np.int64)
        weights = rng.integers(0, 3, m).astype(np.float32)
        got = nm._find_idx_set(distances, labels, conn, weights)
        assert got == ref_find_idx(distances, labels, conn, weights)


def test_find_idx_set_matches_reference_on_wide_matrices(nm):
    # column counts on both sides of every vector width, with ties, NaN and inf
    rng = np.random.default_rng(23)
    for cols in (1, 7, 8, 9, 15, 16, 17, 31, 33, 63, 64, 65, 100, 129):
        rows, m = 12, int(rng.integers(1, 10))
        distances = rng.integers(0, 4, (rows, cols)).astype(np.float32)
        distances[rng.random((rows, cols)) < 0.1] = np.nan
        distances[rng.random((rows, cols)) < 0.1] = np.inf
        conn = rng.integers(0, rows, m).astype(np.int64)
        weights = rng.integers(0, 3, m).astype(np.float32)
        labels = rng.permutation(cols).astype(np.int64)
        got = nm._find_idx_set(distances, labels, conn, weights)
        assert got == ref_find_idx(distances, labels, conn, weights), cols


def test_find_idx_set_layouts_of_read_only_arguments(nm, layout):
    d, labels, conn, w = fis(EXAMPLE, [0, 1], [0, 1], [2.0, 1.0])
    # any strides, read-only too, for the distances and the neighbours
    big = np.zeros(4, dtype=np.int64)
    big[::2] = conn
    strided_conn = big[::2]
    strided_conn.setflags(write=False)
    assert nm._find_idx_set(layout(d), labels, strided_conn, w) == {0, 1}


class PyExporter:
    """A Python object that exports another object's buffer (Python 3.12 on)."""

    def __init__(self, inner):
        self.inner = inner

    def __buffer__(self, flags):
        return memoryview(self.inner)


def _ctypes_backed(a):
    # an ndarray over a ctypes buffer: its chain of bases ends in no array
    flat = np.ascontiguousarray(a).ravel()
    buf = (ctypes.c_float * flat.size)(*flat.tolist())
    return np.ctypeslib.as_array(buf).reshape(a.shape)


@pytest.mark.parametrize(
    "relay",
    [
        lambda a: memoryview(a),
        lambda a: memoryview(np.asfortranarray(a)),
        _ctypes_backed,
        pytest.param(PyExporter, marks=pytest.mark.skipif(sys.version_info < (3, 12),
                                                          reason="__buffer__ needs Python 3.12")),
    ],
    ids=["memoryview", "memoryview-fortran", "ctypes-backed-view", "python-__buffer__"],
)
def test_find_idx_set_takes_distances_from_any_exporter(nm, relay):
    d, labels, conn, w = fis(EXAMPLE, [0, 1], [0, 1], [2.0, 1.0])
    assert nm._find_idx_set(relay(d), labels, conn, w) == {0, 1}
    assert nm._find_idx_set(relay(d), np.array([1], np.int64), conn, w) == {1}


def test_find_idx_set_refuses_an_array_over_a_released_memoryview(nm):
    # the memoryview under the array no longer keeps the bytearray's memory
    # in place, so nothing of it is read
    d, labels, conn, w = fis(EXAMPLE, [0, 1], [0, 1], [2.0, 1.0])
    over = np.frombuffer(bytearray(d.tobytes()), np.float32).reshape(d.shape)
    base = over
    while isinstance(base, np.ndarray):
        base = base.base
    if not isinstance(base, memoryview):
        pytest.skip("this NumPy keeps no memoryview under np.frombuffer")
    assert nm._find_idx_set(over, labels, conn, w) == {0, 1}
    base.release()
    with pytest.raises(ValueError) as err:
        nm._find_idx_set(over, labels, conn, w)
    assert str(err.value) == "operation forbidden on released memoryview object"


def _readonly(a):
    a = a.copy()
    a.setflags(write=False)
    return a


def _strided(a):
    big = np.zeros(a.shape[0] * 2, dtype=a.dtype)
    big[::2] = a
    return big[::2]


@pytest.mark.parametrize(
    "override, exc, message",
    [
        ({"distances": None}, TypeError, "Argument 'distances' must not be None"),
        ({"weights": None}, TypeError, "Argument 'weights' must not be None"),
        ({"connections": [0, 1]}, TypeError,
         "Argument 'connections' has incorrect type (expected numpy.ndarray, got list)"),
        ({"connections": None}, TypeError,
         "Argument 'connections' has incorrect type (expected numpy.ndarray, got NoneType)"),
        # conversion order: distances, labels, weights, connections
        ({"distances": None, "connections": [0, 1]}, TypeError, "Argument 'distances' must not be None"),
        ({"weights": None, "connections": [0, 1]}, TypeError, "Argument 'weights' must not be None"),
        ({"labels": "readonly", "weights": None}, ValueError, None),
        ({"labels": "readonly"}, ValueError, None),
        ({"weights": "readonly"}, ValueError, None),
        ({"labels": "strided"}, ValueError, None),
        ({"weights": "strided"}, ValueError, None),
        ({"distances": np.array(EXAMPLE)}, ValueError,
         "Buffer dtype mismatch, expected 'DTYPE32_t' but got 'double'"),
        ({"distances": np.array([1.0, 2.0], dtype=np.float32)}, ValueError,
         "Buffer has wrong number of dimensions (expected 2, got 1)"),
        ({"distances": EXAMPLE}, TypeError, None),
        ({"labels": np.array([0, 1], dtype=np.int32)}, ValueError,
         "Buffer dtype mismatch, expected 'ITYPE_t' but got 'int'"),
        ({"weights": np.array([2.0, 1.0])}, ValueError,
         "Buffer dtype mismatch, expected 'float32_t' but got 'double'"),
        ({"connections": np.array([0, 1], dtype=np.int32)}, ValueError,
         r"re:Buffer dtype mismatch, expected '\w+' but got 'int'"),
        ({"connections": np.zeros((2, 1), dtype=np.int64)}, ValueError,
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ],
    ids=[
        "distances-None", "weights-None", "connections-list", "connections-None",
        "order-distances-first", "order-weights-before-connections", "order-labels-before-weights",
        "labels-readonly", "weights-readonly", "labels-strided", "weights-strided",
        "distances-float64", "distances-1-D", "distances-list", "labels-int32",
        "weights-float64", "connections-int32", "connections-2-D",
    ],
)
def test_find_idx_set_refusals(nm, override, exc, message):
    d, labels, conn, w = fis(EXAMPLE, [0, 1], [0, 1], [2.0, 1.0])
    args = {"distances": d, "labels": labels, "connections": conn, "weights": w}
    for name, value in override.items():
        if isinstance(value, str) and value in ("readonly", "strided"):
            value = (_readonly if value == "readonly" else _strided)(args[name])
        args[name] = value
    with pytest.raises(exc) as err:
        nm._find_idx_set(args["distances"], args["labels"], args["connections"], args["weights"])
    if message is None:
        return
    if message.startswith("re:"):
        assert re.fullmatch(message[3:], str(err.value))
    else:
        assert str(err.value) == message


@pytest.mark.parametrize(
    "args",
    [
        fis(EXAMPLE, [0], [0, 5], [1.0, 1.0]),
        fis(EXAMPLE, [0], [-1, 0], [1.0, 1.0]),
        fis(EXAMPLE, [0], [0, 1], [1.0]),
    ],
    ids=["neighbour-past-last-row", "negative-neighbour", "weights-too-short"],
)
def test_find_idx_set_broken_preconditions_raise_index_error(nm, args):
    with pytest.raises(IndexError):
        nm._find_idx_set(*args)


# --- informative_edges -------------------------------------------------------


@pytest.mark.parametrize("k", [10, 100])
@pytest.mark.parametrize("seed, n_labeled", [(0, 1), (1, 6), (2, 15), (3, 17), (4, 40)])
def test_informative_edges_match_reference(nm, seed, n_labeled, k):
    inp, adj = scenario(seed, n_labeled=n_labeled)
    conn, wts = graph_pair(nm, adj)
    before = lists_of(conn, wts)
    result = nm.informative_edges(inp, k, conn, wts)
    assert type(result) is tuple and len(result) == 2
    ca, wa = result
    assert type(ca) is nm.GraphWrapper and type(wa) is nm.GraphWrapper
    assert len(ca.to_numpy_all()) == inp.n and len(wa.to_numpy_all()) == inp.n

    got = result_maps(ca, wa)
    assert got == ref_informative(distance_matrix(inp), adj)
    for u, nbs in enumerate(got):
        for v, w in nbs.items():
            assert got[v].get(u) == w, "kept edge must be stored under both ends with one length"
            assert ca.contains(u, v)
    assert lists_of(conn, wts) == before, "the argument containers must not change"


def test_informative_edges_on_mutual_knn_graph(nm):
    rng = np.random.default_rng(9)
    data = rng.random((50, 2)).astype(np.float32)
    inp = AlgorithmInput(data, rng.choice(50, 5, replace=False))
    conn, wts, _, _ = nm.mutual_knn(data.astype(np.float64), 6)
    got = result_maps(*nm.informative_edges(inp, 6, conn, wts))
    assert got == ref_informative(distance_matrix(inp), lists_of(conn, wts))


def test_informative_edges_looks_past_k_neighbours(nm):
    # vertex 0 lists 300 neighbours; the route to the one labelled point runs
    # through position 200 (point 201 is the labelled point itself)
    data = np.array([[0.0, 5.0]] + [[float(j), 0.0] for j in range(1, 301)], dtype=np.float32)
    adj = [[(j, 1.0) for j in range(1, 301)]] + [[] for _ in range(300)]
    conn, wts = graph_pair(nm, adj, max_size=100)
    got = result_maps(*nm.informative_edges(AlgorithmInput(data, [201]), 1, conn, wts))
    assert got[0] == {201: 1.0}
    assert got[201] == {0: 1.0}
    assert all(not m for v, m in enumerate(got) if v not in (0, 201))


STAR_DATA = np.array(
    [[0.0, 0.0]] + [[np.cos(a), np.sin(a)] for a in np.linspace(0, 2 * np.pi, 5, endpoint=False)],
    dtype=np.float32,
)
STAR_ADJ = [[(j, 1.0) for j in range(1, 6)]] + [[(0, 1.0)] for _ in range(5)]


@pytest.mark.parametrize("k", [0, 1, 2])
def test_informative_edges_capacity_is_three_times_k(nm, k):
    # every leaf is labelled: the centre keeps 5 edges and each leaf 1
    conn, wts = graph_pair(nm, STAR_ADJ)
    before = lists_of(conn, wts)
    inp = AlgorithmInput(STAR_DATA, [1, 2, 3, 4, 5])
    if k < 2:
        with pytest.raises(OverflowError) as err:
            nm.informative_edges(inp, k, conn, wts)
        assert str(err.value) == "Array has reached its maximum size"
        assert lists_of(conn, wts) == before
        return
    got = result_maps(*nm.informative_edges(inp, k, conn, wts))
    assert got[0] == {j: 1.0 for j in range(1, 6)}
    assert got[1:] == [{0: 1.0}] * 5


def test_informative_edges_without_labelled_points(nm):
    inp, adj = scenario(4, n_labeled=0)
    conn, wts = graph_pair(nm, adj)
    ca, wa = nm.informative_edges(inp, 5, conn, wts)
    for arrays in (ca.to_numpy_all(), wa.to_numpy_all()):
        assert len(arrays) == inp.n
        assert all(a.size == 0 for a in arrays)


def test_informative_edges_seeded_rng(nm):
    inp, adj = scenario(6, n_labeled=12)
    conn, wts = graph_pair(nm, adj)

    def seeded_run():
        np.random.seed(1234)
        ca, wa = nm.informative_edges(inp, 10, conn, wts)
        return [a.tolist() for a in ca.to_numpy_all()], [a.tolist() for a in wa.to_numpy_all()], np.random.random()

    first, second = seeded_run(), seeded_run()
    assert first[:2] == second[:2], "same seed must give the same storage order"
    # the call draws exactly one shuffle of labeled_count elements
    np.random.seed(1234)
    np.random.shuffle(np.arange(12, dtype=np.int64))
    assert first[2] == np.random.random()


@pytest.mark.parametrize("subclassed", [("conn", "wts"), ("conn",), ("wts",)], ids=["both", "connections", "weights"])
def test_informative_edges_subclass_containers(nm, subclassed):
    calls = {"conn": [], "wts": []}

    class Recording(nm.GraphWrapper):
        tag = None

        def to_numpy(self, index):
            calls[self.tag].append(index)
            return super().to_numpy(index)

    inp, adj = scenario(7)
    plain = graph_pair(nm, adj)
    recording = graph_pair(nm, adj, cls=Recording)
    recording[0].tag, recording[1].tag = "conn", "wts"
    conn = recording[0] if "conn" in subclassed else plain[0]
    wts = recording[1] if "wts" in subclassed else plain[1]

    np.random.seed(5)
    got = lists_of(*nm.informative_edges(inp, 10, conn, wts))
    np.random.seed(5)
    # plain containers are read in place: same edges, same storage order
    assert got == lists_of(*nm.informative_edges(inp, 10, *plain))
    # the redefinition runs, once per vertex that has edges, in ascending order
    with_edges = [v for v, a in enumerate(adj) if a]
    assert len(with_edges) < inp.n
    for tag in ("conn", "wts"):
        assert calls[tag] == (with_edges if tag in subclassed else [])


def test_informative_edges_with_rebound_np_empty(nm, monkeypatch):
    # to_numpy of a plain container reads `np` at every call: once it is rebound,
    # the containers' values must come through it, with the same result
    made = []

    class NumpyProxy:
        def __getattr__(self, name):
            return getattr(np, name)

        def empty(self, *args, **kwargs):
            made.append(kwargs["dtype"])
            return np.empty(*args, **kwargs)

    inp, adj = scenario(16)
    conn, wts = graph_pair(nm, adj)
    np.random.seed(3)
    expected = lists_of(*nm.informative_edges(inp, 10, conn, wts))
    monkeypatch.setattr(nm, "np", NumpyProxy())
    np.random.seed(3)
    result = nm.informative_edges(inp, 10, conn, wts)
    with_edges = sum(1 for a in adj if a)
    assert made == [np.int64, np.float32] * with_edges
    assert lists_of(*result) == expected


@pytest.mark.parametrize("position", ["connections", "weights"])
@pytest.mark.parametrize("bad, type_name", [([], "list"), (None, "NoneType"), (3, "int")])
def test_informative_edges_refuses_foreign_containers(nm, position, bad, type_name):
    inp, adj = scenario(8)
    args = dict(zip(("connections", "weights"), graph_pair(nm, adj)))
    args[position] = bad
    with pytest.raises(TypeError) as err:
        nm.informative_edges(inp, 5, args["connections"], args["weights"])
    assert str(err.value) == (
        f"Argument '{position}' has incorrect type (expected {OWN_TYPE}, got {type_name})"
    )


def test_informative_edges_checks_k_then_connections_then_weights(nm):
    inp, _ = scenario(8)
    with pytest.raises(TypeError) as err:
        nm.informative_edges(inp, "5", [], None)
    assert str(err.value) == "an integer is required"
    with pytest.raises(TypeError) as err:
        nm.informative_edges(inp, 5, [], None)
    assert str(err.value).startswith("Argument 'connections' has incorrect type")


def test_informative_edges_refuses_arborel_mst_containers(nm):
    mst = load("arborel_mst")
    inp, adj = scenario(8)
    conn, wts = graph_pair(nm, adj)
    foreign_conn, foreign_wts = graph_pair(mst, adj)
    foreign_type = "quorvane.algorithms.src.arborel.binaries.arborel_mst.GraphWrapper"
    for position, args in (("connections", (foreign_conn, wts)), ("weights", (conn, foreign_wts))):
        with pytest.raises(TypeError) as err:
            nm.informative_edges(inp, 5, *args)
        assert str(err.value) == (
            f"Argument '{position}' has incorrect type (expected {OWN_TYPE}, got {foreign_type})"
        )


def test_informative_edges_element_type_mismatch(nm):
    inp, adj = scenario(8)
    conn, wts = graph_pair(nm, adj)
    with pytest.raises(ValueError, match="^Buffer dtype mismatch"):
        nm.informative_edges(inp, 5, wts, wts)
    with pytest.raises(ValueError, match="^Buffer dtype mismatch"):
        nm.informative_edges(inp, 5, conn, conn)


def _relayed_to_numpy(nm, relay):
    class Relayed(nm.GraphWrapper):
        def to_numpy(self, index):
            return relay(super().to_numpy(index))

    return Relayed


@pytest.mark.parametrize("side", ["connections", "weights"])
@pytest.mark.parametrize(
    "relay, exc, message",
    [
        (lambda a: a.tolist(), TypeError, "Cannot convert list to numpy.ndarray"),
        (lambda a: array.array(a.dtype.char, a.tolist()), TypeError, "Cannot convert array.array to numpy.ndarray"),
        (memoryview, TypeError, "Cannot convert memoryview to numpy.ndarray"),
        (lambda a: a.astype(np.float64 if a.dtype == np.float32 else np.int32), ValueError,
         r"re:Buffer dtype mismatch, expected '\w+' but got '(double|int)'"),
        (lambda a: a[None, :], ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ],
    ids=["list", "array.array", "memoryview", "element-type", "2-D"],
)
def test_informative_edges_to_numpy_results_must_be_1d_arrays_of_the_element_type(nm, side, relay, exc, message):
    # both sides take a to_numpy result as a NumPy array of their element type
    # and refuse any other object, even one that exports the right buffer
    inp, adj = scenario(19)
    pair = dict(zip(("connections", "weights"), graph_pair(nm, adj)))
    pair[side] = graph_pair(nm, adj, cls=_relayed_to_numpy(nm, relay))[0 if side == "connections" else 1]
    with pytest.raises(exc) as err:
        nm.informative_edges(inp, 10, pair["connections"], pair["weights"])
    if message.startswith("re:"):
        assert re.fullmatch(message[3:], str(err.value))
    else:
        assert str(err.value) == message


def _more_points_than_vertices(nm):
    conn, wts = graph_pair(nm, [[(1, 1.0)], [(0, 1.0)], []])
    return AlgorithmInput(np.eye(5, 2), [0]), conn, wts, None


def _neighbour_past_matrix(nm):
    conn, wts = graph_pair(nm, [[(7, 1.0)], [], []])
    return AlgorithmInput(np.eye(3, 2), [0]), conn, wts, None


def _negative_neighbour(nm):
    conn, wts = graph_pair(nm, [[(-1, 1.0)], [], []])
    return AlgorithmInput(np.eye(3, 2), [0]), conn, wts, None


def _weights_shorter(nm):
    conn = container(nm.GraphWrapper, 3, 0, [[1, 2], [0], [0]], 1)
    wts = container(nm.GraphWrapper, 3, 1, [[1.0], [1.0], [1.0]], 1)
    return AlgorithmInput(np.eye(3, 2), [0]), conn, wts, None


def _weights_fewer_vertices(nm):
    conn = container(nm.GraphWrapper, 3, 0, [[2], [], [0]], 1)
    wts = container(nm.GraphWrapper, 2, 1, [[1.0], []], 1)
    return AlgorithmInput(np.eye(3, 2), [0]), conn, wts, "Invalid array index"


def _neighbour_past_vertices(nm):
    # data has a row for neighbour 4, so the matrix does, but X.n and the containers stop at 3
    conn, wts = graph_pair(nm, [[(4, 1.0)], [], []])
    inp = AlgorithmInput(np.eye(5, 2), [0])
    inp.n = 3
    return inp, conn, wts, "Invalid array index"


def _labeled_count_past_matrix(nm):
    conn, wts = graph_pair(nm, [[(1, 1.0)], [(0, 1.0)], []])
    inp = AlgorithmInput(np.eye(3, 2), [0])
    inp.labeled_count = 2  # one column more than get_labeled() gives
    return inp, conn, wts, None


@pytest.mark.parametrize(
    "build",
    [_more_points_than_vertices, _neighbour_past_matrix, _negative_neighbour, _weights_shorter,
     _weights_fewer_vertices, _neighbour_past_vertices, _labeled_count_past_matrix],
    ids=["X.n-above-vertex-count", "neighbour-past-matrix", "negative-neighbour",
         "weights-shorter", "weights-fewer-vertices", "neighbour-past-vertices",
         "labeled_count-past-matrix"],
)
def test_informative_edges_broken_preconditions_raise_index_error(nm, build):
    inp, conn, wts, message = build(nm)
    with pytest.raises(IndexError) as err:
        nm.informative_edges(inp, 5, conn, wts)
    if message is not None:
        assert str(err.value) == message


@pytest.mark.parametrize("relay", [lambda a: a.astype(np.float64), lambda a: a.astype(np.float64).tolist()],
                         ids=["float64", "lists"])
def test_informative_edges_in_memory_route_takes_what_cdist_takes(nm, relay):
    inp, adj = scenario(18)
    data, labeled = relay(inp.data), relay(inp.get_labeled())
    loose = SimpleNamespace(n=inp.n, labeled_count=inp.labeled_count, data=data, get_labeled=lambda: labeled)
    got = result_maps(*nm.informative_edges(loose, 10, *graph_pair(nm, adj)))
    exact = cdist(np.asarray(data, dtype=np.float64), np.asarray(labeled, dtype=np.float64)).astype(np.float32)
    assert got == ref_informative(exact, adj)


def test_informative_edges_reads_label_columns_only_for_vertices_with_edges(nm):
    # labeled_count names a column the matrix lacks, but no vertex has edges,
    # so no column is ever read
    inp = AlgorithmInput(np.eye(3, 2), [0])
    inp.labeled_count = 2
    ca, wa = nm.informative_edges(inp, 1, *graph_pair(nm, [[], [], []]))
    assert lists_of(ca, wa) == [[], [], []]


def test_informative_edges_neighbours_are_taken_before_weights_to_numpy(nm):
    # the weights' to_numpy grows vertex 0 of the (plain) connections container,
    # whose values move, and gives vertex 2 its first value; vertex 0's neighbours
    # are still those it held before that call
    data = np.array([[0.0, 0.0], [1.0, 0.0], [5.0, 5.0], [6.0, 5.0]], dtype=np.float32)
    conn = container(nm.GraphWrapper, 4, 0, [[1], [0], [], []], 10)

    class Growing(nm.GraphWrapper):
        def to_numpy(self, index):
            values = super().to_numpy(index)
            if index == 0:
                for _ in range(8):
                    conn.append(0, 1)
                    super().append(0, 1.0)
                conn.append(2, 3)
                super().append(2, 1.0)
            return values

    wts = container(Growing, 4, 1, [[1.0], [1.0], [], []], 10)
    got = result_maps(*nm.informative_edges(AlgorithmInput(data, [1]), 10, conn, wts))
    assert got == [{1: 1.0}, {0: 1.0}, {3: 1.0}, {2: 1.0}]


def test_informative_edges_subclass_neighbours_are_read_after_weights_to_numpy(nm):
    # A subclass's connections hand out a view of one buffer, which the
    # weights' to_numpy reverses before returning. The neighbours read are the
    # ones standing after that call: reversed, each paired with the length at
    # its position in the unreversed list.
    inp, adj = scenario(20)
    shared = np.empty(inp.n, dtype=np.int64)

    class SharedView(nm.GraphWrapper):
        def to_numpy(self, index):
            values = super().to_numpy(index)
            shared[: len(values)] = values
            return shared[: len(values)]

    class Reversing(nm.GraphWrapper):
        def to_numpy(self, index):
            values = super().to_numpy(index)
            shared[: len(values)] = shared[: len(values)][::-1].copy()
            return values

    conn = graph_pair(nm, adj, cls=SharedView)[0]
    wts = graph_pair(nm, adj, cls=Reversing)[1]
    seen = [[(v, w) for (v, _), (_, w) in zip(a[::-1], a)] for a in adj]
    expected = ref_informative(distance_matrix(inp), seen)
    assert expected != ref_informative(distance_matrix(inp), adj)
    assert result_maps(*nm.informative_edges(inp, 10, conn, wts)) == expected


def test_mutual_knn_overfull_row_fails_on_append(nm, monkeypatch):
    # a tree whose every kept row is [0, 0, 0, 0]: vertex 0 matches 4 times per
    # neighbour, 16 appends for a room of 12
    raw_idx = np.zeros((5, 5), dtype=np.int64)
    raw_idx[:, 0] = np.arange(5)
    monkeypatch.setattr(nm, "KDTree", _fixed_tree(np.zeros((5, 5)), raw_idx))
    with pytest.raises(OverflowError) as err:
        nm.mutual_knn(np.zeros((5, 2)), 4)
    assert str(err.value) == "Array has reached its maximum size"
    assert entries(err) == [(name, "algorithms/src/nexaro/source/nexmesh")
                            for name in ("mutual_knn", "GraphWrapper.append")]


# --- informative_edges: the matrix file route ---------------------------------


class WriterSpy:
    """Stands in for the module's matrix writer: records the file name it is handed
    (and whether that file already exists), runs the real writer, then optionally
    does something more (overwrite the file, fail)."""

    def __init__(self, original, after=None):
        self.original = original
        self.after = after
        self.calls = []

    def __call__(self, *args, **kwargs):
        name = kwargs["filename"] if "filename" in kwargs else args[1]
        path = Path(os.fspath(name))
        self.calls.append(SimpleNamespace(path=path, existed=path.exists(), folder=path.resolve().parent))
        self.original(*args, **kwargs)
        if self.after is not None:
            self.after(path)


@pytest.fixture
def scratch_cwd(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def file_route(nm, monkeypatch, after=None, threshold=5):
    spy = WriterSpy(nm.create_pairwise_distance_matrix, after)
    monkeypatch.setattr(nm, "create_pairwise_distance_matrix", spy)
    monkeypatch.setattr(nm, "_FILE_ROUTE_THRESHOLD", threshold)
    return spy


def test_file_route_matches_in_memory_route(nm, monkeypatch, scratch_cwd):
    inp, adj = scenario(11)
    conn, wts = graph_pair(nm, adj)
    in_memory = result_maps(*nm.informative_edges(inp, 10, conn, wts))
    assert os.listdir(scratch_cwd) == []

    spy = file_route(nm, monkeypatch)
    via_file = result_maps(*nm.informative_edges(inp, 10, conn, wts))
    assert via_file == in_memory
    assert len(spy.calls) == 1
    call = spy.calls[0]
    assert call.path.name != "tmp.dat"
    assert call.existed, "the scratch file is created (exclusively) before the writer runs"
    assert call.folder == scratch_cwd.resolve()
    assert os.listdir(scratch_cwd) == [], "the scratch file must be removed"


def test_file_route_reads_the_matrix_back(nm, monkeypatch, scratch_cwd):
    inp, adj = scenario(12)
    conn, wts = graph_pair(nm, adj)

    def zero_fill(path):
        path.write_bytes(bytes(path.stat().st_size))

    file_route(nm, monkeypatch, after=zero_fill)
    got = result_maps(*nm.informative_edges(inp, 10, conn, wts))
    zeros = np.zeros((inp.n, inp.labeled_count), dtype=np.float32)
    assert got == ref_informative(zeros, adj)
    assert got != ref_informative(distance_matrix(inp), adj)


@pytest.mark.parametrize("offset, writes", [(0, False), (-1, True)], ids=["n-at-threshold", "n-above"])
def test_file_route_threshold_is_strict(nm, monkeypatch, scratch_cwd, offset, writes):
    inp, adj = scenario(13)
    spy = file_route(nm, monkeypatch, threshold=inp.n + offset)
    nm.informative_edges(inp, 10, *graph_pair(nm, adj))
    assert len(spy.calls) == (1 if writes else 0)
    assert os.listdir(scratch_cwd) == []


def test_file_route_leaves_existing_tmp_dat_alone(nm, monkeypatch, scratch_cwd):
    content = b"someone else's matrix \x00\x01\x02"
    (scratch_cwd / "tmp.dat").write_bytes(content)
    inp, adj = scenario(14)
    spy = file_route(nm, monkeypatch)
    nm.informative_edges(inp, 10, *graph_pair(nm, adj))
    assert len(spy.calls) == 1 and spy.calls[0].path.name != "tmp.dat"
    assert os.listdir(scratch_cwd) == ["tmp.dat"]
    assert (scratch_cwd / "tmp.dat").read_bytes() == content


def _fail(path):
    raise RuntimeError("writer failed after writing")


@pytest.mark.parametrize(
    "after, spoil, k, exc",
    [
        (_fail, None, 10, RuntimeError),
        (None, _float64_data, 10, ValueError),
        (None, None, 0, OverflowError),
    ],
    ids=["writer-raises-after-writing", "writer-refuses-data", "overflow-after-reading"],
)
def test_file_route_removes_scratch_file_on_failure(nm, monkeypatch, scratch_cwd, after, spoil, k, exc):
    inp, adj = scenario(15)
    if spoil is not None:
        spoil(inp)
    spy = file_route(nm, monkeypatch, after=after)
    with pytest.raises(exc):
        nm.informative_edges(inp, k, *graph_pair(nm, adj))
    assert len(spy.calls) == 1
    assert not spy.calls[0].path.exists()
    assert os.listdir(scratch_cwd) == []
