"""prim_mst against the SciPy work it cannot avoid (pdist + squareform).

Each measurement runs in a fresh subprocess so that its peak resident memory
(ru_maxrss) is its own. Prints one table; checks the tree weight against
SciPy's minimum_spanning_tree on the same data.

    python bench/bench_arborel_mst.py [n ...]
"""

import json
import subprocess
import sys

CHILD = r"""
import json, resource, sys, time
import numpy as np
from scipy.spatial.distance import pdist, squareform
what, n = sys.argv[1], int(sys.argv[2])
X = np.random.default_rng(0).normal(size=(n, 8))
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
best = float("inf")
for _ in range(3):
    t = time.perf_counter()
    if what == "floor":
        squareform(pdist(X))
    else:
        from quorvane.algorithms.src.arborel.binaries.arborel_mst import prim_mst
        c, w = prim_mst(X)
    best = min(best, time.perf_counter() - t)
out = {"seconds": best, "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, "base_mb": base / 1024}
if what == "prim":
    from scipy.sparse.csgraph import minimum_spanning_tree
    total = sum(float(a.sum()) for a in w.to_numpy_all()) / 2
    ref = minimum_spanning_tree(squareform(pdist(X))).sum()
    out["weight_ok"] = bool(abs(total - ref) <= 1e-4 * max(1.0, ref))
print(json.dumps(out))
"""


def measure(what, n):
    # -P: the child must not import the source tree from the current folder.
    out = subprocess.run([sys.executable, "-P", "-c", CHILD, what, str(n)], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main(sizes):
    print(f"{'n':>6} {'prim_mst s':>11} {'floor s':>9} {'ratio':>6} {'prim MB':>8} {'floor MB':>9} {'mem ratio':>9} ok")
    for n in sizes:
        prim, floor = measure("prim", n), measure("floor", n)
        # Memory above the interpreter and libraries, as each process started.
        prim_mb = prim["peak_mb"] - prim["base_mb"]
        floor_mb = floor["peak_mb"] - floor["base_mb"]
        print(
            f"{n:>6} {prim['seconds']:>11.4f} {floor['seconds']:>9.4f} {prim['seconds'] / floor['seconds']:>6.2f} "
            f"{prim_mb:>8.1f} {floor_mb:>9.1f} {prim_mb / max(floor_mb, 1e-9):>9.2f} {prim['weight_ok']}"
        )


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [1000, 4000])
