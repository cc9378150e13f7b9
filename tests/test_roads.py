"""Each family's whole road, as the host package runs it, on generated blobs."""

import multiprocessing

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided
from scipy.sparse.csgraph import connected_components

from conftest import AlgorithmInput, as_ctypes, load, pair


def blobs(seed, per_blob=30, centres=((0, 0, 0), (8, 0, 0), (0, 8, 0), (8, 8, 8))):
    rng = np.random.default_rng(seed)
    pts = np.concatenate([np.asarray(c, float) + rng.normal(scale=0.7, size=(per_blob, 3)) for c in centres])
    truth = np.repeat(np.arange(len(centres)), per_blob)
    labelled = np.concatenate([np.arange(b * per_blob, b * per_blob + 2) for b in range(len(centres))])
    labels = np.full(len(pts), -1)
    labels[labelled] = truth[labelled]
    return pts, truth, labels, labelled


def mutual_road(seed, k=6):
    nexmesh, bfs, lp = load("nexmesh"), load("nexaro_bfs"), load("nexaro_lp")
    pts, truth, labels, labelled = blobs(seed)
    X = AlgorithmInput(pts, labelled)
    connections, weights, knn_i, knn_d = nexmesh.mutual_knn(np.ascontiguousarray(pts), k)
    np.random.seed(seed)
    c2, w2 = nexmesh.informative_edges(X, k, connections, weights)
    components, flags = bfs.find_connected_components(X, c2)
    result = lp.weighted_label_propagation(c2, w2, labels.astype(np.int32))
    return dict(
        pts=pts, truth=truth, labels=labels, labelled=labelled, components=components, flags=flags,
        result=result, graph=[a.tolist() for a in c2.to_numpy_all()], weights=[a.tolist() for a in w2.to_numpy_all()],
    )


def spanning_road(seed):
    mst, core = load("arborel_mst"), load("arborel_core")
    pts, truth, labels, labelled = blobs(seed)
    connections, weights = mst.prim_mst(pts)
    c, w, new_labels = core.clusterize(connections, weights, labels.astype(np.int8))
    return dict(labels=labels, truth=truth, result=new_labels, graph=[a.tolist() for a in c.to_numpy_all()])


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_mutual_family_road(seed):
    out = mutual_road(seed)
    labels, result = out["labels"], out["result"]
    # Every labelled point keeps its label; every label reached stays a label.
    assert np.array_equal(result[labels >= 0], labels[labels >= 0])
    assert set(np.unique(result)) <= set(np.unique(labels))
    # Components partition the vertices; the flags agree with the labelled points.
    seen = sorted(v for nodes, _ in out["components"] for v in nodes)
    assert seen == list(range(len(labels)))
    for nodes, flag in out["components"]:
        assert flag == int(any(labels[v] >= 0 for v in nodes))
        assert all(out["flags"][v] == flag for v in nodes)
    # Components agree with SciPy on the same (symmetric) graph.
    n = len(labels)
    rows = [v for v, nb in enumerate(out["graph"]) for _ in nb]
    cols = [u for nb in out["graph"] for u in nb]
    from scipy.sparse import coo_matrix

    count, _ = connected_components(coo_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n)), directed=False)
    assert count == len(out["components"])
    # Well-separated blobs: the labelled component of a blob takes its blob's label.
    labelled_mask = out["flags"].astype(bool)
    assert np.mean(result[labelled_mask] == out["truth"][labelled_mask]) > 0.9


def test_mutual_family_is_deterministic():
    a, b = mutual_road(5), mutual_road(5)
    assert a["graph"] == b["graph"] and a["weights"] == b["weights"]
    assert np.array_equal(a["result"], b["result"])
    assert a["components"] == b["components"]


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_spanning_tree_family_road(seed):
    out = spanning_road(seed)
    labels, result = out["labels"], out["result"]
    assert result.dtype == np.int8
    assert np.array_equal(result[labels >= 0], labels[labels >= 0])
    # A spanning tree reaches everything, so every point ends labelled, and
    # well-separated blobs keep their own label.
    assert (result >= 0).all()
    assert np.mean(result == out["truth"]) > 0.9


def test_spanning_tree_family_is_deterministic():
    a, b = spanning_road(3), spanning_road(3)
    assert a["graph"] == b["graph"]
    assert np.array_equal(a["result"], b["result"])


def test_containers_cross_modules_where_methods_serve():
    """nexmesh's containers serve nexaro_bfs/nexaro_lp, arborel_mst's serve
    arborel_core, and either family's containers serve the by-name callers."""
    nexmesh, bfs, lp = load("nexmesh"), load("nexaro_bfs"), load("nexaro_lp")
    mst, core = load("arborel_mst"), load("arborel_core")
    pts, _, labels, labelled = blobs(9, per_blob=10)
    X = AlgorithmInput(pts, labelled)
    tree_c, tree_w = mst.prim_mst(pts)
    # A spanning tree is one component.
    components, flags = bfs.find_connected_components(X, tree_c)
    assert len(components) == 1 and flags.all()
    # Label propagation over the tree labels everything.
    result = lp.weighted_label_propagation(tree_c, tree_w, labels.astype(np.int32))
    assert (result >= 0).all()
    # arborel_core reads nexmesh's containers by name (no pop: clusterize needs it).
    c, w, _, _ = nexmesh.mutual_knn(np.ascontiguousarray(pts), 4)
    core.find_subgraph_with_labels(c, w, labels.astype(np.int8))
    # nexmesh refuses other modules' containers.
    with pytest.raises(TypeError):
        nexmesh.informative_edges(X, 4, tree_c, tree_w)


# ---------------------------------------------------------------------------
# Inputs from any exporter. An array argument may come from memory that no
# ndarray owns: ctypes arrays (which leave the buffer's strides NULL),
# shared memory from multiprocessing, another library's array through
# `__array_interface__`, or an `as_strided` view (whose base is NumPy's own
# holder of the interface). Each is read where it lies, as a plain ndarray
# would be, and gives the same answer.


class Interface:
    """Another library's array, as NumPy sees it through `__array_interface__`."""

    def __init__(self, array):
        self.array = array
        self.__array_interface__ = array.__array_interface__


def over_raw_array(a):
    raw = multiprocessing.RawArray(np.ctypeslib.as_ctypes_type(a.dtype), max(a.size, 1))
    out = np.frombuffer(raw, a.dtype)[: a.size].reshape(a.shape)
    out[...] = a
    return out


def over_interface(a):
    return np.asarray(Interface(a.copy()))


def over_as_strided(a):
    source = a.copy()
    return as_strided(source, a.shape, source.strides)


KINDS = {
    "ctypes": as_ctypes,
    "raw-array": over_raw_array,
    "array-interface": over_interface,
    "as-strided": over_as_strided,
}


def read_back(obj, dtype):
    return np.frombuffer(obj, dtype).tolist()


TREE = [[1], [0, 2], [1, 3], [2]]


class Relayed:
    """A container whose to_numpy hands out its arrays through `make`."""

    def __init__(self, make, rows, dtype):
        self.make, self.rows, self.dtype = make, rows, dtype

    def to_numpy(self, v):
        return self.make(np.array(self.rows[v], self.dtype))


def find_idx_set_call(position):
    def run(make):
        args = [np.array([[1, 4], [3, 0]], np.float32), np.array([0, 1], np.int64), np.array([0, 1], np.int64),
                np.array([2, 1], np.float32)]
        args[position] = make(args[position])
        return load("nexmesh")._find_idx_set(*args)

    return run


def mutual_knn_call(make):
    pts = np.random.default_rng(1).normal(size=(12, 3))
    c, w, idx, dist = load("nexmesh").mutual_knn(make(pts), 3)
    return [a.tolist() for a in c.to_numpy_all()], [a.tolist() for a in w.to_numpy_all()], idx.tolist()


def components_call(make):
    X = AlgorithmInput(np.zeros((4, 1)), [])
    X.labeled_indices = make(np.array([3, 3, 0], np.int64))
    X.labeled_count = 2
    conn, _ = pair(load("nexmesh"), [[1], [0], [], []])
    components, flags = load("nexaro_bfs").find_connected_components(X, conn)
    return components, flags.tolist()


def propagation_call(make):
    labels = make(np.array([0, -1, -1, 1], np.int32))
    conn, wts = pair(load("nexmesh"), TREE, [[1.0], [1.0, 2.0], [2.0, 1.0], [1.0]])
    out = load("nexaro_lp").weighted_label_propagation(conn, wts, labels)
    return out.tolist(), read_back(labels, np.int32)


def propagation_results_call(make):
    labels = np.array([0, -1, -1, 1], np.int32)
    conn = Relayed(make, TREE, np.int64)
    wts = Relayed(make, [[1.0], [1.0, 2.0], [2.0, 1.0], [1.0]], np.float32)
    return load("nexaro_lp").weighted_label_propagation(conn, wts, labels).tolist()


def prim_call(make):
    conn, wts = load("arborel_mst").prim_mst(make(np.random.default_rng(2).normal(size=(8, 2))))
    return [a.tolist() for a in conn.to_numpy_all()], [a.tolist() for a in wts.to_numpy_all()]


def clusterize_call(make):
    conn, wts = pair(load("arborel_mst"), TREE, [[1.0], [1.0, 3.0], [3.0, 1.0], [1.0]])
    _, _, labels = load("arborel_core").clusterize(conn, wts, make(np.array([0, -1, -1, 1], np.int8)))
    return labels.tolist()


def make_labels_call(make):
    labels = make(np.array([5, -1, -1, 5], np.int8))
    visited = {3}
    load("arborel_core").make_labels(pair(load("arborel_core"), TREE)[0], 0, 7, visited, labels)
    return read_back(labels, np.int8), visited


def paths_call(make):
    conn = Relayed(make, TREE, np.int64)
    return load("arborel_core").find_all_paths_with_labels(conn, np.array([0, -1, -1, 1], np.int8), 0)


# (call, whether any exporter serves or only an ndarray)
EXPORTER_ROWS = {
    "find_idx_set-distances": (find_idx_set_call(0), True),
    "find_idx_set-labels": (find_idx_set_call(1), True),
    "find_idx_set-connections": (find_idx_set_call(2), False),
    "find_idx_set-weights": (find_idx_set_call(3), True),
    "mutual_knn-X": (mutual_knn_call, True),
    "find_connected_components-labeled_indices": (components_call, True),
    "weighted_label_propagation-initial_labels": (propagation_call, True),
    "weighted_label_propagation-to_numpy": (propagation_results_call, False),
    "prim_mst-X": (prim_call, False),
    "clusterize-labels": (clusterize_call, False),
    "make_labels-labels": (make_labels_call, False),
    "find_all_paths_with_labels-to_numpy": (paths_call, False),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("row", EXPORTER_ROWS)
def test_inputs_from_any_exporter_give_the_ndarray_answer(row, kind):
    call, any_exporter = EXPORTER_ROWS[row]
    if kind == "ctypes" and not any_exporter:
        with pytest.raises(TypeError, match="numpy.ndarray"):
            call(KINDS[kind])
    else:
        assert call(KINDS[kind]) == call(np.array)


def test_find_idx_set_reads_a_broadcast_matrix_in_place():
    # 2**40 rows of [1, 4]: nothing of it may be copied
    d = as_strided(np.float32([1, 4]), shape=(2**40, 2), strides=(0, 4))
    nm = load("nexmesh")
    got = nm._find_idx_set(d, np.array([0, 1], np.int64), np.array([0, 1], np.int64), np.array([2, 1], np.float32))
    assert got == {1}
