"""Weighted label propagation (module nexaro_lp)."""

import array
import math

import sys

import numpy as np
import pytest

from conftest import RecordingNumpy, load, traceback_entries


@pytest.fixture(scope="module")
def lp_mod():
    return load("nexaro_lp")


@pytest.fixture(scope="module")
def wlp(lp_mod):
    return lp_mod.weighted_label_propagation


NAN = float("nan")


class Lists:
    """Per-vertex values served through ``to_numpy`` as the host's containers serve them.

    Every call returns a fresh array of ``dtype`` and is logged as
    ``(tag, index)`` in ``log``, which a neighbour and a length object may
    share so that a test sees both the visits and their interleaving.
    """

    def __init__(self, lists, dtype, tag, log, shape=None):
        self.lists = [list(values) for values in lists]
        self.dtype = dtype
        self.tag = tag
        self.log = log
        self.shape = shape

    def to_numpy(self, index):
        self.log.append((self.tag, index))
        out = np.array(self.lists[index], dtype=self.dtype)
        return self.shape(out) if self.shape else out

    def visits(self):
        return [i for tag, i in self.log if tag == self.tag]


def graph(n, edges, shape=None):
    """Graph pair of undirected ``(u, v, length)`` edges, stored under both endpoints."""
    nbs = [[] for _ in range(n)]
    lens = [[] for _ in range(n)]
    for u, v, d in edges:
        nbs[u].append(v)
        lens[u].append(d)
        nbs[v].append(u)
        lens[v].append(d)
    return directed(nbs, lens, shape)


def directed(nbs, lens, shape=None):
    log = []
    return (Lists(nbs, np.int64, "c", log, shape), Lists(lens, np.float32, "w", log, shape))


def star(neighbour_labels, lengths):
    """Vertex 0 unlabelled, joined to one labelled vertex per given label."""
    n = len(neighbour_labels) + 1
    conn, wts = graph(n, [(0, i + 1, d) for i, d in enumerate(lengths)])
    return conn, wts, np.array([-1] + list(neighbour_labels), dtype=np.int32)


def chain(n):
    return graph(n, [(i, i + 1, 1.0) for i in range(n - 1)])


def reference(nbs, lens, labels, max_iterations=50000, tolerance=1e-3):
    """Label propagation as the host relies on it; returns final labels and visit order."""
    labels = [int(c) for c in labels]
    n = len(labels)
    score = [0.0] * n
    visits = []
    sweep = 0
    while sweep < max_iterations:
        largest = 0.0
        for j in range(n):
            if labels[j] != -1:
                continue
            visits.append(j)
            votes = {}
            for u, d in zip(nbs[j], lens[j]):
                d = float(np.float32(d))
                if labels[u] == -1:
                    continue
                c = labels[u]
                vote = math.inf if d == 0.0 else (1.0 / d) ** 2.0
                if c in votes:
                    votes[c] = votes[c] + vote
                else:
                    votes[c] = vote
            best_label, best_score = -1, -1.0
            for c, s in votes.items():
                if s > best_score:
                    best_score, best_label = s, c
            change = abs(score[j] - best_score)
            if change > largest:
                largest = change
            score[j] = best_score
            labels[j] = best_label
        sweep += 1
        if largest < tolerance:
            break
    return labels, visits


# --- module surface ---------------------------------------------------------


def test_module_surface(lp_mod, wlp):
    assert wlp.__defaults__ == (50000, 0.001)
    assert wlp.__name__ == "weighted_label_propagation"
    assert wlp.__qualname__ == "weighted_label_propagation"
    assert wlp.__module__ == "quorvane.algorithms.src.nexaro.binaries.nexaro_lp"
    assert lp_mod.np is np

    lines = wlp.__doc__.splitlines()
    assert len(lines) == 16
    assert lines[0] == (
        "weighted_label_propagation(connections, weights, int[::1] initial_labels, "
        "size_t max_iterations=50000, double tolerance=1e-3) -> ndarray")
    fixed = {
        1: "",
        2: "Performs weighted label propagation on the data graph represented by "
           "`connetions` and `weights`.",
        3: "",
        4: "Parameters:",
        5: "-" * 16,
        6: "connections: GraphWrapper",
        8: "weights: GraphWrapper",
        9: "    same shape as connections, stores weights for connections",
        11: "    initial labels for nodes (-1 for unlabeled nodes)",
        12: "max_iterations: int",
        13: "    maximum number of iterations",
        14: "tolerance: float",
        15: "    convergence threshold",
    }
    assert {i: lines[i] for i in fixed} == fixed
    assert lines[7].startswith("    ") and lines[7].strip()
    assert lines[10].startswith("initial_labels: ")


# --- sweeps -----------------------------------------------------------------


def test_result_is_new_int32_array_over_the_callers_memory(wlp):
    conn, wts = chain(3)
    labels = np.array([4, -1, -1], dtype=np.int32)
    out = wlp(conn, wts, labels)
    assert type(out) is np.ndarray and out.dtype == np.int32 and out.shape == (3,)
    assert out is not labels
    assert np.shares_memory(out, labels)
    assert labels.tolist() == [4, 4, 4]
    assert out.flags.writeable
    out[1] = 9
    assert labels[1] == 9
    labels[2] = 8
    assert out[2] == 8


def test_ascending_chain_is_labelled_in_one_sweep(wlp):
    conn, wts = chain(5)
    labels = np.array([7, -1, -1, -1, -1], dtype=np.int32)
    wlp(conn, wts, labels)
    assert labels.tolist() == [7] * 5
    # a label given early in a sweep already votes later in the same sweep;
    # the second sweep visits nothing and ends the run
    assert conn.log == [(t, i) for i in (1, 2, 3, 4) for t in "cw"]


def test_descending_chain_takes_one_sweep_per_vertex(wlp):
    conn, wts = chain(5)
    labels = np.array([-1, -1, -1, -1, 7], dtype=np.int32)
    wlp(conn, wts, labels)
    assert labels.tolist() == [7] * 5
    assert conn.visits() == [0, 1, 2, 3, 0, 1, 2, 0, 1, 0]
    assert wts.visits() == conn.visits()


def test_running_out_of_sweeps_just_stops(wlp):
    conn, wts = chain(5)
    labels = np.array([-1, -1, -1, -1, 7], dtype=np.int32)
    wlp(conn, wts, labels, 2)
    assert labels.tolist() == [-1, -1, 7, 7, 7]
    assert conn.visits() == [0, 1, 2, 3, 0, 1, 2]


@pytest.mark.parametrize(
    "max_iterations, tolerance, sweeps",
    [
        (50000, 0.001, 2),  # unlabelled vertex: change 1.0, then 0.0
        (50000, 1.0, 2),  # the test is strict: 1.0 is not below 1.0
        (50000, 1.5, 1),
        (7, 0.0, 7),
        (7, -1.0, 7),
        (7, NAN, 7),
        (2.9, NAN, 2),
        (np.uint64(3), NAN, 3),
        (True, NAN, 1),
        (0, NAN, 0),
        (-0.5, NAN, 0),
        (3, 0, 3),  # an int tolerance is converted
    ],
)
def test_sweep_count(wlp, max_iterations, tolerance, sweeps):
    # vertex 1 takes label 5 in the first sweep; vertex 2 has no neighbour,
    # stays unlabelled and is visited once per sweep
    conn, wts = graph(3, [(0, 1, 1.0)])
    labels = np.array([5, -1, -1], dtype=np.int32)
    wlp(conn, wts, labels, max_iterations, tolerance)
    assert conn.visits() == ([1] if sweeps else []) + [2] * sweeps
    assert labels.tolist() == ([5, 5, -1] if sweeps else [5, -1, -1])


def test_tolerance_above_one_can_stop_while_labels_change(wlp):
    conn, wts = chain(4)
    labels = np.array([-1, -1, -1, 3], dtype=np.int32)
    wlp(conn, wts, labels, tolerance=2.5)
    assert labels.tolist() == [-1, -1, 3, 3]


@pytest.mark.parametrize(
    "neighbour_labels, lengths, winner",
    [
        ([5, 7], [1.0, 1.0], 5),  # tie: first met wins
        ([7, 5], [1.0, 1.0], 7),
        ([5, 7, 5], [1.0, 1.0, 1.0], 5),  # totals are per label
        ([5, 7, 7], [1.0, 1.0, 1.0], 7),
        ([5, 7, 7, 7], [1.0, 2.0, 2.0, 2.0], 5),  # 1 against 3/4: inverse square
        ([5] + [7] * 5, [1.0] + [2.0] * 5, 7),  # 1 against 5/4
        ([5, 7], [0.5, 1.0], 5),
        ([5, 7], [1.0, 0.0], 7),  # zero length: +inf
        ([5, 7], [0.0, 0.0], 5),  # +inf twice: first met
        ([5, 7], [-0.0, 3.0], 5),
        ([5, 7], [NAN, 10.0], 7),  # NaN never wins
        ([5, 5, 7], [1.0, NAN, 10.0], 7),  # a NaN vote spoils its label's total
        ([5, 7], [NAN, NAN], -1),
        ([5, 7], [math.inf, 1.0], 7),
        ([5], [math.inf], 5),  # a zero vote still beats no vote
        ([-2], [1.0], -2),  # any label but -1 votes
        ([-7, 2**31 - 1], [1.0, 1.0], -7),
    ],
)
def test_vote(wlp, neighbour_labels, lengths, winner):
    conn, wts, labels = star(neighbour_labels, lengths)
    wlp(conn, wts, labels, 1)
    assert labels[0] == winner
    assert labels[1:].tolist() == neighbour_labels


def test_every_vertex_labelled_never_reads_the_graph(wlp):
    labels = np.array([3, 0, -2], dtype=np.int32)
    out = wlp(None, None, labels)
    assert out.tolist() == [3, 0, -2]
    assert np.shares_memory(out, labels)
    empty = np.zeros(0, dtype=np.int32)
    out = wlp(None, None, empty)
    assert out.dtype == np.int32 and out.shape == (0,)
    # A sweep that visits nothing changes nothing: however many sweeps are
    # asked for, with a tolerance that never stops them, the call returns.
    assert wlp(None, None, labels, 2**64 - 1, float("nan")).tolist() == [3, 0, -2]


def test_max_iterations_zero_leaves_labels(wlp):
    labels = np.array([-1, 2, -1], dtype=np.int32)
    assert wlp(None, None, labels, 0).tolist() == [-1, 2, -1]


def test_none_labels(wlp):
    out = wlp(None, None, None)
    expected = np.asarray(None)
    assert type(out) is np.ndarray
    assert out.shape == expected.shape and out.dtype == expected.dtype
    assert out.item() is None


def test_any_buffer_of_int32_serves(wlp):
    conn, wts = chain(3)
    labels = array.array("i", [1, -1, -1])
    out = wlp(conn, wts, labels)
    assert type(out) is np.ndarray and out.dtype == np.int32
    assert list(labels) == [1, 1, 1]
    out[0] = 4
    assert labels[0] == 4


class FreshCopies:
    """A label exporter that hands out a new copy of its values at every request."""

    def __init__(self, values):
        self.values = values
        self.requests = 0

    def __buffer__(self, flags):
        self.requests += 1
        return memoryview(array.array("i", self.values))


@pytest.mark.skipif(sys.version_info < (3, 12), reason="Python-level buffer export needs 3.12")
def test_result_lies_over_the_buffer_that_was_written(wlp):
    # the result is built over the one buffer the call acquired and wrote
    # into, not over whatever a second request to the exporter would give
    conn, wts = chain(3)
    labels = FreshCopies([6, -1, -1])
    out = wlp(conn, wts, labels)
    assert labels.requests == 1
    assert type(out) is np.ndarray and out.dtype == np.int32 and out.flags.writeable
    assert out.tolist() == [6, 6, 6]
    del labels
    out[2] = 1
    assert out.tolist() == [6, 6, 1]


class NdSub(np.ndarray):
    pass


class Exporting(np.ndarray):
    """An array that hands out its buffer through Python code."""

    def __buffer__(self, flags):
        return memoryview(self.view(np.ndarray))


@pytest.mark.parametrize(
    "shape",
    [
        lambda a: np.repeat(a, 2)[::2],
        lambda a: (a.setflags(write=False), a)[1],
        lambda a: a.view(NdSub),
        lambda a: a.view(Exporting),
        lambda a: a.astype(np.longlong) if a.dtype == np.int64 else a,
    ],
    ids=["strided", "readonly", "subclass", "own-export", "longlong"],
)
def test_any_vector_from_to_numpy_serves(wlp, shape):
    conn, wts = graph(4, [(0, 1, 1.0), (1, 2, 2.0), (2, 3, 1.0), (0, 3, 3.0)], shape)
    labels = np.array([-1, 6, -1, 8], dtype=np.int32)
    wlp(conn, wts, labels)
    assert labels.tolist() == [6, 6, 8, 8]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="Python-level buffer export needs 3.12")
def test_a_subclass_export_is_what_is_read(wlp):
    # the exports hand out other values than the arrays' own fields hold
    class Plus(np.ndarray):
        def __buffer__(self, flags):
            return memoryview(self.view(np.ndarray) + 1)

    conn, wts = directed([[0], [-1]], [[0.0], [-0.5]], lambda a: a.view(Plus))
    labels = np.array([-1, 3], dtype=np.int32)
    wlp(conn, wts, labels)
    assert labels.tolist() == [3, 3]


def test_neighbour_values_cut_to_their_low_32_bits(wlp):
    conn, wts = directed([[2**32 + 1], [2**33]], [[1.0], [1.0]])
    labels = np.array([-1, 4], dtype=np.int32)
    wlp(conn, wts, labels)
    assert labels.tolist() == [4, 4]


def test_lengths_longer_than_neighbours_are_ignored(wlp):
    conn, wts = directed([[1], [0]], [[1.0, 0.0, NAN], [1.0]])
    labels = np.array([-1, 3], dtype=np.int32)
    wlp(conn, wts, labels)
    assert labels.tolist() == [3, 3]


def test_labels_written_before_a_failure_stay(wlp):
    conn, wts = chain(4)

    class Failing:
        def to_numpy(self, index):
            if index == 2:
                raise KeyError(index)
            return conn.to_numpy(index)

    labels = np.array([1, -1, -1, -1], dtype=np.int32)
    with pytest.raises(KeyError):
        wlp(Failing(), wts, labels)
    assert labels.tolist() == [1, 1, -1, -1]


@pytest.mark.parametrize("export", [False, True], ids=["fields", "own-export"])
@pytest.mark.parametrize("seed", range(16))
def test_matches_reference_on_random_graphs(wlp, seed, export):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 40))
    nbs = [[] for _ in range(n)]
    lens = [[] for _ in range(n)]
    for _ in range(int(rng.integers(0, 3 * n))):
        u, v = (int(x) for x in rng.integers(0, n, 2))
        d = float(rng.choice([1.0, 2.0, 0.5, 0.0, NAN, rng.uniform(0.1, 3.0)],
                             p=[0.2, 0.15, 0.1, 0.03, 0.02, 0.5]))
        nbs[u].append(v)
        lens[u].append(d)
        if rng.random() < 0.9:  # mostly both ways, as the graph pair stores them
            nbs[v].append(u)
            lens[v].append(d)
    labels = np.where(rng.random(n) < 0.3, rng.choice([0, 1, 2, -2], n), -1).astype(np.int32)
    max_iterations, tolerance = [(50000, 1e-3), (3, 0.0), (2, NAN), (50000, 1.5), (1, 1e-3)][
        seed % 5]

    expected, visits = reference(nbs, lens, labels, max_iterations, tolerance)
    conn, wts = directed(nbs, lens, (lambda a: a.view(Exporting)) if export else None)
    out = wlp(conn, wts, labels, max_iterations, tolerance)
    assert labels.tolist() == expected
    assert out.tolist() == expected
    assert conn.log == [(t, j) for j in visits for t in "cw"]


@pytest.mark.parametrize("module", ["nexmesh", "arborel_mst"])
def test_real_containers_and_overridden_to_numpy(wlp, module):
    wrapper = load(module).GraphWrapper
    edges = [(0, 1, 1.0), (1, 2, 0.5), (2, 3, 2.0), (3, 4, 1.0), (0, 4, 3.0), (5, 6, 1.0)]
    n = 7
    initial = [-1, 4, -1, -1, 9, -1, -1]

    conn, wts = graph(n, edges)
    expected = np.array(initial, dtype=np.int32)
    wlp(conn, wts, expected)

    real_c, real_w = wrapper(n, 0, 2), wrapper(n, 1, 2)
    for v in range(n):
        for nb, d in zip(conn.lists[v], wts.lists[v]):
            real_c.append(v, nb)
            real_w.append(v, d)
    labels = np.array(initial, dtype=np.int32)
    wlp(real_c, real_w, labels)
    assert labels.tolist() == expected.tolist()

    class Override(wrapper):
        def to_numpy(self, index):
            return self.source.to_numpy(index)

    sub_c, sub_w = Override(n, 0, 1), Override(n, 1, 1)
    sub_c.source, sub_w.source = graph(n, edges)
    labels = np.array(initial, dtype=np.int32)
    wlp(sub_c, sub_w, labels)
    assert labels.tolist() == expected.tolist()

    # a vertex beyond the containers is fine while it is labelled ...
    labels = np.array(initial + [2], dtype=np.int32)
    wlp(real_c, real_w, labels)
    assert labels.tolist() == expected.tolist() + [2]
    # ... and refused by the container once it has to be visited
    with pytest.raises(IndexError, match="Invalid array index"):
        wlp(real_c, real_w, np.array(initial + [-1], dtype=np.int32))


# --- refused inputs ---------------------------------------------------------


def _readonly_labels():
    a = np.array([0, -1], dtype=np.int32)
    a.setflags(write=False)
    return a


class BadInt:
    def __int__(self):
        return 1.5


@pytest.mark.parametrize(
    "args, kwargs, exc, match",
    [
        ((None, None), {}, TypeError,
         r"^weighted_label_propagation\(\) takes at least 3 positional arguments \(2 given\)$"),
        ((None,) * 6, {}, TypeError,
         r"^weighted_label_propagation\(\) takes at most 5 positional arguments \(6 given\)$"),
        ((None, None), {"max_iterations": 1}, TypeError,
         r"^weighted_label_propagation\(\) takes at least 3 positional arguments \(2 given\)$"),
        ((), {"connections": None, "initial_labels": None}, TypeError,
         r"^weighted_label_propagation\(\) takes at least 3 positional arguments \(1 given\)$"),
        ((None, None, None), {"tol": 1.0}, TypeError,
         r"^weighted_label_propagation\(\) got an unexpected keyword argument 'tol'$"),
        ((None, None, None, 5), {"max_iterations": 3}, TypeError,
         r"^weighted_label_propagation\(\) got multiple values for keyword argument "
         r"'max_iterations'$"),
        ((None, None, None), {1: 2}, TypeError, r"keywords must be strings"),
        ((None, None, _readonly_labels()), {}, ValueError, "read-only"),
        ((None, None, np.arange(4, dtype=np.int32)[::2]), {}, ValueError, None),
        ((None, None, np.zeros(2, np.int64)), {}, ValueError,
         r"^Buffer dtype mismatch, expected 'int' but got 'long'$"),
        ((None, None, np.zeros(2, np.uint32)), {}, ValueError,
         r"^Buffer dtype mismatch, expected 'int' but got 'unsigned int'$"),
        ((None, None, np.zeros(2, np.float32)), {}, ValueError,
         r"^Buffer dtype mismatch, expected 'int' but got 'float'$"),
        ((None, None, np.zeros((2, 1), np.int32)), {}, ValueError,
         r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$"),
        ((None, None, [0, -1]), {}, TypeError, None),
        ((None, None, np.zeros(2, np.int32), -1), {}, OverflowError,
         r"^can't convert negative value to size_t$"),
        ((None, None, np.zeros(2, np.int32), 2**64), {}, OverflowError, None),
        ((None, None, np.zeros(2, np.int32), "x"), {}, TypeError,
         r"^an integer is required$"),
        ((None, None, np.zeros(2, np.int32), None), {}, TypeError,
         r"^an integer is required$"),
        ((None, None, np.zeros(2, np.int32), BadInt()), {}, TypeError,
         r"^__int__ returned non-int \(type float\)$"),
        ((None, None, np.zeros(2, np.int32), 1, "x"), {}, TypeError, None),
        ((None, None, np.zeros(2, np.int32), 1, None), {}, TypeError, None),
        # arguments are converted in order: labels, then max_iterations, then tolerance
        ((None, None, np.zeros(2, np.int64), "x", "x"), {}, ValueError, "Buffer dtype mismatch"),
        ((None, None, np.zeros(2, np.int32), "x", "x"), {}, TypeError,
         r"^an integer is required$"),
    ],
    ids=["2-args", "6-args", "labels-missing", "weights-missing", "unknown-kw", "twice",
         "kw-not-str", "labels-readonly", "labels-strided", "labels-int64", "labels-uint32",
         "labels-float32", "labels-2d", "labels-list", "iter-negative", "iter-2**64", "iter-str",
         "iter-none", "iter-bad-int", "tol-str", "tol-none", "order-labels", "order-iter"],
)
def test_argument_errors(wlp, args, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        wlp(*args, **kwargs)


def test_arguments_by_name(wlp):
    conn, wts = chain(2)
    labels = np.array([-1, 2], dtype=np.int32)
    out = wlp(tolerance=0.5, initial_labels=labels, weights=wts, connections=conn,
              max_iterations=10)
    assert out.tolist() == [2, 2]


class Returning:
    def __init__(self, value):
        self.value = value

    def to_numpy(self, index):
        return self.value


@pytest.mark.parametrize(
    "conn_value, wts_value, exc, match",
    [
        (np.zeros(1, np.int32), np.ones(1, np.float32), ValueError,
         r"^Buffer dtype mismatch, expected 'int64_t' but got 'int'$"),
        (np.zeros(1, np.int64), np.ones(1, np.float64), ValueError,
         r"^Buffer dtype mismatch, expected 'float32_t' but got 'double'$"),
        (np.zeros((1, 1), np.int64), np.ones(1, np.float32), ValueError,
         r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$"),
        (np.zeros(1, np.int64), np.ones((1, 1), np.float32), ValueError,
         r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$"),
        ([0], np.ones(1, np.float32), TypeError, r"^Cannot convert list to numpy\.ndarray$"),
        (np.zeros(1, np.int64), [1.0], TypeError, r"^Cannot convert list to numpy\.ndarray$"),
        (None, np.ones(1, np.float32), TypeError, None),
        (np.zeros(1, np.int64), None, TypeError, None),
        (np.zeros(1, ">i8"), np.ones(1, np.float32), ValueError, "Big-endian"),
        (np.zeros(1, np.int64), np.ones(1, ">f4"), ValueError, "Big-endian"),
    ],
    ids=["conn-int32", "wts-float64", "conn-2d", "wts-2d", "conn-list", "wts-list",
         "conn-none", "wts-none", "conn-big-endian", "wts-big-endian"],
)
def test_to_numpy_result_refused(wlp, conn_value, wts_value, exc, match):
    labels = np.array([-1, 0], dtype=np.int32)
    with pytest.raises(exc, match=match):
        wlp(Returning(conn_value), Returning(wts_value), labels)


@pytest.mark.parametrize(
    "nbs, lens",
    [
        ([[2], [0]], [[1.0], [1.0]]),  # neighbour index n
        ([[-1], [0]], [[1.0], [1.0]]),
        ([[10**6], [0]], [[1.0], [1.0]]),
        ([[1, 1], [0]], [[1.0], [1.0]]),  # fewer lengths than neighbours
        ([[1], [0]], [[], [1.0]]),
    ],
    ids=["nb-n", "nb-neg", "nb-large", "short-lengths", "no-lengths"],
)
def test_broken_graph_raises_index_error(wlp, nbs, lens):
    conn, wts = directed(nbs, lens)
    with pytest.raises(IndexError):
        wlp(conn, wts, np.array([-1, 0], dtype=np.int32))


def test_missing_to_numpy_fails_at_first_visit(wlp):
    conn, wts = chain(2)
    with pytest.raises(AttributeError):
        wlp(object(), wts, np.array([-1, 0], dtype=np.int32))
    with pytest.raises(AttributeError):
        wlp(conn, object(), np.array([-1, 0], dtype=np.int32))


def test_a_refused_neighbour_array_stops_before_the_lengths_are_asked_for(wlp):
    conn, wts = directed([[1], [0]], [[1.0], [1.0]], lambda a: a.astype(np.int32) if a.dtype == np.int64 else a)
    with pytest.raises(ValueError, match="expected 'int64_t'"):
        wlp(conn, wts, np.array([-1, 0], dtype=np.int32))
    assert conn.log == [("c", 0)]


def test_neighbours_are_read_after_the_lengths_are_fetched(wlp):
    # The neighbours come as a view of one buffer; fetching a vertex's lengths
    # prefetches the next vertex's neighbours into that same buffer. Vertex 1
    # then reads [1, 3] and vertex 2 reads [2, 3]: both take 3's label. Read
    # when to_numpy returned, they would see [0, 2] and [1, 3] and take 0's.
    path = [[1], [0, 2], [1, 3], [2]]
    shared = np.zeros(8, dtype=np.int64)

    class Neighbours:
        def to_numpy(self, j):
            shared[: len(path[j])] = path[j]
            return shared[: len(path[j])]

    class PrefetchingLengths:
        def to_numpy(self, j):
            ahead = path[(j + 1) % len(path)]
            shared[: len(ahead)] = ahead
            return np.ones(len(path[j]), dtype=np.float32)

    labels = np.array([0, -1, -1, 1], dtype=np.int32)
    out = wlp(Neighbours(), PrefetchingLengths(), labels, 1)
    assert out.tolist() == [0, 1, 1, 1]


# --- NumPy through the module's `np`, traceback entry -----------------------


def test_numpy_is_read_through_np_at_each_use(lp_mod, wlp, monkeypatch):
    fake = RecordingNumpy()
    monkeypatch.setattr(lp_mod, "np", fake)
    conn, wts = chain(3)
    labels = np.array([2, -1, -1], dtype=np.int32)
    out = wlp(conn, wts, labels)
    assert fake.reads == ["zeros", "float64", "asarray"]
    assert out.tolist() == [2, 2, 2] and np.shares_memory(out, labels)

    monkeypatch.delattr(lp_mod, "np")
    with pytest.raises(NameError, match="^name 'np' is not defined$"):
        wlp(conn, wts, labels)


def test_numpy_reads_and_graph_reads_interleave_in_order(lp_mod, wlp, monkeypatch):
    conn, wts = chain(3)
    fake = RecordingNumpy()
    fake.reads = conn.log
    monkeypatch.setattr(lp_mod, "np", fake)
    wlp(conn, wts, np.array([2, -1, -1], dtype=np.int32))
    # the score array before the first visit, the result after the last sweep
    assert conn.log == ["zeros", "float64", ("c", 1), ("w", 1), ("c", 2), ("w", 2), "asarray"]


@pytest.mark.parametrize(
    "replace, exc, match",
    [
        ({"zeros": lambda n, dtype: [0.0] * n}, TypeError, r"^Cannot convert list to numpy\.ndarray$"),
        ({"asarray": lambda a: list(a)}, TypeError, r"^Cannot convert list to numpy\.ndarray$"),
        # a score array shorter than the labels is refused, never overrun
        ({"zeros": lambda n, dtype: np.zeros(1, dtype)}, IndexError, None),
        ({"zeros": lambda n, dtype: np.zeros(n, np.float32)}, ValueError, "Buffer dtype mismatch"),
    ],
    ids=["scores-list", "result-list", "scores-short", "scores-float32"],
)
def test_rebound_numpy_giving_unusable_arrays(lp_mod, wlp, monkeypatch, replace, exc, match):
    monkeypatch.setattr(lp_mod, "np", RecordingNumpy(**replace))
    conn, wts = chain(3)
    with pytest.raises(exc, match=match):
        wlp(conn, wts, np.array([2, -1, -1], dtype=np.int32))


def test_rebound_zeros_gives_the_starting_scores(lp_mod, wlp, monkeypatch):
    # vertex 2 stays unlabelled; its change is |5.0 - (-1.0)| in the first
    # sweep, so a tolerance of 5.5 runs a second sweep, 6.5 does not
    monkeypatch.setattr(lp_mod, "np", RecordingNumpy(zeros=lambda n, dtype: np.full(n, 5.0)))
    for tolerance, sweeps in [(5.5, 2), (6.5, 1)]:
        conn, wts = graph(3, [(0, 1, 1.0)])
        wlp(conn, wts, np.array([-1, 7, -1], dtype=np.int32), 10, tolerance)
        assert conn.visits() == [0, 2] + [2] * (sweeps - 1)


FULL = "quorvane.algorithms.src.nexaro.binaries.nexaro_lp"
SOURCE = "algorithms/src/nexaro/source/nexaro_lp"


@pytest.mark.parametrize(
    "call",
    [
        lambda wlp: wlp(None, None, np.zeros(2, np.int64)),
        lambda wlp: wlp(*directed([[5], []], [[1.0], []]), np.array([-1, 0], dtype=np.int32)),
        lambda wlp: wlp(object(), object(), np.array([-1, 0], dtype=np.int32)),
    ],
    ids=["labels", "neighbour", "no-to-numpy"],
)
def test_traceback_entry(wlp, call):
    with pytest.raises(Exception) as excinfo:
        call(wlp)
    names = traceback_entries(excinfo)
    # after the test and the lambda frames: the function's own entry, last
    assert names[2:] == [(FULL + ".weighted_label_propagation", SOURCE)]
