"""Arguments of every kind at every function: each call returns or raises a
Python exception (never crashes), and functions that only read their arrays
leave them unchanged."""

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import AlgorithmInput, as_ctypes, load

SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=list(HealthCheck))


class BadInt:
    def __int__(self):
        return "seven"


class RaisingInt:
    def __int__(self):
        raise RuntimeError("no int")


class FloatingIndex(float):
    pass


class NoneGraph:
    def to_numpy(self, index):
        return None


class ListGraph:
    def to_numpy(self, index):
        return [0, 1]


class WrongDtypeGraph:
    def to_numpy(self, index):
        return np.zeros(3, dtype=np.float64)


class FarGraph:
    """Neighbours far outside any array."""

    def to_numpy(self, index):
        return np.array([2**31 + 5, -7, 10**6], dtype=np.int64)


class OddInput:
    def __init__(self, n, labeled_count, labeled_indices, data):
        self.n, self.labeled_count, self.labeled_indices, self.data = n, labeled_count, labeled_indices, data

    def get_labeled(self):
        return self.data


class Sub(np.ndarray):
    pass


@st.composite
def arrays(draw):
    dtype = draw(st.sampled_from([np.int8, np.uint8, np.int32, np.int64, np.float32, np.float64, np.bool_]))
    shape = draw(st.lists(st.integers(0, 5), min_size=0, max_size=3))
    a = np.asarray(draw(st.integers(-3, 12)) + np.zeros(shape)).astype(dtype)
    if a.ndim and draw(st.booleans()):
        a = np.repeat(a, 2, axis=0)[::2]
    if draw(st.booleans()):
        a = a.view(Sub)
    if draw(st.booleans()):
        a.setflags(write=False)
    return exported(a, draw(st.sampled_from(["ndarray", "memoryview", "ctypes"])))


def exported(a, kind):
    """The same values behind another exporter: a memoryview of the array, or
    a ctypes array of a copy."""
    if kind == "memoryview":
        return memoryview(a)
    if kind == "ctypes":
        return as_ctypes(a)
    return a


def scalars():
    return st.one_of(
        st.none(),
        st.integers(-(2**70), 2**70),
        st.sampled_from([0, 1, 2, 3, -1, 2**31, -(2**31) - 1, 2**63, 2**64]),
        st.floats(allow_nan=True, allow_infinity=True),
        st.text(max_size=3),
        st.sampled_from([BadInt(), RaisingInt(), FloatingIndex(2.5), np.int64(2), True, [], (), {}, set()]),
    )


def graphs():
    mods = [load(m) for m in ("arborel_mst", "arborel_core", "nexmesh")]
    mods = [m for m in mods if hasattr(m, "GraphWrapper")]

    def make(mod, dtype, n):
        g = mod.GraphWrapper(n, dtype, 4)
        for v in range(n):
            g.append(v, (v + 1) % n if dtype == 0 else 1.5)
        return g

    return st.one_of(
        st.builds(make, st.sampled_from(mods), st.sampled_from([0, 1]), st.integers(0, 6)),
        st.sampled_from([NoneGraph(), ListGraph(), WrongDtypeGraph(), FarGraph(), None, object()]),
    )


def inputs():
    return st.builds(
        OddInput,
        scalars() | st.integers(0, 8),
        scalars() | st.integers(-1, 8),
        arrays() | st.none(),
        arrays() | st.none(),
    ) | st.builds(
        AlgorithmInput,
        st.just(np.random.default_rng(0).normal(size=(6, 2))),
        st.lists(st.integers(0, 5), min_size=0, max_size=4),
    )


def anything():
    return st.one_of(scalars(), arrays(), graphs(), inputs())


def snapshot(args):
    return [np.array(a, copy=True) if isinstance(a, np.ndarray) else None for a in args]


def bounded_sweeps(args):
    """Sweeps that keep visiting run as long as asked: keep the count small."""
    if len(args) > 3:
        try:
            if abs(float(args[3])) > 50:
                args = args[:3] + [3] + args[4:]
        except (TypeError, ValueError, OverflowError, RuntimeError):
            pass
    return args


def call(fn, args, kwargs, read_only=True):
    if getattr(fn, "__name__", "") == "weighted_label_propagation":
        args = bounded_sweeps(args)
    before = snapshot(args)
    try:
        fn(*args, **kwargs)
    except (Exception, RecursionError):
        pass
    if read_only:
        for a, b in zip(args, before):
            if b is not None:
                np.testing.assert_array_equal(a, b)


FUNCTIONS = [
    ("arborel_mst", "prim_mst", 2, True),
    ("nexmesh", "mutual_knn", 3, True),
    ("nexmesh", "_find_idx_set", 4, True),
    ("nexmesh", "informative_edges", 4, True),
    ("nexaro_bfs", "find_connected_components", 2, True),
    ("nexaro_lp", "weighted_label_propagation", 5, False),
    ("arborel_core", "find_all_paths_with_labels", 5, True),
    ("arborel_core", "explore_graph_recursive", 3, True),
    ("arborel_core", "find_subgraph_with_labels", 3, True),
    ("arborel_core", "make_labels", 5, False),
    ("arborel_core", "clusterize", 3, True),
]


@pytest.mark.parametrize("module, name, arity, read_only", FUNCTIONS, ids=[f[1] for f in FUNCTIONS])
def test_any_arguments(module, name, arity, read_only):
    fn = getattr(load(module), name)

    @SETTINGS
    @given(st.lists(anything(), min_size=max(0, arity - 1), max_size=arity + 1))
    def run(args):
        call(fn, args, {}, read_only)

    run()


@pytest.mark.parametrize("module", ["arborel_mst", "arborel_core", "nexmesh"])
def test_container_methods_with_any_arguments(module):
    mod = load(module)
    methods = [m for m in ("append", "contains", "to_numpy", "pop", "pop_max", "to_numpy_all")
               if hasattr(mod.GraphWrapper, m)]

    @SETTINGS
    @given(
        st.sampled_from(methods),
        st.lists(anything(), max_size=3),
        st.sampled_from([0, 1]),
        st.integers(0, 4),
    )
    def run(method, args, dtype, n):
        g = mod.GraphWrapper(n, dtype, 2, lookup_opt=True)
        for v in range(n):
            g.append(v, v)
        call(getattr(g, method), args, {})
        for v in range(n):  # whatever happened, the container is still readable
            assert len(g.to_numpy(v)) <= 6

    run()


@pytest.mark.parametrize("module", ["arborel_mst", "arborel_core", "nexmesh"])
@SETTINGS
@given(args=st.lists(scalars(), min_size=2, max_size=5))
def test_constructor_with_any_arguments(module, args):
    GW = load(module).GraphWrapper
    try:
        g = GW(*args)
    except (Exception, MemoryError):
        return
    for op in (lambda: g.append(0, 1), lambda: g.to_numpy(0), lambda: g.contains(0, 1)):
        try:
            op()
        except Exception:
            pass
