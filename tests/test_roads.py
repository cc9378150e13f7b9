"""Each family's whole road, as the host package runs it, on generated blobs."""

import numpy as np
import pytest
from scipy.sparse.csgraph import connected_components

from conftest import AlgorithmInput, load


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
