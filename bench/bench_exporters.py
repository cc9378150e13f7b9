"""What an input costs when its memory belongs to something other than an
ndarray: nexmesh._find_idx_set and nexaro_bfs.find_connected_components on the
same data held four ways.

- ndarray: a plain NumPy array;
- RawArray: np.frombuffer of a multiprocessing.RawArray;
- __array_interface__: np.asarray of a small object that carries another
  array's __array_interface__ (and keeps that array alive);
- as_strided (_find_idx_set only): a 2**40-row broadcast of one 2-element row,
  next to a plain 2 x 2 ndarray holding the same values.

_find_idx_set reads a 20000 x 2500 float32 matrix (190.7 MiB) through three
neighbours and 50 label columns; its floor is the NumPy expression that gives
the same answer, argmin(distances[connections][:, labels] + weights[:, None]).
find_connected_components reads labeled_indices, a 50M-entry int64 array
(381.5 MiB) of which only the first two entries are labels, on a 3-vertex
graph; its floor is the three to_numpy calls alone.

Every input runs in a fresh process, so that the peak resident memory the
first call adds can be read (the peak is reset just before it); the time is the
best of several further calls. The answers are checked against the floor's and
across input kinds, and the broadcast against the set worked out by hand.

    PYTHONPATH=build/<name>/stage python bench/bench_exporters.py
"""

import argparse
import gc
import json
import multiprocessing
import subprocess
import sys
import time

import numpy as np
from numpy.lib.stride_tricks import as_strided

from quorvane.algorithms.src.nexaro.binaries.nexaro_bfs import find_connected_components
from quorvane.algorithms.src.nexaro.binaries.nexmesh import _find_idx_set

from memory import rss_kib

ROWS, COLS, N_LABELS, N_NEIGHBOURS = 20000, 2500, 50, 3
ENTRIES, N_VERTICES = 50_000_000, 3
REPEAT = 7

IDX_KINDS = ["ndarray", "RawArray", "__array_interface__", "ndarray 2 x 2", "as_strided 2**40 x 2"]
CC_KINDS = ["ndarray", "RawArray", "__array_interface__"]
# cost of column c through neighbour j: distances[connections[j], c] + weights[j];
# the rows all read [1, 4] and the weights are [2, 1], so position 1 wins both columns
BROADCAST_ANSWER = [1]
# labeled_indices reads [2, 2, ...] with labeled_count 2; the edges are 0-1
CC_ANSWER = [[[[0, 1], 0], [[2], 1]], [0, 0, 1]]


class Exporter:
    """Hands out another array's memory through __array_interface__."""

    def __init__(self, base):
        self.base = base  # keeps the memory alive for as long as the view

    @property
    def __array_interface__(self):
        return self.base.__array_interface__


def held_as(kind, shape, dtype, fill):
    """An array of the given kind; fill(view) writes its values in place."""
    count = int(np.prod(shape))
    if kind == "RawArray":
        raw = multiprocessing.RawArray(np.ctypeslib.as_ctypes_type(dtype), count)
        view = np.frombuffer(raw, dtype).reshape(shape)
        fill(view)
        return view
    base = np.empty(shape, dtype)
    fill(base)
    if kind == "__array_interface__":
        view = np.asarray(Exporter(base))
        assert view.base is not None and not isinstance(view.base, np.ndarray)
        return view
    return base


class Input:
    """The host's input object, as far as find_connected_components reads it."""

    def __init__(self, n, labeled_indices, labeled_count):
        self.n = n
        self.labeled_indices = labeled_indices
        self.labeled_count = labeled_count


class Neighbours:
    """A 3-vertex graph: 0 - 1, and 2 on its own."""

    def __init__(self):
        self.lists = [np.array([1], np.int64), np.array([0], np.int64), np.array([], np.int64)]

    def to_numpy(self, index):
        return self.lists[index]


# --- one input kind, in a fresh process ---------------------------------------


def idx_set_case(kind):
    """The call, its floor and the check, for one input kind."""
    if kind.startswith("ndarray 2") or kind.startswith("as_strided"):
        row = np.float32([1, 4])
        if kind.startswith("as_strided"):
            distances = as_strided(row, shape=(2**40, 2), strides=(0, row.itemsize))
        else:
            distances = np.ascontiguousarray(np.broadcast_to(row, (2, 2)))
        labels = np.array([0, 1], np.int64)
        connections = np.array([0, 1], np.int64)
        weights = np.float32([2, 1])
    else:
        rng = np.random.default_rng(0)
        labels = np.sort(rng.choice(COLS, N_LABELS, replace=False)).astype(np.int64)
        connections = rng.choice(ROWS, N_NEIGHBOURS, replace=False).astype(np.int64)
        weights = rng.random(N_NEIGHBOURS, dtype=np.float32)
        distances = held_as(kind, (ROWS, COLS), np.float32,
                            lambda out: np.random.default_rng(1).random(dtype=np.float32, out=out))

    def call():
        return sorted(_find_idx_set(distances, labels, connections, weights))

    def floor():
        costs = distances[connections][:, labels] + weights[:, None]  # float32 sums
        return sorted(set(np.argmin(costs, axis=0).tolist()))

    return call, floor, lambda answer: answer == floor()


def components_case(kind):
    def fill(out):
        out.fill(2)

    labeled = held_as(kind, (ENTRIES,), np.int64, fill)
    X = Input(N_VERTICES, labeled, 2)
    graph = Neighbours()

    def call():
        components, flags = find_connected_components(X, graph)
        return [[[list(map(int, nodes)), int(flag)] for nodes, flag in components], np.asarray(flags).tolist()]

    def floor():
        for i in range(N_VERTICES):
            graph.to_numpy(i)

    return call, floor, lambda answer: answer == CC_ANSWER


def best_of(fn):
    best = float("inf")
    for _ in range(REPEAT):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def child(function, kind):
    """Build the input, make one call with the peak reset just before it, then
    time further calls; print one JSON line."""
    call, floor, check = (idx_set_case if function == "_find_idx_set" else components_case)(kind)
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:  # resets the peak (VmHWM)
        f.write("5")
    before = rss_kib("VmRSS")
    answer, error = None, None
    try:
        answer = call()
    except Exception as exc:  # reported in the table, not raised
        error = type(exc).__name__
    peak = rss_kib("VmHWM")
    out = {"peak_added_mib": (peak - before) / 1024, "error": error, "answer": answer,
           "checked": error is None and check(answer), "floor": best_of(floor)}
    if error is None:
        out["time"] = best_of(call)
    print(json.dumps(out))


def run_child(function, kind):
    out = subprocess.run([sys.executable, __file__, "--child", function, kind], capture_output=True, text=True)
    if out.returncode != 0:  # a crash is a row of the table, not the end of the run
        sys.stderr.write(out.stderr)
        return {"error": f"exit {out.returncode}", "answer": None, "checked": False,
                "floor": float("nan"), "peak_added_mib": float("nan")}
    return json.loads(out.stdout.strip().splitlines()[-1])


# --- the table ----------------------------------------------------------------


def ms(seconds):
    return f"{seconds * 1e3:.3f}" if seconds < 1 else f"{seconds * 1e3:.0f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", nargs=2)
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return

    rows = [("_find_idx_set", kind, run_child("_find_idx_set", kind)) for kind in IDX_KINDS]
    rows += [("find_connected_components", kind, run_child("find_connected_components", kind)) for kind in CC_KINDS]

    # every answer obtained agrees with the floor, and with the other kinds on the same data
    ok = True
    for function, kinds, expected in (("_find_idx_set", IDX_KINDS[:3], None),
                                      ("_find_idx_set", IDX_KINDS[3:], BROADCAST_ANSWER),
                                      ("find_connected_components", CC_KINDS, CC_ANSWER)):
        answers = [r["answer"] for f, k, r in rows if f == function and k in kinds and r["error"] is None]
        if expected is not None:
            answers.append(expected)
        same = all(a == answers[0] for a in answers)
        ok &= same
        if not same:
            print(f"{function} {kinds}: the answers disagree: {answers}")
    ok &= all(r["checked"] for _, _, r in rows if r["error"] is None)
    ok &= not any(r["error"] and r["error"].startswith("exit") for _, _, r in rows)

    print(f"{'function':<26} {'input':<22} {'time ms':>11} {'floor ms':>9} {'peak MiB added':>15}  ok")
    for function, kind, r in rows:
        took = r["error"] if r["error"] else ms(r["time"])
        print(f"{function:<26} {kind:<22} {took:>11} {ms(r['floor']):>9} {r['peak_added_mib']:>15.1f}  "
              f"{r['checked'] if r['error'] is None else '-'}")
    print(f"_find_idx_set: {ROWS} x {COLS} float32 matrix ({ROWS * COLS * 4 / 2**20:.1f} MiB), "
          f"{N_NEIGHBOURS} neighbours, {N_LABELS} label columns; floor: the same answer in NumPy")
    print(f"find_connected_components: labeled_indices of {ENTRIES} int64 ({ENTRIES * 8 / 2**20:.1f} MiB), "
          f"n = {N_VERTICES}, labeled_count = 2; floor: the {N_VERTICES} to_numpy calls")
    print(f"(time: best of {REPEAT} calls; peak: resident memory the first call added, in a fresh process;"
          " an exception's name stands in for the time of a call that raised one)")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
