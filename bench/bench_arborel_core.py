"""clusterize next to prim_mst on the same points: the spanning-tree road.

    PYTHONPATH=build/<name>/stage python bench/bench_arborel_core.py [--sizes 5000 20000]

For each size and labelling, builds the tree with prim_mst of arborel_mst and
cuts and floods it with clusterize; prints one table with both times and their
ratio. Two labellings of 40 points in 4 classes (8-dimensional points):

- blobs: four Gaussian clusters, ten labelled points drawn from each;
- mixed: one Gaussian cloud, forty random points given the four classes.

clusterize works on arborel_mst's containers, which it may only read through
their Python method `to_numpy`, called by name once per vertex that a path
search or flood enters. The table also gives how many such calls a run makes
and what they cost on their own (calls times the per-call cost of
`to_numpy_all` on the same tree), the floor that no implementation keeping
those calls goes below. Every result is checked: no two labels stay
connected, labelled points keep their labels, and every other point carries
the label of its part of the cut tree or -1.
"""

import argparse
import collections
import gc
import os
import time

# Neither call uses BLAS; its idle worker threads would only compete for cores.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.sparse import csr_matrix  # noqa: E402
from scipy.sparse.csgraph import connected_components  # noqa: E402

from quorvane.algorithms.src.arborel.binaries import arborel_core as core  # noqa: E402
from quorvane.algorithms.src.arborel.binaries import arborel_mst as mst  # noqa: E402

DIM, CLASSES, PER_CLASS = 8, 4, 10


def points(n, labelling, seed=0):
    rng = np.random.default_rng(seed)
    labels = np.full(n, -1, dtype=np.int8)
    if labelling == "blobs":
        centres = rng.normal(scale=3.0, size=(CLASSES, DIM))
        cls = rng.integers(0, CLASSES, n)
        X = centres[cls] + rng.normal(size=(n, DIM))
        for c in range(CLASSES):
            labels[rng.choice(np.flatnonzero(cls == c), PER_CLASS, replace=False)] = c
    else:
        X = rng.normal(size=(n, DIM))
        chosen = rng.choice(n, CLASSES * PER_CLASS, replace=False)
        labels[chosen] = np.repeat(np.arange(CLASSES), PER_CLASS)
    return X, labels


def timed(fn, *args):
    gc.collect()
    t0 = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - t0, result


def entries(container):
    return sum(len(a) for a in container.to_numpy_all())


def check(conn, labels, new_labels):
    n = len(labels)
    rows = np.repeat(np.arange(n), [len(a) for a in conn.to_numpy_all()])
    cols = np.concatenate(conn.to_numpy_all())
    graph = csr_matrix((np.ones(len(cols)), (rows, cols)), shape=(n, n))
    _, comp = connected_components(graph, directed=False)
    part_label = {}
    for v in np.flatnonzero(labels != -1):
        assert part_label.setdefault(comp[v], labels[v]) == labels[v], "two labels still connected"
    expected = np.array([part_label.get(c, -1) for c in comp], dtype=np.int8)
    assert np.array_equal(new_labels, expected), "flood does not match the parts"


class Counting:
    """Forwards to a container, counting the by-name calls clusterize makes."""

    def __init__(self, inner, counts):
        self._inner, self._counts = inner, counts

    def __getattr__(self, name):
        method = getattr(self._inner, name)

        def call(*args):
            self._counts[name] += 1
            return method(*args)

        return call


def by_name_calls(X, labels):
    """to_numpy calls of one clusterize run (to_numpy_all counted per vertex)."""
    conn, w = mst.prim_mst(X)
    counts = collections.Counter()
    core.clusterize(Counting(conn, counts), Counting(w, counts), labels)
    all_vertices, _ = timed(conn.to_numpy_all)
    calls = counts["to_numpy"] + counts["to_numpy_all"] * len(labels)
    return calls, calls * all_vertices / len(labels)


def run(n, labelling, repeat):
    X, labels = points(n, labelling)
    prim_best = cluster_best = float("inf")
    for _ in range(repeat):
        t_prim, (conn, w) = timed(mst.prim_mst, X)
        tree_entries = entries(conn)
        t_cluster, (_, _, new_labels) = timed(core.clusterize, conn, w, labels)
        check(conn, labels, new_labels)
        chain = 2 * sum(max(0, int((labels == c).sum()) - 1) for c in range(CLASSES))
        cuts = (tree_entries + chain - entries(conn)) // 2
        prim_best, cluster_best = min(prim_best, t_prim), min(cluster_best, t_cluster)
        del conn, w
    calls, floor = by_name_calls(X, labels)
    return dict(n=n, labelling=labelling, prim=prim_best, cluster=cluster_best, cuts=cuts, calls=calls, floor=floor)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[5000, 20000])
    args = parser.parse_args()
    header = f"{'labelling':>9} {'n':>6} {'cuts':>5} {'prim_mst s':>10} {'clusterize s':>12} {'ratio':>6}" \
             f" {'to_numpy calls':>14} {'their cost s':>12}"
    print(header)
    print("-" * len(header))
    for n in args.sizes:
        for labelling in ("blobs", "mixed"):
            r = run(n, labelling, repeat=3 if n <= 5000 else 1)
            print(f"{r['labelling']:>9} {r['n']:>6} {r['cuts']:>5} {r['prim']:>10.3f} {r['cluster']:>12.3f}"
                  f" {r['cluster'] / r['prim']:>6.2f} {r['calls']:>14} {r['floor']:>12.3f}", flush=True)


if __name__ == "__main__":
    main()
