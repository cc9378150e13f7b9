"""Connected components by breadth-first search (module nexaro_bfs)."""

import multiprocessing
from collections import deque

import sys

import numpy as np
import pytest
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import connected_components

from conftest import AlgorithmInput, RecordingNumpy, load, traceback_entries


@pytest.fixture(scope="module")
def bfs_mod():
    return load("nexaro_bfs")


@pytest.fixture(scope="module")
def find(bfs_mod):
    return bfs_mod.find_connected_components


class Adjacency:
    """Neighbour lists served through ``to_numpy`` the way the host's containers are.

    Every call returns a fresh int64 array and is recorded in ``calls``, so a
    test can see how often and in which order the graph was read.
    ``shape`` re-lays the result out (the function must accept any strides,
    read-only arrays and ndarray subclasses).
    """

    def __init__(self, lists, shape=None):
        self.lists = [list(nbs) for nbs in lists]
        self.shape = shape
        self.calls = []

    def to_numpy(self, index):
        self.calls.append(index)
        out = np.array(self.lists[index], dtype=np.int64)
        return self.shape(out) if self.shape else out


class NdSub(np.ndarray):
    pass


class Exporting(np.ndarray):
    """An array that hands out its buffer through Python code."""

    def __buffer__(self, flags):
        return memoryview(self.view(np.ndarray))


class Returning:
    """A graph whose ``to_numpy`` hands back a fixed object, whatever it is."""

    def __init__(self, value):
        self.value = value

    def to_numpy(self, index):
        return self.value


def make_x(n, labeled, labeled_count=None):
    x = AlgorithmInput(np.zeros((int(n), 1)), labeled)
    x.n = n
    if labeled_count is not None:
        x.labeled_count = labeled_count
    return x


def undirected(n, edges):
    lists = [[] for _ in range(n)]
    for u, v in edges:
        lists[u].append(v)
        lists[v].append(u)
    return lists


def reference_components(n, lists, labeled):
    """The search as the host expects it: starts in ascending order, FIFO queue,
    a vertex marked when it enters the queue."""
    labeled = set(labeled)
    visited = [False] * n
    comps = []
    for start in range(n):
        if visited[start]:
            continue
        visited[start] = True
        queue = deque([start])
        nodes = []
        flag = int(start in labeled)
        while queue:
            node = queue.popleft()
            nodes.append(node)
            for nb in lists[node]:
                if not visited[nb]:
                    visited[nb] = True
                    flag |= int(nb in labeled)
                    queue.append(nb)
        comps.append((nodes, flag))
    return comps


def check_shape(result, n):
    """Structure every result must have: a tuple of a list of (list, int) and a uint8 array."""
    assert type(result) is tuple and len(result) == 2
    components, flags = result
    assert type(components) is list
    assert type(flags) is np.ndarray and flags.dtype == np.uint8 and flags.shape == (n,)
    seen = []
    for entry in components:
        assert type(entry) is tuple and len(entry) == 2
        nodes, is_labeled = entry
        assert type(nodes) is list and all(type(v) is int for v in nodes)
        assert type(is_labeled) is int and is_labeled in (0, 1)
        assert all(flags[v] == is_labeled for v in nodes)
        seen.extend(nodes)
    assert sorted(seen) == list(range(n))


# --- module surface ---------------------------------------------------------


DOC = "\n".join([
    "find_connected_components(X, connections) -> tuple",
    "",
    "Finds the connected components in a graph and flags them based on whether there are any ",
    "labeled datapoint associated to them.",
    "",
    "Parameters",
    "----------",
    "X : _AlgorithmInput",
    "    Input data object containing node information and methods to access labeled indices ",
    "    and other metadata.",
    "",
    "connections : GraphWrapper",
    "    An object representing the graph structure.",
    "",
    "Returns",
    "-------",
    "tuple",
    "    A tuple containing:",
    "    - components (list of tuples): A list of connected components where each component is ",
    "      represented as a tuple `(nodes, is_labeled)`. `nodes` is a list of node indices in the ",
    "      component, and `is_labeled` is a flag if the component contains at least one labeled datapoint.",
    "    - vertix_component_label (np.ndarray): A 1D numpy array where the value at each index ",
    "      corresponds to the flag whether the vertix belongs to a component with at least labeled datapoint.",
])


def test_module_surface(bfs_mod, find):
    assert find.__doc__ == DOC
    assert find.__name__ == "find_connected_components"
    assert find.__qualname__ == "find_connected_components"
    assert find.__module__ == "quorvane.algorithms.src.nexaro.binaries.nexaro_bfs"
    assert bfs_mod.np is np
    # the search itself is internal
    assert not hasattr(bfs_mod, "bfs")


# --- the search -------------------------------------------------------------


def test_breadth_first_order_and_call_order(find):
    graph = Adjacency([[2, 1], [0], [0, 3], [2]])
    x = make_x(4, [3])
    result = find(x, graph)
    check_shape(result, 4)
    assert result[0] == [([0, 2, 1, 3], 1)]
    # one read per vertex, in the order the vertices leave the queue, as plain ints
    assert graph.calls == [0, 2, 1, 3]
    assert all(type(v) is int for v in graph.calls)
    assert result[1].tolist() == [1, 1, 1, 1]
    # the caller's arrays stay as they were
    assert x.labeled_indices.tolist() == [3]


@pytest.mark.parametrize(
    "lists, expected",
    [
        # 0 -> 1 only: the search from 0 reaches 1
        ([[1], []], [([0, 1], 0)]),
        # 1 -> 0 only: 0 reaches nothing, so 1 starts its own group
        ([[], [0]], [([0], 0), ([1], 0)]),
    ],
    ids=["forward", "backward"],
)
def test_one_way_edges_followed_as_stored(find, lists, expected):
    graph = Adjacency(lists)
    components, flags = find(make_x(2, []), graph)
    assert components == expected
    assert graph.calls == [0, 1]
    assert flags.tolist() == [0, 0]


def test_isolated_vertices_form_their_own_groups(find):
    graph = Adjacency([[1], [0], [], []])
    result = find(make_x(4, [3]), graph)
    check_shape(result, 4)
    assert result[0] == [([0, 1], 0), ([2], 0), ([3], 1)]
    assert result[1].tolist() == [0, 0, 0, 1]


def test_duplicates_and_self_loops_change_nothing(find):
    graph = Adjacency([[1, 1, 0, 1], [0, 0, 2, 2, 1], [1, 2, 2], [3, 3]])
    x = make_x(4, [2, 2, 2])
    components, flags = find(x, graph)
    assert components == [([0, 1, 2], 1), ([3], 0)]
    assert flags.tolist() == [1, 1, 1, 0]
    assert sorted(graph.calls) == [0, 1, 2, 3]


def _indices_rewritten_by_count():
    """labeled_indices over a RawArray (memory no ndarray owns) holding [0],
    and a labeled_count whose conversion rewrites that entry to 2."""
    indices = np.frombuffer(multiprocessing.RawArray("q", 1), dtype=np.int64)

    class Count:
        def __int__(self):
            indices[0] = 2
            return 1

    return indices, Count()


@pytest.mark.parametrize(
    "labeled, count, expected_flags",
    [
        ([0, 2], 0, [0, 0, 0]),
        ([0, 2], -5, [0, 0, 0]),
        ([2, 0], 1, [0, 0, 1]),
        # entries past labeled_count are never read, even out-of-range ones
        ([2, 99, -7], 1, [0, 0, 1]),
        ([0, 2], 2, [1, 1, 1]),
        # the indices are read after the count is converted: 2 is marked, not 0
        (_indices_rewritten_by_count, None, [0, 0, 1]),
    ],
)
def test_labeled_count_bounds_the_marked_entries(find, labeled, count, expected_flags):
    # groups {0, 1} and {2}
    graph = Adjacency([[1], [0], []])
    if callable(labeled):
        x = make_x(3, [])
        x.labeled_indices, x.labeled_count = labeled()
    else:
        x = make_x(3, labeled, count)
    components, flags = find(x, graph)
    assert [c[0] for c in components] == [[0, 1], [2]]
    assert [c[1] for c in components] == [expected_flags[0], expected_flags[2]]
    assert flags.tolist() == expected_flags


def test_no_vertices(find):
    graph = Adjacency([])
    result = find(make_x(0, []), graph)
    check_shape(result, 0)
    assert result[0] == []
    assert graph.calls == []


@pytest.mark.parametrize("n", [3.7, np.int64(3), np.int32(3)])
def test_vertex_count_converted_to_int(find, n):
    # the graph has a fourth vertex that must never be read
    graph = Adjacency([[1], [0], [], [0]])
    components, flags = find(make_x(n, [2]), graph)
    assert components == [([0, 1], 0), ([2], 1)]
    assert flags.tolist() == [0, 0, 1]
    assert sorted(graph.calls) == [0, 1, 2]


@pytest.mark.parametrize(
    "shape",
    [
        lambda a: a[::-1][::-1],
        lambda a: np.repeat(a, 2)[::2],
        lambda a: (a.setflags(write=False), a)[1],
        lambda a: a.view(NdSub),
        lambda a: a.view(Exporting),
        lambda a: a.astype(np.longlong),
    ],
    ids=["view", "strided", "readonly", "subclass", "own-export", "longlong"],
)
def test_any_int64_vector_from_to_numpy_serves(find, shape):
    graph = Adjacency([[2, 1], [0], [0, 3], [2]], shape=shape)
    assert find(make_x(4, [1]), graph)[0] == [([0, 2, 1, 3], 1)]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="Python-level buffer export needs 3.12")
def test_a_subclass_export_is_what_is_read(find):
    # the export hands out other values than the array's own fields hold
    class Shifted(np.ndarray):
        def __buffer__(self, flags):
            return memoryview((self.view(np.ndarray) + 1) % 4)

    plain = Adjacency([[1], [2], [3], []])
    shifted = Adjacency([[0], [1], [2], [3]], shape=lambda a: a.view(Shifted))
    assert find(make_x(4, []), shifted)[0] == find(make_x(4, []), plain)[0] == [([0, 1, 2, 3], 0)]


def test_neighbour_values_cut_to_their_low_32_bits(find):
    # 2**32 + 1 names vertex 1, 2**33 names vertex 0
    graph = Adjacency([[2**32 + 1], [2**33], [2**32 + 2]])
    components, flags = find(make_x(3, [2]), graph)
    assert components == [([0, 1], 0), ([2], 1)]
    with pytest.raises(IndexError):  # low 32 bits of 2**32 - 1 are -1
        find(make_x(2, []), Adjacency([[2**32 - 1], []]))


@pytest.mark.parametrize("export", [False, True], ids=["fields", "own-export"])
@pytest.mark.parametrize("seed", range(8))
def test_random_symmetric_graph_matches_scipy(find, seed, export):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 60))
    m = int(rng.integers(0, n + 5))
    edges = [tuple(int(v) for v in rng.integers(0, n, 2)) for _ in range(m)]
    lists = undirected(n, edges)
    for nbs in lists:  # neighbour order must not matter for the partition
        rng.shuffle(nbs)
    labeled = [int(v) for v in rng.choice(n, int(rng.integers(0, n + 1)))]
    graph = Adjacency(lists, (lambda a: a.view(Exporting)) if export else None)

    result = find(make_x(n, labeled), graph)
    check_shape(result, n)
    components, flags = result

    # same partition as scipy's, listed by smallest vertex, each list starting there
    rows = [u for u, v in edges] + [v for u, v in edges]
    cols = [v for u, v in edges] + [u for u, v in edges]
    _, names = connected_components(
        csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n)), directed=False)
    groups = {}
    for v, name in enumerate(names):
        groups.setdefault(name, []).append(v)
    expected = sorted((sorted(g) for g in groups.values()), key=lambda g: g[0])
    assert [sorted(nodes) for nodes, _ in components] == expected
    assert all(nodes[0] == min(nodes) for nodes, _ in components)

    # and each list is exactly the breadth-first order of the stored lists
    assert components == reference_components(n, lists, labeled)
    assert flags.tolist() == [
        int(any(u in labeled for u in groups[names[v]])) for v in range(n)]
    assert graph.calls == [v for nodes, _ in components for v in nodes]


@pytest.mark.parametrize("module", ["nexmesh", "arborel_mst"])
def test_real_containers(find, module):
    wrapper = load(module).GraphWrapper
    n = 7
    lists = undirected(n, [(0, 3), (3, 5), (5, 0), (1, 6), (4, 4)])
    g = wrapper(n, 0, 2)
    for v, nbs in enumerate(lists):
        for nb in nbs:
            g.append(v, nb)
    components, flags = find(make_x(n, [6]), g)
    assert components == reference_components(n, lists, [6])
    assert flags.tolist() == [0, 1, 0, 0, 0, 0, 1]

    # a container with fewer vertices than X.n gives its own IndexError
    with pytest.raises(IndexError, match="Invalid array index"):
        find(make_x(n + 1, [6]), g)


# --- refused inputs ---------------------------------------------------------


def test_none_labeled_indices_is_empty_while_nothing_is_counted(find):
    for count in (0, -1):
        x = make_x(2, [], count)
        x.labeled_indices = None
        assert find(x, Adjacency([[1], [0]]))[0] == [([0, 1], 0)]
    x = make_x(2, [], 1)
    x.labeled_indices = None
    with pytest.raises((TypeError, ValueError)):
        find(x, Adjacency([[1], [0]]))


def _readonly(a):
    a = np.array(a, dtype=np.int64)
    a.setflags(write=False)
    return a


@pytest.mark.parametrize(
    "attr, value, exc, match",
    [
        ("n", None, TypeError, "^an integer is required$"),
        ("n", "3", TypeError, "^an integer is required$"),
        ("n", 2**31, OverflowError, "^value too large to convert to int$"),
        ("n", -1, ValueError, None),
        ("labeled_count", object(), TypeError, "^an integer is required$"),
        ("labeled_count", -(2**31) - 1, OverflowError, "^value too large to convert to int$"),
        ("labeled_indices", _readonly([0]), ValueError, "read-only"),
        ("labeled_indices", np.arange(4, dtype=np.int64)[::2], ValueError, None),
        ("labeled_indices", np.zeros((1, 1), np.int64), ValueError,
         r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$"),
        ("labeled_indices", np.zeros(1, np.int32), ValueError,
         r"^Buffer dtype mismatch, expected 'int64_t' but got 'int'$"),
        ("labeled_indices", [0], TypeError, None),
    ],
    ids=["n-none", "n-str", "n-2**31", "n-negative", "count-object", "count-below-int32",
         "indices-readonly", "indices-strided", "indices-2d", "indices-int32", "indices-list"],
)
def test_input_object_refused(find, attr, value, exc, match):
    x = make_x(2, [0], 1)
    setattr(x, attr, value)
    graph = Adjacency([[1], [0]])
    with pytest.raises(exc, match=match):
        find(x, graph)
    assert graph.calls == []


def test_int_returning_non_int_refused(find):
    class Bad:
        def __int__(self):
            return 2.5

    x = make_x(2, [0])
    x.labeled_count = Bad()
    with pytest.raises(TypeError, match=r"^__int__ returned non-int \(type float\)$"):
        find(x, Adjacency([[1], [0]]))


def test_missing_attribute(find):
    class X:
        n = 2
        labeled_count = 0

    with pytest.raises(AttributeError, match="labeled_indices"):
        find(X(), Adjacency([[1], [0]]))


def test_input_attributes_read_once_in_order(find):
    reads = []

    class X:
        def __getattribute__(self, name):
            reads.append(name)
            return {"n": 2, "labeled_indices": np.array([1], np.int64),
                    "labeled_count": 1}[name]

    assert find(X(), Adjacency([[1], [0]]))[0] == [([0, 1], 1)]
    assert reads == ["n", "labeled_indices", "labeled_count"]


@pytest.mark.parametrize(
    "value, exc, match",
    [
        (np.zeros(1, np.float32), ValueError,
         r"^Buffer dtype mismatch, expected 'ITYPE_t' but got 'float'$"),
        (np.zeros(1, np.int32), ValueError,
         r"^Buffer dtype mismatch, expected 'ITYPE_t' but got 'int'$"),
        (np.zeros((1, 1), np.int64), ValueError,
         r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$"),
        ([1], TypeError, r"^Cannot convert list to numpy\.ndarray$"),
        (None, TypeError, None),
        (np.zeros(1, ">i8"), ValueError, "Big-endian"),
    ],
    ids=["float32", "int32", "2d", "list", "none", "big-endian"],
)
def test_to_numpy_result_refused(find, value, exc, match):
    with pytest.raises(exc, match=match):
        find(make_x(2, []), Returning(value))


def test_to_numpy_error_propagates(find):
    class Failing:
        def to_numpy(self, index):
            raise KeyError(index)

    with pytest.raises(KeyError):
        find(make_x(1, []), Failing())
    with pytest.raises(AttributeError):
        find(make_x(1, []), object())


@pytest.mark.parametrize(
    "n, labeled, count, lists",
    [
        (2, [2], 1, [[1], [0]]),
        (2, [-1], 1, [[1], [0]]),
        (2, [2**32], 1, [[1], [0]]),
        (2, [0], 2, [[1], [0]]),  # labeled_count beyond the array
        (2, [0], 1, [[2], [0]]),  # neighbour index n
        (2, [0], 1, [[1], [-1]]),  # negative neighbour index
        (3, [0], 1, [[1], [0], [1000]]),  # in a later search
    ],
    ids=["label-n", "label-neg", "label-2**32", "count-past-end", "nb-n", "nb-neg", "nb-later"],
)
def test_broken_preconditions_raise_index_error(find, n, labeled, count, lists):
    with pytest.raises(IndexError):
        find(make_x(n, labeled, count), Adjacency(lists))


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, r"takes exactly 2 positional arguments \(0 given\)"),
        ((1,), {}, r"takes exactly 2 positional arguments \(1 given\)"),
        ((1, 2, 3), {}, r"takes exactly 2 positional arguments \(3 given\)"),
        ((), {"X": 1}, r"takes exactly 2 positional arguments \(1 given\)"),
        ((), {"connections": 1}, r"takes exactly 2 positional arguments \(0 given\)"),
        ((1, 2), {"graph": 3}, r"got an unexpected keyword argument 'graph'"),
        ((1,), {"X": 1, "connections": 2},
         r"got multiple values for keyword argument 'X'"),
        ((1, 2), {1: 2}, r"keywords must be strings"),
    ],
)
def test_argument_errors(find, args, kwargs, message):
    with pytest.raises(TypeError, match=message) as info:
        find(*args, **kwargs)
    if "strings" not in message:
        assert str(info.value).startswith("find_connected_components()")


def test_arguments_by_name(find):
    graph = Adjacency([[1], [0]])
    assert find(connections=graph, X=make_x(2, [1]))[0] == [([0, 1], 1)]


# --- NumPy through the module's `np`, traceback entries ---------------------


def test_numpy_is_read_through_np_at_each_use(bfs_mod, find, monkeypatch):
    fake = RecordingNumpy()
    monkeypatch.setattr(bfs_mod, "np", fake)
    graph = Adjacency([[1], [0], [], [2]])
    components, flags = find(make_x(4, [3]), graph)
    assert components == [([0, 1], 0), ([2], 0), ([3], 1)]
    # three flag arrays, then one queue per search
    assert fake.reads == ["zeros", "uint8"] * 3 + ["empty", "int64"] * 3
    assert type(flags) is np.ndarray and flags.tolist() == [0, 0, 0, 1]

    monkeypatch.delattr(bfs_mod, "np")
    with pytest.raises(NameError, match="^name 'np' is not defined$"):
        find(make_x(1, []), graph)


def test_reads_of_x_numpy_and_graph_interleave_in_order(bfs_mod, find, monkeypatch):
    log = []

    class X:
        def __getattribute__(self, name):
            log.append("X." + name)
            return {"n": 3, "labeled_indices": np.array([2], np.int64),
                    "labeled_count": 1}[name]

    class Logged(Adjacency):
        def to_numpy(self, index):
            log.append(index)
            return super().to_numpy(index)

    fake = RecordingNumpy()
    fake.reads = log
    monkeypatch.setattr(bfs_mod, "np", fake)
    assert find(X(), Logged([[1], [0], []]))[0] == [([0, 1], 0), ([2], 1)]
    assert log == [
        "X.n", "zeros", "uint8", "zeros", "uint8", "X.labeled_indices", "X.labeled_count",
        "zeros", "uint8",
        "empty", "int64", 0, 1,
        "empty", "int64", 2,
    ]


@pytest.mark.parametrize(
    "replace, exc, match",
    [
        # working arrays shorter than the vertex count are refused, never overrun
        ({"zeros": lambda n, dtype: np.zeros(1, dtype)}, IndexError, None),
        ({"empty": lambda n, dtype: np.empty(1, dtype)}, IndexError, None),
        ({"zeros": lambda n, dtype: np.zeros(n, np.int8)}, ValueError,
         r"^Buffer dtype mismatch, expected 'uint8_t' but got 'signed char'$"),
        ({"zeros": lambda n, dtype: list(np.zeros(n, dtype))}, TypeError, None),
    ],
    ids=["short-flags", "short-queue", "flags-int8", "flags-list"],
)
def test_rebound_numpy_giving_unusable_arrays(bfs_mod, find, monkeypatch, replace, exc, match):
    monkeypatch.setattr(bfs_mod, "np", RecordingNumpy(**replace))
    with pytest.raises(exc, match=match):
        find(make_x(3, [0]), Adjacency([[1], [2], [0]]))


FULL = "quorvane.algorithms.src.nexaro.binaries.nexaro_bfs"
SOURCE = "algorithms/src/nexaro/source/nexaro_bfs"


def with_n(value):
    x = make_x(2, [])
    x.n = value
    return x


@pytest.mark.parametrize(
    "x, graph, inner",
    [
        # a failure inside a search names the search, then the function
        (lambda: make_x(2, []), Adjacency([[5], []]), [(FULL + ".bfs", SOURCE)]),
        (lambda: make_x(2, []), Returning(None), [(FULL + ".bfs", SOURCE)]),
        (lambda: make_x(2, [7]), Adjacency([[1], [0]]), []),
        (lambda: with_n("x"), Adjacency([[1], [0]]), []),
    ],
    ids=["neighbour", "to-numpy-result", "labeled-index", "vertex-count"],
)
def test_traceback_entries(find, x, graph, inner):
    with pytest.raises(Exception) as excinfo:
        find(x(), graph)
    assert traceback_entries(excinfo)[1:] == [(FULL + ".find_connected_components", SOURCE)] + inner


def test_traceback_keeps_the_failing_to_numpy(find):
    class Failing:
        def to_numpy(self, index):
            raise KeyError(index)

    with pytest.raises(KeyError) as excinfo:
        find(make_x(1, []), Failing())
    names = [name for name, _ in traceback_entries(excinfo)]
    assert names[1:] == [FULL + ".find_connected_components", FULL + ".bfs", "to_numpy"]
