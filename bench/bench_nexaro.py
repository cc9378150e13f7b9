"""find_connected_components and weighted_label_propagation next to the work
they are measured against, on mutual k-nearest-neighbour graphs held in
GraphWrapper containers.

- components: a mutual-neighbour graph of n points (default 10**6, k = 10),
  against scipy.sparse.csgraph.connected_components on the same graph already
  in CSR form (target: at most 3 times its time);
- label propagation: a graph of m points (default 200000) with 1% of them
  labelled, reported per visited vertex next to the two to_numpy calls per
  visit alone (target: at most 1.5 times their cost).

The graph is built from a KDTree query (k + 1 nearest, the point itself
dropped, an edge kept where each end is among the other's k) and filled
through arborel_mst's GraphWrapper.append, each edge under both endpoints. Each
result is checked: the components against csgraph's partition, the labels
against a plain-Python propagation. Times are the best of three runs.

    python bench/bench_nexaro.py [n [m]]
"""

import sys
import time
from collections import deque

import numpy as np
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import connected_components
from scipy.spatial import KDTree

from quorvane.algorithms.src.arborel.binaries.arborel_mst import GraphWrapper
from quorvane.algorithms.src.nexaro.binaries.nexaro_bfs import find_connected_components
from quorvane.algorithms.src.nexaro.binaries.nexaro_lp import weighted_label_propagation

K = 10
DIM = 5
INT64, FLOAT32 = 0, 1


def best_of(fn, rounds=3):
    best = float("inf")
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def mutual_graph(n, seed):
    """Mutual k-nearest-neighbour edges (each listed under both endpoints) and
    the filled container pair."""
    X = np.random.default_rng(seed).normal(size=(n, DIM))
    dist, idx = KDTree(X).query(X, K + 1, workers=-1)
    dist, idx = dist[:, 1:], idx[:, 1:]
    rows = np.repeat(np.arange(n, dtype=np.int64), K)
    cols = idx.ravel().astype(np.int64)
    mutual = np.isin(rows * n + cols, cols * n + rows)
    rows, cols, lengths = rows[mutual], cols[mutual], dist.ravel()[mutual].astype(np.float32)
    conn, wts = GraphWrapper(n, INT64, K), GraphWrapper(n, FLOAT32, K)
    append_c, append_w = conn.append, wts.append
    for u, v, d in zip(rows.tolist(), cols.tolist(), lengths.tolist()):
        append_c(u, v)
        append_w(u, d)
    return rows, cols, lengths, conn, wts


class Input:
    """The host's input object, as far as find_connected_components reads it."""

    def __init__(self, n, labeled):
        self.n = n
        self.labeled_indices = np.ascontiguousarray(labeled, dtype=np.int64)
        self.labeled_count = len(labeled)


class Counting:
    """Delegates to_numpy and records the vertices asked for."""

    def __init__(self, graph):
        self.graph = graph
        self.calls = []

    def to_numpy(self, index):
        self.calls.append(index)
        return self.graph.to_numpy(index)


def bench_components(n):
    t = time.perf_counter()
    rows, cols, _, conn, _ = mutual_graph(n, seed=0)
    build = time.perf_counter() - t
    labeled = np.random.default_rng(1).choice(n, n // 100, replace=False)
    X = Input(n, labeled)
    csr = csr_matrix((np.ones(len(rows), dtype=np.int8), (rows, cols)), shape=(n, n))

    t_ours = best_of(lambda: find_connected_components(X, conn))
    t_csgraph = best_of(lambda: connected_components(csr, directed=False))
    t_bare = best_of(lambda: deque(map(conn.to_numpy, range(n)), 0))

    components, flags = find_connected_components(X, conn)
    count, names = connected_components(csr, directed=False)
    ok = len(components) == count
    for nodes, _ in components:
        ok = ok and len(set(names[nodes].tolist())) == 1
    ok = ok and sum(len(nodes) for nodes, _ in components) == n
    is_labeled = np.zeros(count, dtype=bool)
    is_labeled[names[labeled]] = True
    ok = ok and np.array_equal(flags, is_labeled[names].astype(np.uint8))
    return build, len(components), t_ours, t_csgraph, t_bare, ok


def reference_propagation(nbs, lens, labels, max_iterations=50000, tolerance=1e-3):
    labels = labels.tolist()
    score = [0.0] * len(labels)
    for _ in range(max_iterations):
        largest = 0.0
        for j, lab in enumerate(labels):
            if lab != -1:
                continue
            votes = {}
            for u, d in zip(nbs[j], lens[j]):
                c = labels[u]
                if c != -1:
                    vote = float("inf") if d == 0.0 else (1.0 / d) ** 2
                    votes[c] = votes[c] + vote if c in votes else vote
            best, best_score = -1, -1.0
            for c, s in votes.items():
                if s > best_score:
                    best, best_score = c, s
            largest = max(largest, abs(score[j] - best_score))
            score[j], labels[j] = best_score, best
        if largest < tolerance:
            break
    return labels


def bench_propagation(m):
    rows, cols, lengths, conn, wts = mutual_graph(m, seed=2)
    rng = np.random.default_rng(3)
    initial = np.full(m, -1, dtype=np.int32)
    seeds = rng.choice(m, m // 100, replace=False)
    initial[seeds] = rng.integers(0, 5, len(seeds))

    counting = Counting(conn)
    weighted_label_propagation(counting, wts, initial.copy())
    visits = counting.calls

    t_ours = best_of(lambda: weighted_label_propagation(conn, wts, initial.copy()))
    t_bare = best_of(lambda: (deque(map(conn.to_numpy, visits), 0), deque(map(wts.to_numpy, visits), 0)))

    labels = initial.copy()
    weighted_label_propagation(conn, wts, labels)
    nbs = [[] for _ in range(m)]
    lens = [[] for _ in range(m)]
    for u, v, d in zip(rows.tolist(), cols.tolist(), lengths.astype(np.float64).tolist()):
        nbs[u].append(v)
        lens[u].append(d)
    ok = labels.tolist() == reference_propagation(nbs, lens, initial)
    return len(visits), t_ours, t_bare, ok


def main(n, m):
    build, count, t_ours, t_csgraph, t_bare, ok_c = bench_components(n)
    visits, t_lp, t_lp_bare, ok_lp = bench_propagation(m)
    print(f"mutual {K}-NN graph of {n} points in {DIM}-D: {count} components, filled in {build:.1f} s")
    print(f"{'measure':<34} {'ours':>12} {'baseline':>12} {'ratio':>6} {'target':>6} ok")
    print(f"{'components, s':<34} {t_ours:>12.3f} {t_csgraph:>12.3f} {t_ours / t_csgraph:>6.2f} {'3':>6} {ok_c}")
    print(f"{'  (to_numpy per vertex alone, s)':<34} {t_bare:>12.3f}")
    per, per_bare = t_lp / visits * 1e9, t_lp_bare / visits * 1e9
    print(f"{f'propagation n={m}, ns/visit':<34} {per:>12.0f} {per_bare:>12.0f} {per / per_bare:>6.2f} {'1.5':>6} {ok_lp}")
    print(f"{'  (visits)':<34} {visits:>12}")


if __name__ == "__main__":
    args = [int(a) for a in sys.argv[1:]]
    main(args[0] if args else 10**6, args[1] if len(args) > 1 else 200000)
