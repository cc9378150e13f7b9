"""Timings of module nexmesh next to the SciPy work it cannot avoid.

    PYTHONPATH=build/<name>/stage python bench/bench_nexmesh.py [--quick]

Prints one table. Each row names the function, its time (best of a few runs),
the floor it is measured against and the ratio; the answers are checked against
NumPy/SciPy baselines on the way. The file-route rows run in fresh processes so
that the peak resident memory of the call itself can be read.
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy.spatial import KDTree
from scipy.spatial.distance import cdist

import quorvane.algorithms.src.nexaro.binaries.nexmesh as nm

from memory import rss_kib


class Input:
    """The host's input object, as informative_edges reads it."""

    def __init__(self, data, labeled_indices):
        self.data = np.ascontiguousarray(data, dtype=np.float32)
        self.labeled_indices = np.ascontiguousarray(labeled_indices, dtype=np.int64)
        self.n = self.data.shape[0]
        self.labeled_count = self.labeled_indices.shape[0]

    def get_labeled(self):
        return self.data[self.labeled_indices]


def best_of(repeat, fn):
    times, result = [], None
    for _ in range(repeat):
        result = None  # the previous result is freed outside the timing
        gc.collect()
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result


# --- answers checked against baselines ---------------------------------------


def check_mutual(X, k, result):
    conn, wts, idx, dist = result
    raw_dist, raw_idx = KDTree(X).query(X, k=k + 1, workers=-1)
    assert np.array_equal(idx, raw_idx[:, 1:])
    assert np.array_equal(dist, raw_dist[:, 1:].astype(np.float32))
    # i keeps its j-th neighbour nb exactly when i is in nb's kept row
    mutual = (idx[idx] == np.arange(len(X))[:, None, None]).any(axis=2)
    flat_c = np.concatenate(conn.to_numpy_all())
    flat_w = np.concatenate(wts.to_numpy_all())
    assert np.array_equal(flat_c, idx[mutual]) and np.array_equal(flat_w, dist[mutual])


def check_informative(inp, conn, wts, result, samples=300):
    """Every sampled vertex keeps, for each labelled point, its cheapest neighbour."""
    ca, wa = result
    distances = cdist(inp.data.astype(np.float64), inp.get_labeled().astype(np.float64)).astype(np.float32)
    rng = np.random.default_rng(0)
    for u in rng.choice(inp.n, samples, replace=False):
        nbs, lengths = conn.to_numpy(u), wts.to_numpy(u)
        kept = dict(zip(ca.to_numpy(u).tolist(), wa.to_numpy(u).tolist()))
        if len(nbs) == 0:
            continue
        costs = distances[nbs] + lengths[:, None]  # float32 sums
        for p in set(np.argmin(costs, axis=0).tolist()):
            v = int(nbs[p])
            assert v in kept
            assert u in ca.to_numpy(v).tolist()


# --- the file route, in a fresh process ---------------------------------------


def peak_rss_child(n, dim, k, n_labeled, route):
    """Run in a child: build the graph, then one informative_edges call; print
    its time, the peak resident memory the call added and a digest."""
    rng = np.random.default_rng(1)
    X = rng.random((n, dim))
    inp = Input(X, rng.choice(n, n_labeled, replace=False))
    conn, wts, _, _ = nm.mutual_knn(X, k)
    if route == "in-memory":
        nm._FILE_ROUTE_THRESHOLD = n
    else:
        nm._FILE_ROUTE_THRESHOLD = n - 1
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:  # resets the peak (VmHWM)
        f.write("5")
    before = rss_kib("VmRSS")
    np.random.seed(7)
    with tempfile.TemporaryDirectory(dir=".") as scratch:
        os.chdir(scratch)
        t0 = time.perf_counter()
        ca, wa = nm.informative_edges(inp, k, conn, wts)
        elapsed = time.perf_counter() - t0
        left = os.listdir(".")
        os.chdir("..")
    peak = rss_kib("VmHWM")
    after = rss_kib("VmRSS")  # the result containers, still held
    flat = np.concatenate(ca.to_numpy_all()).tobytes() + np.concatenate(wa.to_numpy_all()).tobytes()
    print(json.dumps({
        "time": elapsed,
        "peak_added_mib": (peak - before) / 1024,
        "result_mib": (after - before) / 1024,
        "digest": hash(flat),
        "left_behind": left,
    }))


def run_child(n, dim, k, n_labeled, route):
    env = dict(os.environ, PYTHONHASHSEED="0")
    out = subprocess.run(
        [sys.executable, __file__, "--child", str(n), str(dim), str(k), str(n_labeled), route],
        check=True, capture_output=True, text=True, env=env,
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


# --- the table ----------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller sizes, for a smoke run")
    ap.add_argument("--child", nargs=5)
    args = ap.parse_args()
    if args.child:
        n, dim, k, n_labeled = (int(x) for x in args.child[:4])
        peak_rss_child(n, dim, k, n_labeled, args.child[4])
        return

    n, dim, k, n_labeled = (20000, 8, 10, 50) if args.quick else (200000, 8, 10, 200)
    n_file, labeled_file = (60000, 50) if args.quick else (600000, 50)
    rows = []
    rng = np.random.default_rng(0)
    X = rng.random((n, dim))
    inp = Input(X, rng.choice(n, n_labeled, replace=False))

    floor, _ = best_of(3, lambda: KDTree(X).query(X, k=k + 1, workers=-1))
    took, knn = best_of(3, lambda: nm.mutual_knn(X, k))
    check_mutual(X, k, knn)
    rows.append((f"mutual_knn n={n} d={dim} k={k}", took, "KDTree(X).query(X, k=11, workers=-1)", floor, 1.15))

    conn, wts = knn[0], knn[1]
    del knn
    data, labeled = inp.data, inp.get_labeled()
    floor, _ = best_of(3, lambda: cdist(data, labeled))
    took, result = best_of(3, lambda: nm.informative_edges(inp, k, conn, wts))
    check_informative(inp, conn, wts, result)
    rows.append((f"informative_edges {n_labeled} labelled", took, "cdist(data, labelled)", floor, 1.3))
    del result, conn, wts
    gc.collect()

    routes = {route: run_child(n_file, dim, k, labeled_file, route) for route in ("file", "in-memory")}
    assert routes["file"]["digest"] == routes["in-memory"]["digest"], "the two routes disagree"
    assert routes["file"]["left_behind"] == [], "the scratch file was left behind"
    float64_mib = 8 * n_file * labeled_file / 2**20

    print(f"{'call':<42} {'time s':>8}  {'floor':<38} {'floor s':>8} {'ratio':>6} {'target':>7}")
    for name, t, floor_name, f, target in rows:
        print(f"{name:<42} {t:8.3f}  {floor_name:<38} {f:8.3f} {t / f:6.2f} {'<=' + str(target):>7}")
    print()
    print(f"informative_edges n={n_file}, {labeled_file} labelled: resident memory added by the call (MiB)")
    print(f"{'route':<12} {'time s':>8} {'peak':>8} {'result':>8} {'transient':>10}")
    for route, r in routes.items():
        transient = r["peak_added_mib"] - r["result_mib"]
        print(f"{route:<12} {r['time']:8.3f} {r['peak_added_mib']:8.1f} {r['result_mib']:8.1f} {transient:10.1f}")
    print(f"float64 matrix: {float64_mib:.1f} MiB; float32 matrix: {float64_mib / 2:.1f} MiB")
    print("(result: the two result containers, still held; transient: peak less result)")


if __name__ == "__main__":
    main()
