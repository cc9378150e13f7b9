"""Every public function and method, on success and on its error paths, leaves
no Python objects and no native memory behind when called many times."""

import gc
import os
import sys

import numpy as np
import pytest

from conftest import AlgorithmInput, load

INT64, FLOAT32 = 0, 1


def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def call_ignoring(fn, expected):
    if expected is None:
        fn()
        return
    try:
        fn()
    except expected:
        pass
    else:  # pragma: no cover - a case that stopped failing is a broken table
        raise AssertionError(f"{fn} did not raise {expected}")


def growth(fn, expected, rounds=400):
    for _ in range(40):
        call_ignoring(fn, expected)
    gc.collect()
    blocks, rss = sys.getallocatedblocks(), rss_kb()
    for _ in range(rounds):
        call_ignoring(fn, expected)
    gc.collect()
    return sys.getallocatedblocks() - blocks, rss_kb() - rss


def tree_pair(mod, n=6):
    c, w = mod.GraphWrapper(n, INT64, n), mod.GraphWrapper(n, FLOAT32, n)
    for v in range(n - 1):
        c.append(v, v + 1), c.append(v + 1, v)
        w.append(v, 1.0 + v), w.append(v + 1, 1.0 + v)
    return c, w


def container_cases(name):
    mod = load(name)
    GW = mod.GraphWrapper

    def filled():
        g = GW(50, INT64, 10, lookup_opt=True)
        for v in range(50):
            for x in range(20):
                g.append(v, x)
        g.contains(3, 4)
        g.to_numpy_all()

    cases = [
        ("fill", filled, None),
        ("floats", lambda: GW(30, FLOAT32, 5).to_numpy_all(), None),
        ("bad-index", lambda: GW(2, INT64, 1).append(5, 1), IndexError),
        ("full", lambda: GW(1, INT64, 0).append(0, 1), OverflowError),
        ("bad-value", lambda: GW(1, INT64, 1).append(0, None), TypeError),
        ("bad-dtype", lambda: GW(3, 7, 1), ValueError),
        ("bad-count", lambda: GW(-1, 0, 1), OverflowError),
        ("huge", lambda: GW(10**12, INT64, 1), MemoryError),
        ("args", lambda: GW(1), TypeError),
        ("pickle", lambda: GW(1, INT64, 1).__reduce__(), TypeError),
        ("contains-float", lambda: GW(1, FLOAT32, 1).contains(0, 1), TypeError),
    ]
    if hasattr(GW, "pop_max"):
        def removals():
            c, w = tree_pair(mod)
            w.pop_max()
            c.pop(0, 0)

        cases += [
            ("removals", removals, None),
            ("pop-empty", lambda: GW(1, INT64, 1).pop(0, 0), IndexError),
            ("pop-max-empty", lambda: GW(1, FLOAT32, 1).pop_max(), ValueError),
        ]
    return cases


def module_cases(name):
    mod = load(name)
    rng = np.random.default_rng(0)
    pts = rng.normal(size=(40, 3))
    if name == "arborel_mst":
        return [
            ("prim", lambda: mod.prim_mst(pts), None),
            ("prim-metric", lambda: mod.prim_mst(pts, "cityblock"), None),
            ("prim-args", lambda: mod.prim_mst(pts, metric=3), TypeError),
            ("prim-dtype", lambda: mod.prim_mst(pts.astype(np.float32)), ValueError),
            ("prim-unknown-metric", lambda: mod.prim_mst(pts, "nope"), ValueError),
        ]
    if name == "nexmesh":
        X = AlgorithmInput(pts, [0, 5, 9])

        def road():
            c, w, _, _ = mod.mutual_knn(np.ascontiguousarray(pts), 5)
            mod.informative_edges(X, 5, c, w)

        d = rng.random((6, 2)).astype(np.float32)
        return [
            ("road", road, None),
            ("knn-too-many", lambda: mod.mutual_knn(np.ascontiguousarray(pts), 40), IndexError),
            ("knn-zero", lambda: mod.mutual_knn(np.ascontiguousarray(pts), 0), ValueError),
            ("idx-set", lambda: mod._find_idx_set(d, np.arange(2), np.arange(3), np.ones(3, np.float32)), None),
            ("idx-set-none", lambda: mod._find_idx_set(None, None, np.arange(3), None), TypeError),
            ("edges-type", lambda: mod.informative_edges(X, 5, [], []), TypeError),
        ]
    if name == "nexaro_bfs":
        gmod = load("arborel_mst")
        c, _ = tree_pair(gmod, 6)
        X = AlgorithmInput(rng.normal(size=(6, 2)), [0, 3])
        return [
            ("components", lambda: mod.find_connected_components(X, c), None),
            ("components-args", lambda: mod.find_connected_components(X), TypeError),
            ("components-bad-graph", lambda: mod.find_connected_components(X, object()), AttributeError),
        ]
    if name == "nexaro_lp":
        gmod = load("arborel_mst")
        c, w = tree_pair(gmod, 6)

        def propagate():
            labels = np.array([0, -1, -1, -1, -1, 1], dtype=np.int32)
            mod.weighted_label_propagation(c, w, labels)

        return [
            ("propagate", propagate, None),
            ("propagate-dtype", lambda: mod.weighted_label_propagation(c, w, np.zeros(6, np.int64)), ValueError),
            ("propagate-negative", lambda: mod.weighted_label_propagation(c, w, np.zeros(6, np.int32), -1),
             OverflowError),
        ]
    if name == "arborel_core":
        labels = np.array([0, -1, -1, 1, -1, 0], dtype=np.int8)

        def cluster():
            c, w = tree_pair(mod)
            mod.clusterize(c, w, labels)

        c, w = tree_pair(mod)
        return [
            ("clusterize", cluster, None),
            ("paths", lambda: mod.explore_graph_recursive(c, labels, 0), None),
            ("subgraph", lambda: mod.find_subgraph_with_labels(c, w, labels), None),
            ("flood", lambda: mod.make_labels(c, 0, 0, set(), labels.copy()), None),
            ("labels-dtype", lambda: mod.clusterize(c, w, labels.astype(np.int64)), ValueError),
            ("start-type", lambda: mod.find_all_paths_with_labels(c, labels, "x"), TypeError),
        ]
    raise AssertionError(name)


CASES = [
    pytest.param(kind, name, id=f"{name}-{kind}")
    for name in ["arborel_mst", "arborel_core", "nexmesh"]
    for kind in ["container"]
] + [
    pytest.param("module", name, id=f"{name}-functions")
    for name in ["arborel_mst", "arborel_core", "nexmesh", "nexaro_bfs", "nexaro_lp"]
]


# The sanitizer runtime keeps freed memory in quarantine and the interpreter's
# block counter does not see malloc: growth means nothing there.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="under AddressSanitizer")
@pytest.mark.parametrize("kind, name", CASES)
def test_no_growth(kind, name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    cases = container_cases(name) if kind == "container" else module_cases(name)
    for label, fn, expected in cases:
        blocks, rss = growth(fn, expected)
        # One object kept per call would be 400; caches warming up stay far below.
        assert blocks < 200, f"{label}: {blocks} Python blocks kept"
        assert rss < 2048, f"{label}: resident memory grew by {rss} kB"
    assert os.listdir(tmp_path) == []
